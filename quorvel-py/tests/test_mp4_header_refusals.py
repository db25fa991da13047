"""Close reads an mp4's header as FFmpeg (lerobot's decoder, through PyAV)
does: one small real file per layout, changed by one mutation per case, is
opened and decoded with PyAV, and close refuses the span exactly where PyAV
refuses the file, decodes no frame or not the span's frames, and names what
is wrong in the header where FFmpeg will not read it."""
import copy
import struct

import pytest

import quorvel._quorvel as q
import mp4_header
from recording_fixtures import video_recording, write_arm3_urdf

FRAMES = 15
# Boxes the walk below goes into; every other box is kept as its bytes.
CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"mvex", b"moof", b"traf"}


class Box:
    def __init__(self, kind, payload=b"", children=None):
        self.kind, self.payload, self.children, self.at = kind, payload, children, None

    def encode(self, at):
        """The box's bytes, noting where it and its children land."""
        self.at = at
        if self.children is None:
            body = self.payload
        else:
            body = b""
            for c in self.children:
                body += c.encode(at + 8 + len(body))
        return struct.pack(">I", 8 + len(body)) + self.kind + body

    def child(self, kind):
        return next(c for c in self.children if c.kind == kind)

    def set32(self, offset, value):
        self.payload = self.payload[:offset] + struct.pack(">I", value) + self.payload[offset + 4:]


def parse(data, pos=0, end=None):
    end = len(data) if end is None else end
    out = []
    while pos < end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind in CONTAINERS:
            out.append(Box(kind, children=parse(data, pos + 8, pos + size)))
        else:
            out.append(Box(kind, data[pos + 8:pos + size]))
        pos += size
    return out


def encode(boxes):
    data = b""
    for b in boxes:
        data += b.encode(len(data))
    return data


def top(boxes, kind, k=0):
    return [b for b in boxes if b.kind == kind][k]


def trak(boxes):
    return top(boxes, b"moov").child(b"trak")


def stbl(boxes):
    return trak(boxes).child(b"mdia").child(b"minf").child(b"stbl")


def table(boxes, kind):
    return stbl(boxes).child(kind)


# ---- mutations: each changes one thing in a file's header -------------------

def count(kind, n):
    def mutate(t):
        table(t, kind).set32(4, n)
    return mutate


def stsc_description(k, description):
    def mutate(t):
        table(t, b"stsc").set32(8 + 12 * k + 8, description)
    return mutate


def rechunk(chunks, entries):
    """The samples laid out in chunks of the sizes given (still one after
    another), and stsc's entries as given: (first chunk, samples, description)."""
    def mutate(t):
        sizes_box = table(t, b"stsz").payload
        sizes = struct.unpack(">%dI" % FRAMES, sizes_box[12:12 + 4 * FRAMES])
        at = struct.unpack(">I", table(t, b"stco").payload[8:12])[0]
        offsets, k = [], 0
        for n in chunks:
            offsets.append(at)
            at, k = at + sum(sizes[k:k + n]), k + n
        table(t, b"stco").payload = struct.pack(">II", 0, len(offsets)) + b"".join(
            struct.pack(">I", o) for o in offsets)
        table(t, b"stsc").payload = struct.pack(">II", 0, len(entries)) + b"".join(
            struct.pack(">III", *e) for e in entries)
    return mutate


def insert_table(kind, payload):
    def mutate(t):
        stbl(t).children.append(Box(kind, payload))
    return mutate


def again(kind, change=lambda p: p):
    """A second copy of a table at the end of stbl, changed."""
    def mutate(t):
        stbl(t).children.append(Box(kind, change(table(t, kind).payload)))
    return mutate


def nest_edts(depth):
    """The edts wrapped in edts boxes until they nest `depth` deep."""
    def mutate(t):
        tk = trak(t)
        i = [c.kind for c in tk.children].index(b"edts")
        for _ in range(depth - 1):
            tk.children[i] = Box(b"edts", children=[tk.children[i]])
    return mutate


