#include "mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"

namespace quorvel::dataset::detail {
namespace {

using Text = quorvel::Result<void, std::string>;
template <class T>
using R = quorvel::Result<T, std::string>;

// A walk of the header (to moov and through it) reads at most this many box
// headers; past it the file is refused rather than scanned on (every box is
// at least 8 bytes, so a large file of tiny boxes would otherwise cost one
// read per 8 bytes).
constexpr std::uint64_t kMaxBoxes = 65536;
// A fragmented file has a handful of boxes per fragment and a fragment per
// keyframe or two, so its fragments get a budget of their own: about 600,000
// fragments, hours of video even at lerobot's two frames per keyframe.
constexpr std::uint64_t kMaxFragmentBoxes = std::uint64_t{1} << 22;
// Per-sample durations listed in trun boxes, over the whole file: each is
// read, so they are bounded too (a sample count with a tfhd or trex default
// costs one multiplication, whatever its size).
constexpr std::uint64_t kMaxSampleDurations = std::uint64_t{1} << 22;
// Per-sample entries are read this many at a time (at most 16 bytes each).
constexpr std::uint64_t kEntriesPerRead = 4096;

// Random access to the bytes, reading only what is asked for.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly n bytes at off; the caller keeps off + n within size().
  virtual Text read(std::uint64_t off, std::size_t n, std::uint8_t* out) = 0;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  Text read(std::uint64_t off, std::size_t n, std::uint8_t* out) override {
    if (n != 0) std::memcpy(out, b_.data() + off, n);
    return {};
  }