def elst_count(n):
    def mutate(t):
        trak(t).child(b"edts").child(b"elst").set32(4, n)
    return mutate


def second_elst(media_time):
    def mutate(t):
        edts = trak(t).child(b"edts")
        elst = edts.child(b"elst").payload
        edts.children.append(Box(b"elst", elst[:12] + struct.pack(">I", media_time) + elst[16:]))
    return mutate


def trex(offset, value):
    def mutate(t):
        top(t, b"moov").child(b"mvex").child(b"trex").set32(offset, value)
    return mutate


def no_trex(t):
    top(t, b"moov").child(b"mvex").child(b"trex").kind = b"free"


def tfhd(moof, offset, value):
    def mutate(t):
        top(t, b"moof", moof).child(b"traf").child(b"tfhd").set32(offset, value)
    return mutate


def tfhd_description(d):
    """Every tfhd given sample description d (ffmpeg's default_base_moof
    files count trun's data offset from the moof, which grows by 4 bytes)."""
    def mutate(t):
        for moof in (b for b in t if b.kind == b"moof"):
            traf = moof.child(b"traf")
            h, run = traf.child(b"tfhd"), traf.child(b"trun")
            flags = struct.unpack(">I", h.payload[:4])[0]
            assert not flags & 0x1 and struct.unpack(">I", run.payload[:4])[0] & 0x1
            h.payload = struct.pack(">I", flags | 0x2) + h.payload[4:8] + struct.pack(">I", d) + h.payload[8:]
            run.set32(8, struct.unpack(">I", run.payload[8:12])[0] + 4)
    return mutate


def moof_first(t):
    """The first fragment (its moof and mdat) moved before the moov."""
    i = [b.kind for b in t].index(b"moof")
    t[1:1] = [t.pop(i), t.pop(i)]


def early_moof_without_run(t):
    t.insert(1, Box(b"moof", children=[top(t, b"moof").child(b"mfhd")]))


def unchanged(t):
    pass


def renamed(path, kind):
    """The box at the end of path (kinds from the moov down) given another type."""
    def mutate(t):
        box = top(t, b"moov")
        for k in path:
            box = box.child(k)
        box.kind = kind
    return mutate


def description_code(code):
    """stsd's first sample description given another four-character code."""
    def mutate(t):
        box = table(t, b"stsd")
        box.payload = box.payload[:12] + code + box.payload[16:]
    return mutate


def nest(path, depth):
    """The box at the end of path (kinds from the moov down) wrapped in boxes
    of its kind until it nests `depth` deep."""
    def mutate(t):
        parent = top(t, b"moov")
        for kind in path[:-1]:
            parent = parent.child(kind)
        if parent.children is None:
            parent.children = parse(parent.payload)
        i = [c.kind for c in parent.children].index(path[-1])
        for _ in range(depth - 1):
            parent.children[i] = Box(path[-1], children=[parent.children[i]])
    return mutate


def twice(path):
    """A copy of the box at the end of path right after it."""
    def mutate(t):
        parent = top(t, b"moov")
        for kind in path[:-1]:
            parent = parent.child(kind)
        i = [c.kind for c in parent.children].index(path[-1])
        parent.children.insert(i + 1, copy.deepcopy(parent.children[i]))
    return mutate


def dref(offset, value):
    """A word of the dref in dinf (its entry count at 12, the first entry's
    size at 16)."""
    def mutate(t):
        dinf = trak(t).child(b"mdia").child(b"minf").child(b"dinf")
        dinf.payload = dinf.payload[:offset] + struct.pack(">I", value) + dinf.payload[offset + 4:]
    return mutate


def mvhd_last(t):
    moov = top(t, b"moov")
    moov.children.append(moov.children.pop([c.kind for c in moov.children].index(b"mvhd")))


def mvhd_timescale(value):
    def mutate(t):
        top(t, b"moov").child(b"mvhd").set32(12, value)
    return mutate


def run_first(t):
    traf = top(t, b"moof").child(b"traf")
    traf.children.insert(0, traf.children.pop([c.kind for c in traf.children].index(b"trun")))


def ctts_first_count(n):
    def mutate(t):
        table(t, b"ctts").set32(8, n)
    return mutate


def stsc_last_per_chunk(by):
    def mutate(t):
        box = table(t, b"stsc")
        last = 8 + 12 * (struct.unpack(">I", box.payload[4:8])[0] - 1)
        box.set32(last + 4, struct.unpack(">I", box.payload[last + 4:last + 8])[0] + by)
    return mutate


def edit_duration(value):
    def mutate(t):
        trak(t).child(b"edts").child(b"elst").set32(8, value)
    return mutate


# ---- what FFmpeg makes of a file --------------------------------------------

def replaced(path, old, new):
    """In the box at the end of path (kinds from the moov down), the bytes
    old, found once, replaced by new of the same length."""
    def mutate(t):
        box = top(t, b"moov")
        for k in path:
            box = box.child(k)
        assert box.payload.count(old) == 1 and len(old) == len(new)
        box.payload = box.payload.replace(old, new)
    return mutate


def in_description(old, new):
    """stsd's payload with the bytes old, found once, replaced by new."""
    return replaced([b"trak", b"mdia", b"minf", b"stbl", b"stsd"], old, new)


def avcc_size(size):
    def mutate(t):
        box = table(t, b"stsd")
        at = box.payload.index(b"avcC") - 4
        box.payload = box.payload[:at] + struct.pack(">I", size) + box.payload[at + 4:]
    return mutate


def handler_name(name):
    """The track's hdlr naming its handler `name`."""
    def mutate(t):
        box = trak(t).child(b"mdia").child(b"hdlr")
        box.payload = box.payload[:24] + name + b"\0"
    return mutate


def sps_length(n):
    """The avcC's first sequence parameter set given another length."""
    def mutate(t):
        box = table(t, b"stsd")
        at = box.payload.index(b"avcC") + 4 + 6
        box.payload = box.payload[:at] + struct.pack(">H", n) + box.payload[at + 2:]
    return mutate


def pyav(path):
    """'refuses' to open, finds 'no codec' for the track, decodes 'no
    frame', 'loses frames' (fails before the end, or gives other frames than
    one every 1/30 s), gives the frames but another average frame 'rate'
    (which torchcodec finds frames by), or 'decodes'."""
    av = pytest.importorskip("av")
    try:
        c = av.open(path)
    except (av.FFmpegError, UnicodeDecodeError):  # metadata PyAV cannot decode as UTF-8
        return "refuses"
    with c:
        if c.streams.video[0].codec_context is None:
            return "no codec"
        rate = c.streams.video[0].average_rate
        try:
            times = [float(f.pts * f.time_base) for f in c.decode(video=0)]
        except av.FFmpegError:
            times = None
    if times == []:
        return "no frame"
    if times is None or len(times) != FRAMES or any(abs(t - k / 30) >= 1e-4 for k, t in enumerate(times)):
        return "loses frames"
    return "decodes" if rate == 30 else "rate"


# Each: the file, the mutation, what PyAV does with it, and what close says:
# the header's fault (as a function of the mutated tree and its bytes), a
# text its refusal holds, or None where it closes.
def unreadable(text):
    return lambda t, data: "that mp4's header cannot be read (%s)" % text(t, data)


def unreadable_as(text):
    """The same, where the fault's text goes on past what the case names."""
    return lambda t, data: "that mp4's header cannot be read (%s" % text(t, data)