 private:
  std::string_view b_;
};

// Small reads (box headers and the first bytes of a payload) are served from
// a window of the file read in one call: the boxes of a moof and the mdat
// header after it then cost one read, not one per box.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  Text read(std::uint64_t off, std::size_t n, std::uint8_t* out) override {
    if (n == 0) return {};
    if (n > kSmallRead) {
      QV_TRY(got, fill(off, n, out));
      if (*got < n) return ended(off + *got);
      return {};
    }
    const bool inside = off >= win_at_ && off - win_at_ <= win_.size() && n <= win_.size() - (off - win_at_);
    if (!inside) {
      // off + n <= size_, so the window holds at least the n bytes asked for
      // unless the file shrank after it was measured.
      const std::uint64_t room = size_ - off;
      win_.resize(static_cast<std::size_t>(room < kWindow ? room : kWindow));
      win_at_ = off;
      auto got = fill(off, win_.size(), win_.data());
      win_.resize(got.ok() ? *got : 0);
      if (!got.ok()) return err(got.error());
      if (*got < n) return ended(off + *got);
    }
    std::memcpy(out, win_.data() + (off - win_at_), n);
    return {};
  }

 private:
  static constexpr std::size_t kSmallRead = 64;
  static constexpr std::size_t kWindow = 4096;

  // Up to n bytes at off; fewer only where the file ends.
  R<std::size_t> fill(std::uint64_t off, std::size_t n, std::uint8_t* out) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return err(os_error_text(errno));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  // The file shrank after it was measured.
  static Text ended(std::uint64_t at) {
    return err(quorvel::format("the file ends at offset {}, before its boxes do", at));
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t win_at_ = 0;
  std::vector<std::uint8_t> win_;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
// The 24-bit flags after a full box's version byte.
std::uint32_t flags24(const std::uint8_t* p) { return be32(p) & 0xFFFFFFu; }

// A box type for messages: its four bytes, unprintable ones as '?'.
std::string type_text(const std::array<char, 4>& t) {
  std::string s(t.begin(), t.end());
  for (char& c : s)
    if (c < 0x20 || c > 0x7e) c = '?';
  return s;
}

struct Box {
  std::array<char, 4> type{};
  std::uint64_t at = 0;     // offset of the header
  std::uint64_t begin = 0;  // offset of the payload
  std::uint64_t end = 0;    // one past the last byte
  // The end of the file cuts the box off: in its header (begin and end are
  // then the end of the file) or in its payload (end is where it would end).
  bool cut = false;

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
  std::uint64_t payload() const { return end - begin; }
};

class Walker {
 public:
  Walker(Source& src, std::uint64_t max_boxes) : src_(src), max_boxes_(max_boxes) {}

  // The box starting at pos inside a parent ending at end. Size 0 runs to
  // the end of the parent; size 1 takes the 64-bit size after the type.
  // With may_cut, a box that the end of the file cuts off comes back marked
  // cut instead of failing: the file ends inside its header, or before its
  // size runs out though not past its parent's end (at the top level the
  // parent is the file; a cut box's children have a parent ending past it).
  R<Box> box_at(std::uint64_t pos, std::uint64_t end, bool top = false, bool may_cut = false) {
    if (++boxes_ > max_boxes_)
      return err(quorvel::format("more than {} boxes before the duration was found", max_boxes_));
    const std::uint64_t room = end - pos;
    // The box's bytes in the file: fewer than room only inside a cut parent.
    const std::uint64_t held = (end < size() ? end : size()) - pos;
    const auto cut_off = [&](std::uint64_t need) { return may_cut && held < need && (top || need <= room); };
    Box b;
    b.at = pos;
    if (cut_off(8)) return header_cut(b);
    if (room < 8) return err(quorvel::format("a box header at offset {} is cut off after {} bytes", pos, room));
    std::array<std::uint8_t, 16> h{};
    QV_TRY(r, src_.read(pos, 8, h.data()));
    std::memcpy(b.type.data(), h.data() + 4, 4);
    std::uint64_t size = be32(h.data());
    std::uint64_t header = 8;
    if (size == 1) {
      if (cut_off(16)) return header_cut(b);
      if (room < 16)
        return err(quorvel::format("box '{}' at offset {} is cut off in its 64-bit size", type_text(b.type), pos));
      QV_TRY(r2, src_.read(pos + 8, 8, h.data() + 8));
      size = be64(h.data() + 8);
      header = 16;
    } else if (size == 0) {
      size = room;
    }
    if (size < header)
      return err(quorvel::format("box '{}' at offset {} has size {}, smaller than its {}-byte header",
                                 type_text(b.type), pos, size, header));
    b.begin = pos + header;
    if (may_cut && size > held && (top || size <= room)) {
      b.cut = true;
      b.end = sat_add(pos, size);
      return b;
    }
    if (size > room)
      return err(quorvel::format("box '{}' at offset {} has size {}, but only {} bytes are left in {}",
                                 type_text(b.type), pos, size, room, top ? "the file" : "its parent"));
    b.end = pos + size;
    return b;
  }

  // The first child of that type in [begin, end), or none.
  R<std::optional<Box>> find(std::uint64_t begin, std::uint64_t end, std::string_view type, bool top = false) {
    for (std::uint64_t pos = begin; pos < end;) {
      QV_TRY(b, box_at(pos, end, top));
      if (b->is(type)) return std::optional<Box>(*b);
      pos = b->end;
    }
    return std::optional<Box>();
  }

  // The first bytes of a payload, at most n.
  R<std::size_t> head(const Box& b, std::size_t n, std::uint8_t* out) {
    const std::size_t k = b.payload() < n ? static_cast<std::size_t>(b.payload()) : n;
    QV_TRY(r, src_.read(b.begin, k, out));
    return k;
  }

  Text read(std::uint64_t off, std::size_t n, std::uint8_t* out) { return src_.read(off, n, out); }
  std::uint64_t size() const { return src_.size(); }

 private:
  Box header_cut(Box b) const {
    b.cut = true;
    b.begin = b.end = size();
    return b;
  }

  Source& src_;
  std::uint64_t max_boxes_;
  std::uint64_t boxes_ = 0;
};

// The version of a full box whose layouts this reader knows up to
// max_version, with the first n bytes of its payload (version and flags
// included) in out; the payload must hold need_v0 or need_v1 bytes, by
// version.
R<unsigned> full_box(Walker& w, const Box& b, unsigned max_version, std::size_t n, std::uint8_t* out,
                     std::size_t need_v0, std::size_t need_v1) {
  const std::string t = type_text(b.type);
  QV_TRY(got, w.head(b, n, out));
  if (*got < 1) return err(quorvel::format("{} box is empty", t));
  const unsigned version = out[0];
  if (version > max_version)
    return err(max_version == 0 ? quorvel::format("{} version {} is not 0", t, version)
                                : quorvel::format("{} version {} is not one of 0 and 1", t, version));
  const std::size_t need = version == 0 ? need_v0 : need_v1;
  if (*got < need)
    return err(quorvel::format("{} box of version {} holds {} bytes, fewer than the {} it needs", t, version,
                               b.payload(), need));
  return version;
}

// Timescale and duration of an mvhd or mdhd box: both start with version and
// flags, then creation and modification times, timescale and duration, 32
// bits wide in version 0 and (but the timescale) 64 bits wide in version 1.
struct TimeHeader {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  bool known = true;  // a duration of all bits set leaves it unknown
};

R<TimeHeader> time_header(Walker& w, const Box& b) {
  std::array<std::uint8_t, 32> p{};
  QV_TRY(version, full_box(w, b, 1, p.size(), p.data(), 20, 32));
  TimeHeader h;
  h.timescale = *version == 0 ? be32(&p[12]) : be32(&p[20]);
  h.duration = *version == 0 ? be32(&p[16]) : be64(&p[24]);
  h.known = *version == 0 ? h.duration != 0xFFFFFFFFu : h.duration != ~std::uint64_t{0};
  return h;
}

// A header whose duration can be taken: a timescale above 0, a known duration.
R<TimeHeader> usable_time_header(Walker& w, const Box& b) {
  const std::string t = type_text(b.type);
  QV_TRY(h, time_header(w, b));
  if (h->timescale == 0) return err(quorvel::format("{} timescale is 0", t));
  if (!h->known) return err(quorvel::format("{} leaves the duration unknown (all bits set)", t));
  return *h;
}

// In double: a 64-bit duration over any timescale stays finite.
double seconds(std::uint64_t ticks, std::uint32_t timescale) {
  return static_cast<double>(ticks) / static_cast<double>(timescale);
}

// The mdhd of a trak when it is a video track (its mdia's hdlr names
// "vide"), none for any other track.
R<std::optional<TimeHeader>> video_track_header(Walker& w, const Box& trak) {
  QV_TRY(mdia, w.find(trak.begin, trak.end, "mdia"));
  if (!*mdia) return std::optional<TimeHeader>();
  std::optional<Box> mdhd, hdlr;
  for (std::uint64_t pos = (*mdia)->begin; pos < (*mdia)->end && !(mdhd && hdlr);) {
    QV_TRY(b, w.box_at(pos, (*mdia)->end));
    if (!mdhd && b->is("mdhd")) mdhd = *b;
    if (!hdlr && b->is("hdlr")) hdlr = *b;
    pos = b->end;
  }
  if (!hdlr) return std::optional<TimeHeader>();
  // version and flags, pre_defined, handler_type
  std::array<std::uint8_t, 12> h{};
  QV_TRY(n, w.head(*hdlr, h.size(), h.data()));
  if (*n < h.size()) return err(quorvel::format("hdlr box holds {} bytes, fewer than the 12 it needs", *n));
  if (std::memcmp(&h[8], "vide", 4) != 0) return std::optional<TimeHeader>();
  if (!mdhd) return err(std::string("the video track has no mdhd box"));
  QV_TRY(t, usable_time_header(w, *mdhd));
  return std::optional<TimeHeader>(*t);
}

// The track_ID in a trak's tkhd, which its track fragments name.
R<std::uint32_t> track_id(Walker& w, const Box& trak) {
  QV_TRY(tkhd, w.find(trak.begin, trak.end, "tkhd"));
  if (!*tkhd) return err(std::string("the video track has no tkhd box"));
  // version and flags, creation and modification times (32 or 64 bits), track_ID
  std::array<std::uint8_t, 24> p{};
  QV_TRY(version, full_box(w, **tkhd, 1, p.size(), p.data(), 16, 24));
  return be32(*version == 0 ? &p[12] : &p[20]);
}

// What mvex says: the movie's whole duration (mehd, in the mvhd timescale)
// when it declares one, and the default sample duration and size of a
// track's trex.
struct MovieExtends {
  std::optional<std::uint64_t> duration;
  std::optional<std::uint32_t> sample_duration;
  std::optional<std::uint32_t> sample_size;
};

R<MovieExtends> movie_extends(Walker& w, const Box& mvex, std::optional<std::uint32_t> track) {
  MovieExtends m;
  bool mehd_seen = false, trex_seen = false;
  for (std::uint64_t pos = mvex.begin; pos < mvex.end && !(mehd_seen && (trex_seen || !track));) {
    QV_TRY(b, w.box_at(pos, mvex.end));
    pos = b->end;
    if (!mehd_seen && b->is("mehd")) {
      mehd_seen = true;
      // version and flags, fragment_duration (32 or 64 bits)
      std::array<std::uint8_t, 12> p{};
      QV_TRY(version, full_box(w, *b, 1, p.size(), p.data(), 8, 12));
      const std::uint64_t d = *version == 0 ? be32(&p[4]) : be64(&p[4]);
      const bool unknown = *version == 0 ? d == 0xFFFFFFFFu : d == ~std::uint64_t{0};
      // 0 is what a writer that wrote mehd before any fragment would put
      // there; the fragments themselves tell then.
      if (d != 0 && !unknown) m.duration = d;
    } else if (track && !trex_seen && b->is("trex")) {
      // version and flags, track_ID, default_sample_description_index,
      // default_sample_duration, default_sample_size
      std::array<std::uint8_t, 20> p{};
      QV_TRY(version, full_box(w, *b, 0, p.size(), p.data(), 16, 16));
      if (be32(&p[4]) != *track) continue;
      trex_seen = true;
      m.sample_duration = be32(&p[12]);
      if (b->payload() >= p.size()) m.sample_size = be32(&p[16]);
    }
  }
  return m;
}

struct Track {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> trex_sample_duration;
  std::optional<std::uint32_t> trex_sample_size;
};

// Calls f with the 32-bit field `field` bytes into each of `count` entries
// of `entry` bytes from offset `from`, reading them a batch at a time.
template <class F>
Text each_entry(Walker& w, std::uint64_t from, std::uint64_t count, std::uint64_t entry, std::uint64_t field, F f) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>((count < kEntriesPerRead ? count : kEntriesPerRead) * entry));
  for (std::uint64_t i = 0; i < count;) {
    const std::uint64_t k = count - i < kEntriesPerRead ? count - i : kEntriesPerRead;
    QV_TRY(r, w.read(from + i * entry, static_cast<std::size_t>(k * entry), buf.data()));
    for (std::uint64_t j = 0; j < k; ++j) f(be32(&buf[static_cast<std::size_t>(j * entry + field)]));
    i += k;
  }
  return {};
}

// A trun's layout: version and flags, sample_count, then data_offset and
// first_sample_flags, then per sample: duration, size, flags, composition
// time offset, each when its flag is set. Its entries fit in its payload.
struct Run {
  std::uint32_t flags = 0;
  std::uint64_t count = 0;
  std::int32_t data_offset = 0;  // from the traf's base, when flags hold 0x1
  std::uint64_t fixed = 0;       // bytes before the entries
  std::uint64_t entry = 0;       // bytes per entry
};

R<Run> run_layout(Walker& w, const Box& trun) {
  std::array<std::uint8_t, 12> p{};
  QV_TRY(version, full_box(w, trun, 1, p.size(), p.data(), 8, 8));
  Run r;
  r.flags = flags24(&p[0]);
  r.count = be32(&p[4]);
  r.fixed = 8 + ((r.flags & 0x1u) ? 4 : 0) + ((r.flags & 0x4u) ? 4 : 0);
  r.entry = 4 * static_cast<std::uint64_t>(std::popcount(r.flags & 0xF00u));
  if (r.fixed > trun.payload())
    return err(quorvel::format("trun box at offset {} holds {} bytes, fewer than the {} its flags need", trun.at,
                               trun.payload(), r.fixed));
  if (sat_mul(r.count, r.entry) > trun.payload() - r.fixed)
    return err(quorvel::format("trun box at offset {} lists {} samples of {} bytes, more than the {} bytes after its "
                               "header hold",
                               trun.at, r.count, r.entry, trun.payload() - r.fixed));
  if (r.flags & 0x1u) r.data_offset = static_cast<std::int32_t>(be32(&p[8]));
  return r;
}