CASES = {
    # Tables an empty moov lists nothing in are read all the same.
    "stts count 2^32-1 in an empty moov": (
        "fragmented", count(b"stts", 0xFFFFFFFF), "refuses",
        unreadable(lambda t, d: "stts box lists 4294967295 entries of 8 bytes, more than the 0 bytes after its header "
                                "hold")),
    "stts entries past its box in an empty moov": (
        "fragmented", count(b"stts", 1), "rate",
        unreadable(lambda t, d: "stts box lists 1 entries of 8 bytes, more than the 0 bytes after its header hold")),
    "stsc count past its box": (
        "plain", count(b"stsc", 2), "refuses",
        unreadable(lambda t, d: "stsc box lists 2 entries of 12 bytes, more than the 12 bytes after its header hold")),
    "stsc count past its box in an empty moov": (
        "fragmented", count(b"stsc", 1), "refuses",
        unreadable(lambda t, d: "stsc box lists 1 entries of 12 bytes, more than the 0 bytes after its header hold")),
    "stss count past the end of the file": (
        "plain", count(b"stss", 1000), "refuses",
        unreadable(lambda t, d: "stss box lists 1000 entries of 4 bytes, more than the %d bytes left in the file "
                                "after its header" % (len(d) - table(t, b"stss").at - 16))),
    "stss in an empty moov, past the end of the file": (
        "fragmented", insert_table(b"stss", struct.pack(">II", 0, 100000)), "refuses",
        unreadable(lambda t, d: "stss box lists 100000 entries of 4 bytes, more than the %d bytes left in the file "
                                "after its header" % (len(d) - table(t, b"stss").at - 16))),
    "ctts in an empty moov, past the end of the file": (
        "fragmented", insert_table(b"ctts", struct.pack(">II", 0, 100000)), "refuses",
        unreadable(lambda t, d: "ctts box lists 100000 entries of 8 bytes, more than the %d bytes left in the file "
                                "after its header" % (len(d) - table(t, b"ctts").at - 16))),
    "stsd lists no sample description": (
        "plain", count(b"stsd", 0), "refuses", unreadable(lambda t, d: "stsd box lists no sample description")),
    "a second stsd": (
        "plain", again(b"stsd"), "refuses",
        unreadable(lambda t, d: "stbl holds a second stsd box, at offset %d" % stbl(t).children[-1].at)),
    "a second stts listing entries": (
        "plain", again(b"stts"), "refuses",
        unreadable(lambda t, d: "stbl holds a second stts box listing entries, at offset %d"
                   % stbl(t).children[-1].at)),
    # Sample descriptions past those stsd holds, which FFmpeg reads no sample through.
    "stsc names sample description 2 of 1": (
        "plain", stsc_description(0, 2), "no frame",
        unreadable(lambda t, d: "stsc entry 1 names sample description 2, but stsd holds 1")),
    "the second of two stsc entries names description 2": (
        "plain", rechunk([4, 4, 7], [(1, 4, 1), (3, 7, 2)]), "loses frames",
        unreadable(lambda t, d: "stsc entry 2 names sample description 2, but stsd holds 1")),
    "an stsc entry before the last names description 0": (
        "plain", rechunk([4, 4, 7], [(1, 4, 0), (3, 7, 1)]), "loses frames",
        unreadable(lambda t, d: "stsc entry 1 of 2 names sample description 0")),
    "the last stsc entry starts past the chunks": (
        "plain", rechunk([FRAMES], [(1, FRAMES, 1), (2, 1, 1)]), "refuses",
        unreadable(lambda t, d: "stsc entry 2 starts at chunk 2, past the 1 chunks the track lists")),
    "trex names sample description 2 of 1": (
        "fragmented", trex(8, 2), "no frame",
        unreadable(lambda t, d: "the trex of the video track 1 names sample description 2, but stsd holds 1")),
    "tfhd names sample description 2 of 1": (
        "fragmented", tfhd_description(2), "no frame",
        unreadable(lambda t, d: "tfhd box at offset %d names sample description 2, but stsd holds 1"
                                % top(t, b"moof").child(b"traf").child(b"tfhd").at)),
    # No sample description naming a codec: FFmpeg opens the file with nothing to decode the track with.
    "no stsd": ("plain", renamed([b"trak", b"mdia", b"minf", b"stbl", b"stsd"], b"free"), "no codec",
                unreadable(lambda t, d: "the video track has no stsd box, so no codec to decode its samples with")),
    "no stbl in a fragmented file": (
        "fragmented", renamed([b"trak", b"mdia", b"minf", b"stbl"], b"free"), "no codec",
        unreadable(lambda t, d: "the video track has no stsd box, so no codec to decode its samples with")),
    "the avc1 description renamed": (
        "plain", description_code(b"free"), "no codec",
        unreadable(lambda t, d: "the video track's sample description 'free' names no video codec a decoder knows")),
    "the avc1 description renamed in a fragmented file": (
        "fragmented", description_code(b"mp4s"), "no codec",
        unreadable(lambda t, d: "the video track's sample description 'mp4s' names no video codec a decoder knows")),
    "avc1 in capitals, read": ("plain", description_code(b"AVC1"), "decodes", None),
    "an AVI code for H.264, read": ("plain", description_code(b"H264"), "decodes", None),
    # Fragments FFmpeg cannot place.
    "trex for another track": (
        "fragmented", trex(4, 2), "refuses", unreadable(lambda t, d: "mvex holds no trex for the video track 1")),
    "no trex": ("fragmented", no_trex, "refuses", unreadable(lambda t, d: "mvex holds no trex for the video track 1")),
    "tfhd names track 0": (
        "fragmented", tfhd(1, 4, 0), "refuses",
        unreadable(lambda t, d: "tfhd box at offset %d names track 0" % top(t, b"moof", 1).child(b"traf")
                   .child(b"tfhd").at)),
    "a moof before the moov": (
        "fragmented", moof_first, "refuses",
        unreadable(lambda t, d: "a moof box at offset %d comes before the moov box" % top(t, b"moof").at)),
    "edts nested 9 deep": (
        "plain", nest_edts(9), "refuses",
        unreadable(lambda t, d: "edts boxes nest 9 deep at offset %d, past the 8 levels a decoder reads"
                   % _innermost_edts(t).at)),
    # Boxes FFmpeg goes into past ten levels, or finds twice in a track.
    "udta nested 9 deep: its meta lies 11 levels deep": (
        "plain", nest([b"udta"], 9), "refuses",
        lambda t, d: "box 'meta' at offset %d lies 11 levels deep, past the 10 a decoder reads" % (
            _innermost(top(t, b"moov"), b"udta").at + 8)),
    "dinf nested 7 deep": (
        "plain", nest([b"trak", b"mdia", b"minf", b"dinf"], 7), "refuses",
        lambda t, d: "box 'dinf' at offset %d lies 11 levels deep, past the 10 a decoder reads" % (
            _innermost(trak(t).child(b"mdia").child(b"minf"), b"dinf").at)),
    "a second tkhd": (
        "plain", twice([b"trak", b"tkhd"]), "refuses",
        unreadable(lambda t, d: "a second tkhd box for one track, at offset %d" % trak(t).children[1].at)),
    "a second mdhd": (
        "plain", twice([b"trak", b"mdia", b"mdhd"]), "refuses",
        unreadable(lambda t, d: "a second mdhd box for one track, at offset %d" % trak(t).child(b"mdia").children[1].at)),
    "a second stbl": (
        "plain", twice([b"trak", b"mdia", b"minf", b"stbl"]), "refuses",
        lambda t, d: "a second stsd box for one track, at offset %d" % (
            [c for c in trak(t).child(b"mdia").child(b"minf").children if c.kind == b"stbl"][1].at + 8)),
    "dref lists no entry": (
        "plain", dref(12, 0), "refuses",
        lambda t, d: "dref box at offset %d lists 0 data references" % (
            trak(t).child(b"mdia").child(b"minf").child(b"dinf").at + 8)),
    "dref lists 2^32-1 entries": ("plain", dref(12, 0xFFFFFFFF), "refuses", lambda t, d: "lists 4294967295 data references"),
    "a dref entry of size 0": (
        "plain", dref(16, 0), "refuses",
        lambda t, d: "dref entry 1 at offset %d has size 0, smaller than its 12-byte header" % (
            trak(t).child(b"mdia").child(b"minf").child(b"dinf").at + 24)),
    # Tables and edits FFmpeg reads otherwise than they say.
    "mvhd after the trak": (
        "plain", mvhd_last, "no frame",
        unreadable(lambda t, d: "the video track has an edit list, but no mvhd box comes before the track")),
    "a trun before its tfhd": (
        "fragmented", run_first, "refuses",
        unreadable(lambda t, d: "trun box at offset %d comes before any tfhd box of its moof"
                   % top(t, b"moof").child(b"traf").children[0].at)),
    "the first ctts count 2^32-1, read as -1 and skipped": (
        "plain", ctts_first_count(0xFFFFFFFF), "loses frames",
        lambda t, d: "header cannot be read (ctts gives offsets to 14 of the 15 samples)"),
    "stsc gives the last chunks a sample more than stsz lists: the edit list is dropped": (
        "plain", stsc_last_per_chunk(1), "loses frames", lambda t, d: "it has no edit list"),
    "an edit of duration 0 presents no frame": (
        "plain", edit_duration(0), "no frame", lambda t, d: "that mp4 lasts only 0s"),
    "dinf nested 6 deep, read": ("plain", nest([b"trak", b"mdia", b"minf", b"dinf"], 6), "decodes", None),
    "mvhd timescale 0, read as 1": ("plain", mvhd_timescale(0), "decodes", None),
    # The header read as FFmpeg reads it: the same frames, or too few.
    "plain, as encoded": ("plain", unchanged, "decodes", None),
    "fragmented, as encoded": ("fragmented", unchanged, "decodes", None),
    "edts nested 8 deep, its edit list read": ("plain", nest_edts(8), "decodes", None),
    "an elst's count of 0 where its size holds an edit": ("plain", elst_count(0), "decodes", None),
    "a second elst, read last": ("plain", second_elst(0), "loses frames", lambda t, d: "that mp4 lasts only"),
    "stsc names description 0 in its last entry": ("plain", stsc_description(0, 0), "decodes", None),
    "stco twice, the first kept": ("plain", again(b"stco", lambda p: p[:8] + struct.pack(">I", 7)), "decodes", None),
    "stsz twice, the last listing no samples": (
        "plain", again(b"stsz", lambda p: p[:8] + struct.pack(">I", 0)), "no frame",
        lambda t, d: "that mp4 lasts only 0s"),
    "stss past its box in an empty moov, inside the file": (
        "fragmented", insert_table(b"stss", struct.pack(">II", 0, 1)), "decodes", None),
    "a moof holding no trun before the moov": ("fragmented", early_moof_without_run, "decodes", None),
    # What a decoder needs besides the samples and their places.
    # PyAV's FFmpeg reads past it; FFmpeg 5.1 (torchcodec's, on Debian 12)
    # cannot allocate the offsets and refuses the file.
    "stco count 2^32-1 in an empty moov": (
        "fragmented", count(b"stco", 0xFFFFFFFF), "decodes",
        unreadable_as(lambda t, d: "stco box lists 4294967295 entries of 4 bytes, more than the %d bytes left in the file "
                                "after its header" % (len(d) - table(t, b"stco").at - 16))),
    "avc1 without its avcC": (
        "plain", in_description(b"avcC", b"free"), "refuses",
        unreadable_as(lambda t, d: "the video track's 'avc1' sample description holds no avcC box")),
    "fragmented avc1 without its avcC": (
        "fragmented", in_description(b"avcC", b"free"), "refuses",
        unreadable_as(lambda t, d: "the video track's 'avc1' sample description holds no avcC box")),
    "an avcC of 6 bytes": (
        "plain", avcc_size(14), "loses frames",
        unreadable_as(lambda t, d: "the avcC box at offset %d holds 6 bytes of version 1" %
                                (table(t, b"stsd").at + 8 + table(t, b"stsd").payload.index(b"avcC") - 4))),
    "an avcC whose parameter set runs past it": (
        "plain", sps_length(0xFFFF), "loses frames",
        unreadable_as(lambda t, d: "the avcC box at offset %d lists 1 sequence parameter sets, but set 1 runs past" %
                                   (table(t, b"stsd").at + 8 + table(t, b"stsd").payload.index(b"avcC") - 4))),
    "an avcC running past its description, read to its end": ("plain", avcc_size(0xFFFFFFFF), "decodes", None),
    "a handler name that is not UTF-8": (
        "plain", replaced([b"trak", b"mdia", b"hdlr"], b"VideoHandler", b"Video\xffandler"), "refuses",
        unreadable_as(lambda t, d: "the handler name of the hdlr box at offset %d is not UTF-8" %
                                trak(t).child(b"mdia").child(b"hdlr").at)),
    "an encoder string that is not UTF-8": (
        "plain", replaced([b"udta"], b"Lavf", b"Lav\xe9"), "refuses",
        unreadable_as(lambda t, d: "the '?too' string of the metadata item at offset %d is not UTF-8" %
                                (top(t, b"moov").child(b"udta").at + 8 +
                                 top(t, b"moov").child(b"udta").payload.index(b"\xa9too") - 4))),
    # Long enough to be read in pieces, with characters across their ends.
    "a long handler name in three-byte UTF-8, read": ("plain", handler_name("€".encode() * 3000), "decodes", None),
    "a long handler name that is not UTF-8 far into it": (
        "plain", handler_name("€".encode() * 2700 + b"\x82" + "€".encode() * 300), "refuses",
        unreadable_as(lambda t, d: "the handler name of the hdlr box at offset %d is not UTF-8" %
                                   trak(t).child(b"mdia").child(b"hdlr").at)),
    "a handler name in two-byte UTF-8, read": (
        "plain", replaced([b"trak", b"mdia", b"hdlr"], b"VideoHandler", b"Vid\xc3\xa9oHandle"), "decodes", None),
}