// Ticks of a trun's samples: the durations it lists, or its sample count
// times the tfhd's default, else the trex's. sample_durations counts the
// listed durations read so far in the file.
R<std::uint64_t> trun_ticks(Walker& w, const Box& trun, std::optional<std::uint32_t> tfhd_duration,
                            const Track& track, std::uint64_t& sample_durations) {
  QV_TRY(run, run_layout(w, trun));
  const std::uint32_t flags = run->flags;
  const std::uint64_t count = run->count, fixed = run->fixed, entry = run->entry;
  if (count == 0) return std::uint64_t{0};
  if (!(flags & 0x100u)) {
    const std::optional<std::uint32_t> d = tfhd_duration ? tfhd_duration : track.trex_sample_duration;
    if (!d)
      return err(quorvel::format("the samples of the trun box at offset {} have no duration: neither it, its tfhd nor "
                                 "a trex box of track {} gives one",
                                 trun.at, track.id));
    return sat_mul(count, *d);
  }
  if (count > kMaxSampleDurations - sample_durations)
    return err(quorvel::format("the movie fragments list more than {} sample durations", kMaxSampleDurations));
  sample_durations += count;
  // The duration is each entry's first field.
  std::uint64_t ticks = 0;
  QV_TRY(r, each_entry(w, trun.begin + fixed, count, entry, 0, [&](std::uint32_t d) { ticks = sat_add(ticks, d); }));
  return ticks;
}

// What a tfhd says of a traf: its track, its flags, and base_data_offset,
// default_sample_duration and default_sample_size when it holds them.
struct TrackFragment {
  std::uint32_t track = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> base;
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> sample_size;
};

R<TrackFragment> track_fragment(Walker& w, const Box& traf) {
  QV_TRY(tfhd, w.find(traf.begin, traf.end, "tfhd"));
  if (!*tfhd) return err(quorvel::format("traf box at offset {} has no tfhd box", traf.at));
  // version and flags, track_ID, then base_data_offset (64 bits),
  // sample_description_index, default_sample_duration and
  // default_sample_size, each when its flag is set.
  std::array<std::uint8_t, 28> p{};
  QV_TRY(version, full_box(w, **tfhd, 0, p.size(), p.data(), 8, 8));
  TrackFragment t;
  t.track = be32(&p[4]);
  t.flags = flags24(&p[0]);
  const std::size_t duration_at = 8 + ((t.flags & 0x1u) ? 8 : 0) + ((t.flags & 0x2u) ? 4 : 0);
  const std::size_t size_at = duration_at + ((t.flags & 0x8u) ? 4 : 0);
  const std::size_t need = (t.flags & 0x10u) ? size_at + 4 : (t.flags & 0x8u) ? size_at : (t.flags & 0x1u) ? 16 : 8;
  if ((*tfhd)->payload() < need)
    return err(quorvel::format("tfhd box at offset {} holds {} bytes, fewer than the {} its flags need", (*tfhd)->at,
                               (*tfhd)->payload(), need));
  if (t.flags & 0x1u) t.base = be64(&p[8]);
  if (t.flags & 0x8u) t.duration = be32(&p[duration_at]);
  if (t.flags & 0x10u) t.sample_size = be32(&p[size_at]);
  return t;
}

// Ticks of a traf's samples when it is a fragment of the track, else 0.
R<std::uint64_t> traf_ticks(Walker& w, const Box& traf, const Track& track, std::uint64_t& sample_durations) {
  QV_TRY(tf, track_fragment(w, traf));
  if (tf->track != track.id) return std::uint64_t{0};
  std::uint64_t ticks = 0;
  for (std::uint64_t pos = traf.begin; pos < traf.end;) {
    QV_TRY(b, w.box_at(pos, traf.end));
    pos = b->end;
    if (!b->is("trun")) continue;
    QV_TRY(t, trun_ticks(w, *b, tf->duration, track, sample_durations));
    ticks = sat_add(ticks, *t);
  }
  return ticks;
}

// Ticks of the track's samples in a moof.
R<std::uint64_t> moof_ticks(Walker& w, const Box& moof, const Track& track, std::uint64_t& sample_durations) {
  std::uint64_t ticks = 0;
  for (std::uint64_t at = moof.begin; at < moof.end;) {
    QV_TRY(traf, w.box_at(at, moof.end));
    at = traf->end;
    if (!traf->is("traf")) continue;
    QV_TRY(t, traf_ticks(w, *traf, track, sample_durations));
    ticks = sat_add(ticks, *t);
  }
  return ticks;
}

// ---- the last fragment ------------------------------------------------------