def _innermost(box, kind):
    """The deepest box of that kind in a chain of them nested in box."""
    b = box.child(kind)
    while b.children is not None and any(c.kind == kind for c in b.children):
        b = b.child(kind)
    return b


def _innermost_edts(t):
    e = trak(t).child(b"edts")
    while any(c.kind == b"edts" for c in e.children):
        e = e.child(b"edts")
    return e


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """15 frames of x264 at 30 fps, 64x48, as a plain file (B-frames, their
    decoder delay taken off by an edit list, a keyframe every 5 frames) and
    as a fragmented one (an empty moov, a fragment per keyframe whose data
    offsets count from its moof, as ffmpeg's default_base_moof writes them)."""
    d = tmp_path_factory.mktemp("sources")
    out = {}
    for name, options, codec_options in (
            ("plain", None, None),
            ("fragmented", {"movflags": "frag_keyframe+empty_moov+default_base_moof"}, mp4_header.NO_B_FRAMES)):
        path = str(d / (name + ".mp4"))
        mp4_header.encode_mp4(path, FRAMES, 30, "libx264", options, 5, (), codec_options)
        with open(path, "rb") as f:
            out[name] = f.read()
    return out


@pytest.mark.parametrize("case", sorted(CASES))
def test_close_reads_a_header_as_ffmpeg_does(tmp_path, sources, case):
    source, mutate, ffmpeg, refusal = CASES[case]
    tree = parse(sources[source])
    mutate(tree)
    data = encode(tree)
    robot = q.Robot.from_urdf(write_arm3_urdf(tmp_path))
    root = str(tmp_path / "ds")
    rec = video_recording(robot, root, [FRAMES])
    path = mp4_header.write_mp4(root, "cam", data)
    assert pyav(path) == ffmpeg
    if refusal is None:
        assert rec.close() == root
        return
    with pytest.raises(ValueError) as e:
        rec.close()
    assert refusal(tree, data) in str(e.value)