// Where the end of the file falls among the track's samples of a fragment:
// past all of them (whole), inside one (cut, the sample's offset), or else
// before or between them.
struct DataEnd {
  bool whole = true;
  std::optional<std::uint64_t> cut;

  void sample(std::uint64_t begin, std::uint64_t end, std::uint64_t eof) {
    if (begin < eof && eof < end && !cut) cut = begin;
    if (end > eof) whole = false;
  }
};

// The end of a trun's sample data that starts at `start`, noting in d where
// the end of the file falls among its samples (none for another track's).
// sample_sizes counts the listed sizes read so far.
R<std::uint64_t> run_data(Walker& w, const Box& trun, const Run& run, std::uint64_t start,
                          std::optional<std::uint32_t> default_size, DataEnd* d, std::uint64_t& sample_sizes) {
  const std::uint64_t eof = w.size();
  if (run.flags & 0x200u) {
    if (run.count > kMaxSampleDurations - sample_sizes)
      return err(quorvel::format("the last movie fragment lists more than {} sample sizes", kMaxSampleDurations));
    sample_sizes += run.count;
    std::uint64_t pos = start;
    // The size follows the duration when the entries list both.
    QV_TRY(r, each_entry(w, trun.begin + run.fixed, run.count, run.entry, (run.flags & 0x100u) ? 4 : 0,
                         [&](std::uint32_t size) {
                           if (d) d->sample(pos, sat_add(pos, size), eof);
                           pos = sat_add(pos, size);
                         }));
    return pos;
  }
  if (!default_size)
    return err(quorvel::format("the samples of the trun box at offset {} have no size: neither it, its tfhd nor a "
                               "trex box gives one",
                               trun.at));
  const std::uint64_t size = *default_size;
  const std::uint64_t end = sat_add(start, sat_mul(run.count, size));
  if (d && end > eof) {
    d->whole = false;
    // Samples of one size: the end of the file falls inside one unless it
    // falls on a multiple of the size from the first.
    if (size != 0 && start < eof && (eof - start) % size != 0) d->cut = start + (eof - start) / size * size;
  }
  return end;
}

// The offset base + data_offset, saturating at both ends.
std::uint64_t offset_by(std::uint64_t base, std::int32_t by) {
  if (by >= 0) return sat_add(base, static_cast<std::uint64_t>(by));
  const std::uint64_t back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(by));
  return base >= back ? base - back : 0;
}

// Where the end of the file falls among the track's samples in the fragment
// of this moof. The samples lie where ISO 14496-12 puts them: a trun's
// data_offset counts from its traf's base (tfhd's base_data_offset; the moof
// when tfhd says default-base-is-moof or for the first traf; else the end of
// the previous traf's data), and a trun without one follows the previous
// trun's data.
R<DataEnd> data_end(Walker& w, const Box& moof, const Track& track) {
  DataEnd d;
  std::uint64_t sample_sizes = 0;
  // The end of the data so far, unknown after another track's samples
  // whose size nothing gives.
  std::optional<std::uint64_t> implicit = moof.at;
  for (std::uint64_t pos = moof.begin; pos < moof.end;) {
    QV_TRY(traf, w.box_at(pos, moof.end));
    pos = traf->end;
    if (!traf->is("traf")) continue;
    QV_TRY(tf, track_fragment(w, *traf));
    const bool ours = tf->track == track.id;
    const std::optional<std::uint64_t> base =
        tf->base ? tf->base : (tf->flags & 0x20000u) ? std::optional<std::uint64_t>(moof.at) : implicit;
    std::optional<std::uint32_t> size = tf->sample_size;
    if (!size && ours) size = track.trex_sample_size;
    std::optional<std::uint64_t> next = base;
    for (std::uint64_t at = traf->begin; at < traf->end;) {
      QV_TRY(trun, w.box_at(at, traf->end));
      at = trun->end;
      if (!trun->is("trun")) continue;
      QV_TRY(run, run_layout(w, *trun));
      const std::optional<std::uint64_t> start =
          (run->flags & 0x1u) && base ? offset_by(*base, run->data_offset) : next;
      if (!ours && (!start || (!size && !(run->flags & 0x200u)))) {
        next.reset();
        continue;
      }
      if (!start)
        return err(quorvel::format("the samples of the trun box at offset {} have no offset: another track's "
                                   "samples of no known size come before them",
                                   trun->at));
      QV_TRY(end, run_data(w, *trun, *run, *start, size, ours ? &d : nullptr, sample_sizes));
      next = *end;
    }
    implicit = next;
  }
  return d;
}

// A moof that the end of the file cuts off is read by FFmpeg as far as it
// goes, a field past the end as zeros, and FFmpeg then refuses the whole
// file if the cut falls inside a tfhd before its track_ID (track 0 does not
// exist) or inside a trun whose flags, as far as they are there, name
// per-sample fields, or whose sample count is there and not 0 (the trun
// holds fewer entries than it lists). A cut anywhere else drops the fragment
// and leaves the rest playable. The children of a cut traf are read alike.
// Says where the cut falls when FFmpeg may refuse the file.
R<std::optional<std::string>> refused_cut_moof(Walker& w, const Box& moof) {
  Box parent = moof;
  for (std::uint64_t pos = parent.begin; pos < w.size();) {
    QV_TRY(b, w.box_at(pos, parent.end, false, true));
    pos = b->end;
    if (!b->cut) continue;
    if (b->is("traf") && parent.is("moof")) {
      parent = *b;
      pos = parent.begin;
      continue;
    }
    if (!b->is("tfhd") && !b->is("trun")) return std::optional<std::string>();
    // version and flags, then track_ID or sample_count
    std::array<std::uint8_t, 8> p{};
    const std::uint64_t held = w.size() - b->begin;
    QV_TRY(r, w.read(b->begin, static_cast<std::size_t>(held < p.size() ? held : p.size()), p.data()));
    const bool refused = b->is("tfhd") ? be32(&p[4]) == 0 : (flags24(&p[0]) & 0xF00u) != 0 || be32(&p[4]) != 0;
    if (!refused) return std::optional<std::string>();
    return std::optional<std::string>(
        quorvel::format("the file ends at offset {} inside the {} box at offset {}", w.size(), type_text(b->type), b->at));
  }
  return std::optional<std::string>();
}

// The track's samples in the fragments from `from` to the end of the file:
// their ticks, and where the complete fragments end when the last one is
// cut off.
struct Fragments {
  std::uint64_t ticks = 0;
  std::optional<std::uint64_t> torn_at;
  std::optional<std::string> unplayable_tail;
};

// The end of the fragments: the file ends with `last`, a moof no whole box
// follows, or inside `cut`, the box it cuts off (either may be missing, not
// both). The last moof's samples count when their bytes all lie in the file
// and nothing is cut; else its fragment is torn, and a cut inside one of its
// samples makes the tail unplayable (a decoder may fail on the cut sample
// before giving out the frames ahead of it).
R<Fragments> fragments_end(Walker& w, Fragments f, const std::optional<Box>& last, std::uint64_t last_ticks,
                           const std::optional<Box>& cut, const Track& track) {
  if (last) {
    QV_TRY(d, data_end(w, *last, track));
    if (d->cut) {
      f.torn_at = last->at;
      f.unplayable_tail = quorvel::format("the file ends at offset {} inside the video sample at offset {}", w.size(),
                                          *d->cut);
      return f;
    }
    if (d->whole && !cut) {
      f.ticks = sat_add(f.ticks, last_ticks);
      return f;
    }
  }
  f.torn_at = last ? last->at : cut->at;
  if (cut && cut->is("moof")) {
    QV_TRY(refused, refused_cut_moof(w, *cut));
    f.unplayable_tail = std::move(*refused);
  }
  return f;
}

R<Fragments> fragment_ticks(Source& src, std::uint64_t from, const Track& track) {
  Walker w(src, kMaxFragmentBoxes);
  Fragments f;
  std::uint64_t sample_durations = 0;
  // The last moof read, and its ticks: a fragment is complete once a whole
  // box (its mdat) follows its moof.
  std::optional<Box> last;
  std::uint64_t last_ticks = 0;
  for (std::uint64_t pos = from; pos < w.size();) {
    QV_TRY(b, w.box_at(pos, w.size(), true, true));
    if (b->cut) return fragments_end(w, f, last, last_ticks, *b, track);
    pos = b->end;
    if (last) f.ticks = sat_add(f.ticks, last_ticks);
    last.reset();
    if (!b->is("moof")) continue;
    QV_TRY(t, moof_ticks(w, *b, track, sample_durations));
    last = *b;
    last_ticks = *t;
  }
  if (last) return fragments_end(w, f, last, last_ticks, std::nullopt, track);
  return f;
}

// Whether the top-level boxes from `from` on end in one that the end of the
// file cuts off. Box headers only; a walk that fails says no.
bool ends_in_cut_box(Source& src, std::uint64_t from) {
  Walker w(src, kMaxFragmentBoxes);
  for (std::uint64_t pos = from; pos < w.size();) {
    auto b = w.box_at(pos, w.size(), true, true);
    if (!b.ok()) return false;
    if (b->cut) return true;
    pos = b->end;
  }
  return false;
}

R<Mp4Duration> duration_of(Source& src) {
  Walker w(src, kMaxBoxes);
  QV_TRY(moov, w.find(0, w.size(), "moov", true));
  if (!*moov) return err(quorvel::format("no moov box in its {} bytes", w.size()));
  std::optional<Box> mvhd, mvex, video;
  std::optional<TimeHeader> mdhd;
  std::uint64_t traks = 0;
  for (std::uint64_t pos = (*moov)->begin; pos < (*moov)->end;) {
    QV_TRY(b, w.box_at(pos, (*moov)->end));
    pos = b->end;
    if (!mvhd && b->is("mvhd")) mvhd = *b;
    if (!mvex && b->is("mvex")) mvex = *b;
    if (!b->is("trak")) continue;
    ++traks;
    if (video) continue;
    QV_TRY(h, video_track_header(w, *b));
    if (*h) {
      video = *b;
      mdhd = **h;
    }
  }
  if (video && !mvex) return Mp4Duration{seconds(mdhd->duration, mdhd->timescale), Mp4Source::VideoTrack, {}, {}};

  std::optional<std::uint32_t> id;
  if (video) {
    QV_TRY(i, track_id(w, *video));
    id = *i;
  }
  MovieExtends ext;
  if (mvex) {
    QV_TRY(m, movie_extends(w, *mvex, id));
    ext = *m;
  }
  // mehd covers the longest track, which is the video track only when no
  // other track may outlast it. It was written before the fragments it
  // counts, so it overstates a file whose last fragment is torn: the video
  // fragments then tell.
  if (ext.duration && mvhd && (!video || traks == 1) && !(video && ends_in_cut_box(src, (*moov)->end))) {
    QV_TRY(h, time_header(w, *mvhd));
    if (h->timescale != 0) return Mp4Duration{seconds(*ext.duration, h->timescale), Mp4Source::MovieExtends, {}, {}};
  }
  if (video) {
    QV_TRY(f, fragment_ticks(src, (*moov)->end, Track{*id, ext.sample_duration, ext.sample_size}));
    return Mp4Duration{seconds(sat_add(mdhd->duration, f->ticks), mdhd->timescale), Mp4Source::VideoFragments,
                       f->torn_at, std::move(f->unplayable_tail)};
  }
  if (!mvhd) return err(std::string("moov holds neither a video track nor an mvhd box"));
  QV_TRY(h, usable_time_header(w, *mvhd));
  return Mp4Duration{seconds(h->duration, h->timescale), Mp4Source::MovieHeader, {}, {}};
}

}  // namespace

std::string torn_note(const Mp4Duration& d) {
  return d.torn_at ? quorvel::format(" (its complete fragments end at offset {})", *d.torn_at) : std::string();
}

bool span_within(double to_timestamp, double seconds, double fps) {
  // In frames: the common case, an end exactly half a frame past a file of
  // whole frames, then compares exact values (30 - 29.5 at 30 fps).
  return to_timestamp * fps - seconds * fps <= 0.5;
}

quorvel::Result<Mp4Duration, std::string> mp4_duration(std::string_view bytes) {
  BytesSource src(bytes);
  return duration_of(src);
}

quorvel::Result<Mp4Duration, std::string> mp4_file_duration(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(std::string(kNulInFileNameText));
  // Checked before opening (opening some devices acts on them) and again on
  // the opened file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFileText));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    return err(S_ISREG(st.st_mode) ? os_error_text(e) : std::string(kNotRegularFileText));
  }
  FileSource src(fd, static_cast<std::uint64_t>(st.st_size));
  return duration_of(src);
}

}  // namespace quorvel::dataset::detail
