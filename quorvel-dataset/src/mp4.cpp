#include "mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/text.hpp"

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
// Samples of the video track, over the whole file: each is kept (its time
// and duration) until the frames are sorted, so they are bounded: 39 hours
// at 30 fps.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;
// Table entries are read this many at a time (at most 16 bytes each).
constexpr std::uint64_t kEntriesPerRead = 4096;
// Decode times and edits from a file stay below this. A presented time is a
// decode time plus at most 2^54 ticks of sample durations (kMaxSamples of
// 32 bits) and 2^32 of composition offsets, moved by an edit below this
// too, so every presented time stays far inside 64 bits.
constexpr std::int64_t kMaxTicks = std::int64_t{1} << 61;

// The largest block FFmpeg allocates (av_malloc's default limit, INT_MAX).
constexpr std::uint64_t kMaxAllocation = 0x7FFFFFFF;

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

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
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
      return err(quorvel::format("more than {} boxes before the video track's samples were read", max_boxes_));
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

// The timescale of an mvhd or mdhd box: both start with version and flags,
// then creation and modification times, timescale and duration, 32 bits
// wide in version 0 and (but the timescale) 64 bits wide in version 1.
R<std::uint32_t> timescale_of(Walker& w, const Box& b) {
  std::array<std::uint8_t, 32> p{};
  QV_TRY(version, full_box(w, b, 1, p.size(), p.data(), 20, 32));
  return be32(*version == 0 ? &p[12] : &p[20]);
}

// A video track (its mdia's hdlr names "vide"): its trak, mdia and media
// timescale.
struct VideoTrak {
  Box trak, mdia;
  std::uint32_t timescale = 0;
};

// The trak when it is a video track, none for any other track.
R<std::optional<VideoTrak>> video_trak(Walker& w, const Box& trak) {
  QV_TRY(mdia, w.find(trak.begin, trak.end, "mdia"));
  if (!*mdia) return std::optional<VideoTrak>();
  std::optional<Box> mdhd, hdlr;
  for (std::uint64_t pos = (*mdia)->begin; pos < (*mdia)->end && !(mdhd && hdlr);) {
    QV_TRY(b, w.box_at(pos, (*mdia)->end));
    if (!mdhd && b->is("mdhd")) mdhd = *b;
    if (!hdlr && b->is("hdlr")) hdlr = *b;
    pos = b->end;
  }
  if (!hdlr) return std::optional<VideoTrak>();
  // version and flags, pre_defined, handler_type
  std::array<std::uint8_t, 12> h{};
  QV_TRY(n, w.head(*hdlr, h.size(), h.data()));
  if (*n < h.size()) return err(quorvel::format("hdlr box holds {} bytes, fewer than the 12 it needs", *n));
  if (std::memcmp(&h[8], "vide", 4) != 0) return std::optional<VideoTrak>();
  if (!mdhd) return err(std::string("the video track has no mdhd box"));
  QV_TRY(t, timescale_of(w, *mdhd));
  if (*t == 0) return err(std::string("mdhd timescale is 0"));
  return std::optional<VideoTrak>(VideoTrak{trak, **mdia, *t});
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

// A track's defaults for its fragments, from its trex in mvex.
struct Track {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> trex_sample_duration;
  std::optional<std::uint32_t> trex_sample_size;
  std::uint32_t trex_sample_flags = 0;
  std::uint32_t trex_description = 0;
  // How many sample descriptions the track's stsd holds; none without one.
  std::optional<std::uint32_t> descriptions;
  // The tracks mvex holds a trex for, ascending. FFmpeg ignores the tfhd of
  // any other track, and then fails on its trun or reads it as the previous
  // traf's track.
  std::vector<std::uint32_t> extended;
};

R<Track> fragmented_track(Walker& w, const Box& mvex, std::uint32_t id, std::optional<std::uint32_t> descriptions) {
  Track t;
  t.id = id;
  t.descriptions = descriptions;
  bool found = false;
  for (std::uint64_t pos = mvex.begin; pos < mvex.end;) {
    QV_TRY(b, w.box_at(pos, mvex.end));
    pos = b->end;
    if (!b->is("trex")) continue;
    // version and flags, track_ID, default_sample_description_index,
    // default_sample_duration, default_sample_size, default_sample_flags
    std::array<std::uint8_t, 24> p{};
    QV_TRY(version, full_box(w, *b, 0, p.size(), p.data(), 16, 16));
    t.extended.push_back(be32(&p[4]));
    // A track's first trex is the one FFmpeg takes.
    if (be32(&p[4]) != id || found) continue;
    found = true;
    t.trex_description = be32(&p[8]);
    t.trex_sample_duration = be32(&p[12]);
    if (b->payload() >= 20) t.trex_sample_size = be32(&p[16]);
    if (b->payload() >= 24) t.trex_sample_flags = be32(&p[20]);
  }
  std::sort(t.extended.begin(), t.extended.end());
  return t;
}

// ---- samples ----------------------------------------------------------------

struct Sample {
  std::int64_t dts = 0;  // decode time, media ticks
  std::int64_t cts = 0;  // decode time plus composition offset
  std::uint32_t duration = 0;
  bool sync = false;
};

// The video track's samples in decode order, and where the end of the file
// falls among their bytes.
class Samples {
 public:
  explicit Samples(std::uint64_t eof) : eof_(eof) {}

  // Room for `more` samples within the budget.
  Text reserve(std::uint64_t more) const {
    if (more > kMaxSamples - list.size())
      return err(quorvel::format("the video track lists more than {} samples", kMaxSamples));
    return {};
  }
  // A sample decoded at dts, presented `offset` ticks later, whose bytes
  // are [begin, begin + size).
  void add(std::int64_t dts, std::int32_t offset, std::uint32_t duration, std::uint64_t begin, std::uint32_t size,
           bool sync) {
    const std::uint64_t end = sat_add(begin, size);
    if (end > eof_ && !first_missing) first_missing = list.size();
    if (begin < eof_ && eof_ < end && !cut) cut = begin;
    if (offset < 0 && -static_cast<std::int64_t>(offset) > dts_shift) dts_shift = -static_cast<std::int64_t>(offset);
    list.push_back({dts, dts + offset, duration, sync});
    ticks = sat_add(ticks, duration);
  }

  std::vector<Sample> list;
  std::uint64_t ticks = 0;
  // The first sample whose bytes are not all in the file, by its index.
  std::optional<std::size_t> first_missing;
  // The offset of the first sample that the end of the file falls inside.
  std::optional<std::uint64_t> cut;
  // The largest negative composition offset, negated: FFmpeg presents the
  // samples of movie fragments that much later (those in moov it does not).
  std::int64_t dts_shift = 0;
  // The duration FFmpeg takes the stream's frame rate from (see Mp4Video).
  std::optional<std::uint32_t> header_rate_duration;
  // stsc and the chunk offsets give the chunks room for more samples than
  // stsz lists: FFmpeg indexes the samples, then stops ("wrong sample
  // count") before it applies the edit list, so their frames are presented
  // as though the track had none.
  bool overfull = false;

 private:
  std::uint64_t eof_;
};

// A table's entries of `entry` bytes, read one after another a batch at a
// time; the caller asks for at most `count`.
class Entries {
 public:
  Entries(Walker& w, std::uint64_t from, std::uint64_t count, std::uint64_t entry)
      : w_(w), from_(from), count_(count), entry_(entry) {}

  R<const std::uint8_t*> next() {
    if (next_ == read_) {
      const std::uint64_t k = count_ - read_ < kEntriesPerRead ? count_ - read_ : kEntriesPerRead;
      buf_.resize(static_cast<std::size_t>(k * entry_));
      QV_TRY(r, w_.read(from_ + read_ * entry_, buf_.size(), buf_.data()));
      batch_ = read_;
      read_ += k;
    }
    return buf_.data() + static_cast<std::size_t>((next_++ - batch_) * entry_);
  }
  std::uint64_t left() const { return count_ - next_; }

 private:
  Walker& w_;
  std::uint64_t from_, count_, entry_;
  std::uint64_t next_ = 0, read_ = 0, batch_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A full box holding a 32-bit entry count, then that many entries of
// `entry` bytes (`entry_v1` in version 1).
struct Table {
  unsigned version = 0;
  std::uint64_t count = 0;
  std::uint64_t from = 0;  // the first entry
  std::uint64_t entry = 0;
};

R<Table> table(Walker& w, const Box& b, unsigned max_version, std::uint64_t entry, std::uint64_t entry_v1) {
  std::array<std::uint8_t, 8> p{};
  QV_TRY(version, full_box(w, b, max_version, p.size(), p.data(), 8, 8));
  Table t{*version, be32(&p[4]), b.begin + 8, *version == 0 ? entry : entry_v1};
  if (sat_mul(t.count, t.entry) > b.payload() - 8)
    return err(quorvel::format("{} box lists {} entries of {} bytes, more than the {} bytes after its header hold",
                               type_text(b.type), t.count, t.entry, b.payload() - 8));
  return t;
}

// Runs of equal values (stts durations, ctts offsets): the value of each
// sample in turn.
class Runs {
 public:
  // With signed_counts, an entry whose count is negative as a signed 32-bit
  // number covers no sample: FFmpeg reads ctts counts so and skips them.
  Runs(Walker& w, const Table& t, bool signed_counts = false)
      : e_(w, t.from, t.count, t.entry), signed_counts_(signed_counts) {}
  // The next sample's value; none once the entries run out.
  R<std::optional<std::uint32_t>> next() {
    while (left_ == 0) {
      if (e_.left() == 0) return std::optional<std::uint32_t>();
      QV_TRY(p, e_.next());
      left_ = be32(*p);
      if (signed_counts_ && left_ > 0x7FFFFFFFu) left_ = 0;
      value_ = be32(*p + 4);
    }
    --left_;
    return std::optional<std::uint32_t>(value_);
  }

 private:
  Entries e_;
  bool signed_counts_;
  std::uint64_t left_ = 0;
  std::uint32_t value_ = 0;
};

// The sample tables of a plain track (stbl), none of them when it has none,
// and how many sample descriptions its stsd holds: none without an stsd,
// whose track names no codec at all.
struct SampleTables {
  std::optional<Box> stts, ctts, stsz, stz2, stsc, stco, co64, stss;
  std::optional<std::uint32_t> descriptions;
};

// The entry count of a full box that lists entries.
R<std::uint32_t> entry_count(Walker& w, const Box& b) {
  std::array<std::uint8_t, 8> p{};
  QV_TRY(version, full_box(w, b, 255, p.size(), p.data(), 8, 8));
  return be32(&p[4]);
}

// The entry count of a table whose entries FFmpeg reads on past its box's
// end where its count says so (stss, ctts): the file fails to open where
// they run past the end of the file.
R<std::uint32_t> in_file(Walker& w, const Box& b, std::uint64_t entry) {
  QV_TRY(count, entry_count(w, b));
  const std::uint64_t left = w.size() - (b.begin + 8);
  if (std::uint64_t{*count} * entry > left)
    return err(quorvel::format("{} box lists {} entries of {} bytes, more than the {} bytes left in the file after its "
                               "header",
                               type_text(b.type), *count, entry, left));
  return *count;
}

// How many sample descriptions an stsd holds. FFmpeg refuses a count of 0,
// past 1024 or past what the box holds at 8 bytes each, and a description
// smaller than its 8-byte header or running past the end of the file (it
// reads them one after another by their sizes, past the box's end if they
// say so).
R<std::uint32_t> sample_descriptions(Walker& w, const Box& stsd) {
  QV_TRY(count, entry_count(w, stsd));
  if (*count == 0) return err(std::string("stsd box lists no sample description"));
  if (*count > 1024)
    return err(quorvel::format("stsd box lists {} sample descriptions, more than the 1024 a decoder reads", *count));
  if (*count > stsd.payload() / 8)
    return err(quorvel::format("stsd box lists {} sample descriptions of at least 8 bytes, more than its {} bytes hold",
                               *count, stsd.payload()));
  std::uint64_t at = stsd.begin + 8;
  for (std::uint32_t k = 1; k <= *count; ++k) {
    const std::uint64_t left = w.size() - std::min(at, w.size());
    if (left < 8)
      return err(quorvel::format("stsd sample description {} at offset {} is cut off by the end of the file", k, at));
    std::array<std::uint8_t, 4> h{};
    QV_TRY(r, w.read(at, h.size(), h.data()));
    const std::uint64_t size = be32(h.data());
    if (size < 8)
      return err(quorvel::format("stsd sample description {} at offset {} has size {}, smaller than its 8-byte header",
                                 k, at, size));
    if (size > left)
      return err(quorvel::format("stsd sample description {} at offset {} has size {}, but only {} bytes are left in "
                                 "the file",
                                 k, at, size, left));
    at += size;
  }
  return *count;
}

// The four-character codes FFmpeg's mp4 demuxer maps to a video codec: its
// QuickTime video tags, then its AVI (BITMAPINFOHEADER) tags, compared once
// exactly and once with a-z taken as A-Z. This mirrors the union of
// ff_codec_movvideo_tags and ff_codec_bmp_tags of libavformat 59 to 62
// (FFmpeg 5.1 to 8.0, as LeRobot's decoders bundle them), upper-cased and
// sorted by byte; a code only a newer FFmpeg knows is read as known.
constexpr char kVideoCodecTags[][5] = {
    "\001\000\000\000", "\001\000\000\020", "\002\000\000\000", "\002\000\000\020", "\003\000\000\000",
    "\004\000\000\000", "\004\000\000\020", "012V", "24BG", "2VU1", "2VUY", "3IV2", "3IVD", "4XMV", "601N", "601P",
    "8BPS", "A12V", "AAS4", "AASC", "ABGR", "ACDV", "AFLC", "AGM0", "AGM1", "AGM2", "AGM3", "AGM4", "AGM5", "AGM6",
    "AGM7", "AI12", "AI13", "AI15", "AI16", "AI1P", "AI1Q", "AI52", "AI53", "AI55", "AI56", "AI5P", "AI5Q", "AIVX",
    "AMVF", "AP41", "AP4H", "AP4X", "APCH", "APCN", "APCO", "APCS", "APRH", "APRN", "APV1", "ARBC", "ASV1", "ASV2",
    "AUR2", "AURA", "AUV2", "AV01", "AV1X", "AV32", "AVC1", "AVC2", "AVC3", "AVC4", "AVD1", "AVDH", "AVDJ", "AVDN",
    "AVDV", "AVI1", "AVI2", "AVIN", "AVJ2", "AVLG", "AVMP", "AVRN", "AVRP", "AVS2", "AVS3", "AVUI", "AVUP", "AYUV",
    "AZPR", "B16G", "B48R", "B565", "B64A", "BGGR", "BGRA", "BLZ0", "BT20", "BW10", "BXBG", "BXRG", "BXY2", "BXYV",
    "C210", "CAVS", "CDV5", "CDVC", "CDVH", "CFHD", "CHQX", "CJPG", "CLJR", "CLLC", "COL0", "COL1", "CRAM", "CSCD",
    "CUVC", "CVID", "CYUV", "DAVC", "DCOD", "DIGI", "DIV1", "DIV2", "DIV3", "DIV4", "DIV5", "DIV6", "DIVX", "DM4V",
    "DMB1", "DMK2", "DPX ", "DRAC", "DREX", "DTNT", "DTPA", "DUCK", "DV25", "DV50", "DV5N", "DV5P", "DVA1", "DVAV",
    "DVC ", "DVCP", "DVCS", "DVH1", "DVH2", "DVH3", "DVH4", "DVH5", "DVH6", "DVHD", "DVHE", "DVHP", "DVHQ", "DVIS",
    "DVL ", "DVLP", "DVOO", "DVPP", "DVR ", "DVSD", "DVSL", "DVX3", "DX50", "DXD3", "DXDI", "DXGM", "DYM4", "E130",
    "EM2V", "EM4A", "EPHV", "EVC1", "EXR ", "FFDS", "FFV1", "FFVH", "FICV", "FLIC", "FLV1", "FLV4", "FMP4", "FMVC",
    "FPS1", "FRWU", "FSV1", "FVFW", "G264", "G2M2", "G2M3", "G2M4", "G2M5", "GAVC", "GEOV", "GEOX", "GIF ", "GLV4",
    "GMP4", "GREY", "GTM4", "GXVE", "H261", "H263", "H264", "HAP1", "HAP5", "HAPA", "HAPM", "HAPY", "HDV1", "HDV2",
    "HDV3", "HDV4", "HDV5", "HDV6", "HDV7", "HDV8", "HDV9", "HDVA", "HDX4", "HDYC", "HEV1", "HFYU", "HVC1", "HYMT",
    "I09B", "I09L", "I0AB", "I0AL", "I0CB", "I0CL", "I0FB", "I0FL", "I263", "I29B", "I29L", "I2AB", "I2AL", "I2CB",
    "I2CL", "I40A", "I410", "I411", "I420", "I422", "I42A", "I440", "I444", "I49B", "I49L", "I4AB", "I4AL", "I4CB",
    "I4CL", "I4FB", "I4FL", "ICOD", "IJLV", "IJPG", "IMM4", "IMM5", "INMC", "IPJ2", "ISCC", "IV31", "IV32", "IV41",
    "IV50", "IYUV", "J420", "J422", "J440", "J444", "JPEG", "JPGL", "JR24", "KGV1", "KMVC", "L263", "L555", "L565",
    "LAGS", "LEAD", "LJ2C", "LJ2K", "LJPG", "LM20", "LMP2", "LOCO", "LSCR", "LSVM", "LVC1", "M0G0", "M0R0", "M0RA",
    "M0RG", "M0Y0", "M0Y2", "M0Y4", "M101", "M102", "M1V ", "M1V1", "M263", "M2RA", "M2RG", "M2V1", "M4CC", "M4RA",
    "M4RG", "M4S2", "M4T3", "M701", "M702", "M703", "M704", "M705", "M8G0", "M8RA", "M8RG", "M8Y0", "M8Y2", "M8Y4",
    "M8YA", "MAGY", "MJ2C", "MJLS", "MJP2", "MJPA", "MJPB", "MJPG", "MMES", "MMJP", "MNG ", "MNM4", "MP1V", "MP2V",
    "MP41", "MP42", "MP43", "MP4S", "MP4V", "MPEG", "MPG1", "MPG2", "MPG3", "MPG4", "MPGV", "MPNG", "MRLE", "MSA1",
    "MSC2", "MSCC", "MSS1", "MSS2", "MSVC", "MSZH", "MTS2", "MTSJ", "MV30", "MVDV", "MVHA", "MVJP", "MVXM", "MWSC",
    "MX3N", "MX3P", "MX4N", "MX4P", "MX5N", "MX5P", "NCLC", "NLC1", "NO16", "NV12", "NV21", "P422", "PDVC", "PIM1",
    "PIM2", "PLV1", "PM4V", "PNG ", "PNG1", "PVEZ", "PXLT", "Q1.0", "Q1.1", "Q264", "QDRW", "QIVG", "QKBK", "QMP4",
    "QPEG", "R10G", "R10K", "R210", "R411", "R420", "RASC", "RAW ", "RGB2", "RGBA", "RLE ", "RLE1", "RMP4", "RPZA",
    "RSCC", "RT21", "RTV1", "RV15", "RV16", "RV24", "RV32", "RV40", "RV60", "RV64", "S263", "SCPR", "SEDG", "SGI ",
    "SHQ0", "SHQ1", "SHQ2", "SHQ3", "SHQ4", "SHQ5", "SHQ7", "SHQ9", "SHR0", "SHR1", "SHR2", "SHR3", "SHR4", "SHR5",
    "SHR6", "SHR7", "SIPP", "SL25", "SLDV", "SLIF", "SLMJ", "SM4V", "SMC ", "SMP4", "SMV2", "SN40", "SNOW", "SP54",
    "SPV1", "SRGC", "SUDS", "SVQ1", "SVQ3", "SVQI", "T263", "TDSC", "TGA ", "THEO", "TIFF", "TM20", "TR20", "TSC2",
    "TSCC", "TSHD", "U263", "UCOD", "ULDX", "ULH0", "ULH2", "ULH4", "ULRA", "ULRG", "ULTI", "ULY0", "ULY2", "ULY4",
    "UMH2", "UMH4", "UMP4", "UMRA", "UMRG", "UMSV", "UMY2", "UMY4", "UQRA", "UQRG", "UQY0", "UQY2", "UYNV", "UYNY",
    "UYV1", "UYVY", "V210", "V264", "V308", "V408", "V410", "V422", "VBLE", "VC-1", "VCR1", "VCR2", "VDTZ", "VIDM",
    "VIXL", "VMNC", "VMX1", "VP08", "VP09", "VP30", "VP31", "VP40", "VP50", "VP60", "VP61", "VP62", "VP6A", "VP6F",
    "VP70", "VP71", "VP80", "VP90", "VQC1", "VQC2", "VSM4", "VSPX", "VSSH", "VVC1", "VVI1", "VX1K", "VYUY", "WAWV",
    "WCMV", "WHAM", "WMV1", "WMV2", "WMV3", "WMVA", "WMVP", "WNV1", "WRAW", "WRLE", "WV1F", "WVC1", "WVP2", "X263",
    "X264", "XALG", "XD51", "XD54", "XD55", "XD59", "XD5A", "XD5B", "XD5C", "XD5D", "XD5E", "XD5F", "XDH2", "XDHD",
    "XDV1", "XDV2", "XDV3", "XDV4", "XDV5", "XDV6", "XDV7", "XDV8", "XDV9", "XDVA", "XDVB", "XDVC", "XDVD", "XDVE",
    "XDVF", "XMPG", "XTOR", "XVID", "XVIX", "XXAN", "Y210", "Y216", "Y408", "Y410", "Y411", "Y416", "Y41B", "Y41P",
    "Y422", "Y42B", "Y8  ", "Y800", "YLC0", "YUNV", "YUV2", "YUV4", "YUV8", "YUV9", "YUVA", "YUVS", "YUY2", "YUYV",
    "YV12", "YV16", "YV24", "YVU9", "YVYU", "ZECO", "ZJPG", "ZLIB", "ZMBV", "ZMP4", "ZYGO",
};

std::array<char, 4> upper4(const std::uint8_t* p) {
  std::array<char, 4> t{};
  for (std::size_t i = 0; i < 4; ++i)
    t[i] = static_cast<char>(p[i] >= 'a' && p[i] <= 'z' ? p[i] - 'a' + 'A' : p[i]);
  return t;
}

// Whether FFmpeg gives a video track whose sample description has this
// code a codec. It looks a video track's code up only when it is not 0 and
// not 'mp4s' (an old ASF tag it passes over).
bool video_tag_known(const std::uint8_t* code) {
  if (be32(code) == 0 || std::memcmp(code, "mp4s", 4) == 0) return false;
  const std::array<char, 4> t = upper4(code);
  const auto less = [](const char* a, const std::array<char, 4>& b) {
    return std::memcmp(a, b.data(), 4) < 0;
  };
  const auto* end = std::end(kVideoCodecTags);
  const auto* it = std::lower_bound(std::begin(kVideoCodecTags), end, t, less);
  return it != end && std::memcmp(*it, t.data(), 4) == 0;
}

// A visual sample description's box header and 78 bytes, after which its
// child boxes start.
constexpr std::uint64_t kVisualHeader = 86;

// Whether a sample description's child boxes may give the track a codec
// its code does not: FFmpeg sets it from an esds (the MPEG-4 object type)
// and from an hvcC in a 'dvh1' description, reading the children after the
// 78-byte visual sample description (and those of a 'wave' among them).
// Where the children cannot be walked, none is taken to name one.
R<bool> children_name_codec(Walker& w, std::uint64_t entry, std::uint64_t size, bool dolby) {
  if (size <= kVisualHeader + 8) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> open{{entry + kVisualHeader, entry + size}};
  for (std::size_t k = 0; k < open.size(); ++k) {
    for (std::uint64_t pos = open[k].first; pos < open[k].second;) {
      auto b = w.box_at(pos, open[k].second);
      if (!b.ok()) break;
      pos = b->end;
      if (b->is("esds") || (dolby && b->is("hvcC"))) return true;
      if (k == 0 && b->is("wave")) open.emplace_back(b->begin, b->end);
    }
  }
  return false;
}

// FFmpeg gives a video track the codec its first sample description names
// (a later one of another code it skips, but for a few codes), and a track
// whose descriptions name none gets no codec: it opens the file but finds
// nothing to decode the samples with. Refused where no description (read as
// sample_descriptions does) names one, through its code or its children;
// stsd has been checked by sample_descriptions. Returns the first
// description's code.
R<std::array<std::uint8_t, 4>> names_codec(Walker& w, const Box& stsd, std::uint32_t count) {
  std::uint64_t at = stsd.begin + 8;
  std::array<std::uint8_t, 4> first{};
  for (std::uint32_t k = 1; k <= count; ++k) {
    std::array<std::uint8_t, 8> h{};
    QV_TRY(r, w.read(at, h.size(), h.data()));
    const std::uint64_t size = be32(h.data());
    if (k == 1) std::memcpy(first.data(), &h[4], 4);
    if (video_tag_known(&h[4])) return first;
    QV_TRY(named, children_name_codec(w, at, size, std::memcmp(&h[4], "dvh1", 4) == 0));
    if (*named) return first;
    at += size;
  }
  std::array<char, 4> code{};
  std::memcpy(code.data(), first.data(), code.size());
  if (count == 1)
    return err(quorvel::format("the video track's sample description '{}' names no video codec a decoder knows",
                               type_text(code)));
  return err(quorvel::format("none of the video track's {} sample descriptions names a video codec a decoder knows "
                             "(the first is '{}')",
                             count, type_text(code)));
}

// An avcC's record as FFmpeg's H.264 decoder reads it before any frame:
// version 1 in at least 7 bytes, then its sequence and picture parameter
// sets, each a 16-bit length and that many bytes, all inside the box
// (their contents it parses as it decodes). Any other record leaves it
// without the NAL unit length to read the samples with.
Text avc_configuration(Walker& w, std::uint64_t from, std::uint64_t size) {
  const auto refuse = [&](std::string_view what) -> Text {
    return err(quorvel::format("the avcC box at offset {} {}, so a decoder cannot read the H.264 samples with it",
                               from - 8, what));
  };
  std::array<std::uint8_t, 6> head{};
  if (size >= head.size()) {
    QV_TRY(r, w.read(from, head.size(), head.data()));
  }
  if (size < 7 || head[0] != 1)
    return refuse(quorvel::format("holds {} bytes{}, not a configuration of version 1", size,
                                  size >= head.size() ? quorvel::format(" of version {}", head[0]) : std::string()));
  std::uint64_t at = head.size();
  for (const char* sets : {"sequence", "picture"}) {
    std::uint32_t count = head[5] & 0x1Fu;
    if (sets[0] == 'p') {
      std::array<std::uint8_t, 1> n{};  // FFmpeg reads a missing count as 0
      if (at < size) {
        QV_TRY(r, w.read(from + at, n.size(), n.data()));
      }
      count = n[0];
      ++at;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      std::array<std::uint8_t, 2> len{};
      if (size - std::min(at, size) >= 2) {
        QV_TRY(r, w.read(from + at, len.size(), len.data()));
      }
      const std::uint64_t next = at + 2 + be16(len.data());
      if (next > size)
        return refuse(quorvel::format("lists {} {} parameter sets, but set {} runs past its {} bytes", count, sets,
                                      k + 1, size));
      at = next;
    }
  }
  return {};
}

// The decoder configuration an H.264, HEVC or MPEG-4 part 2 track cannot be
// read without: H.264 and HEVC samples give their NAL units' lengths in the
// size the avcC or hvcC names, and MPEG-4 puts its stream header in the
// esds. Without it FFmpeg refuses an H.264 or HEVC file and decodes no
// MPEG-4 frame. (AV1 decodes without its av1C: the sequence header comes
// with the samples.) The description is the first, whose code FFmpeg takes.
Text holds_decoder_config(Walker& w, const Box& stsd, const std::array<std::uint8_t, 4>& code) {
  const auto is = [&](const char* c) { return std::memcmp(code.data(), c, 4) == 0; };
  const char* need = is("avc1") || is("avc3")   ? "avcC"
                     : is("hvc1") || is("hev1") ? "hvcC"
                     : is("mp4v")               ? "esds"
                                                : nullptr;
  if (!need) return {};
  const std::uint64_t entry = stsd.begin + 8;
  std::array<std::uint8_t, 4> h{};
  QV_TRY(r, w.read(entry, h.size(), h.data()));
  const std::uint64_t end = entry + be32(h.data());
  // The child boxes as FFmpeg walks them: a size of 0 or past the
  // description's end runs to that end; it keeps the last box of the type.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> config;  // offset, size
  std::uint64_t boxes = 0;
  for (std::uint64_t pos = entry + kVisualHeader; pos < end && end - pos >= 8;) {
    if (++boxes > kMaxBoxes)
      return err(quorvel::format("the video track's sample description holds more than {} boxes", kMaxBoxes));
    std::array<std::uint8_t, 8> b{};
    QV_TRY(r2, w.read(pos, b.size(), b.data()));
    std::uint64_t size = be32(b.data());
    if (size == 0 || size > end - pos) size = end - pos;
    if (size < 8) break;
    if (std::memcmp(&b[4], need, 4) == 0) config = {pos, size};
    pos += size;
  }
  std::array<char, 4> name{};
  std::memcpy(name.data(), code.data(), name.size());
  if (!config)
    return err(quorvel::format("the video track's '{}' sample description holds no {} box, without which a decoder "
                               "cannot read its samples",
                               type_text(name), need));
  if (!is("avc1") && !is("avc3")) return {};
  return avc_configuration(w, config->first + 8, config->second - 8);
}

// FFmpeg reads every table of the track as it opens the file, whether or not
// the track lists samples (an empty moov's tables too): it refuses stsc
// entries past the box's end, and reads stts entries past it from the bytes
// after it, whose durations then set the stream's average frame rate. Of a
// table that comes twice it keeps the stsc and chunk offsets (stco or co64)
// read first and the rest read last, passing over a stsc, chunk offsets or
// ctts that list no entries; it refuses a second stsd, and a second stts or
// ctts that lists entries after one that did.
R<SampleTables> sample_tables(Walker& w, const Box& mdia) {
  SampleTables t;
  QV_TRY(minf, w.find(mdia.begin, mdia.end, "minf"));
  if (!*minf) return t;
  QV_TRY(stbl, w.find((*minf)->begin, (*minf)->end, "stbl"));
  if (!*stbl) return t;
  bool stts_listed = false, ctts_listed = false, stsc_listed = false, chunks_listed = false;
  for (std::uint64_t pos = (*stbl)->begin; pos < (*stbl)->end;) {
    QV_TRY(b, w.box_at(pos, (*stbl)->end));
    pos = b->end;
    const auto again = [&](bool twice) -> Text {
      if (!twice) return {};
      return err(quorvel::format("stbl holds a second {} box{}, at offset {}", type_text(b->type),
                                 b->is("stsd") ? "" : " listing entries", b->at));
    };
    if (b->is("stsd")) {
      QV_TRY(n, sample_descriptions(w, *b));
      QV_TRY(twice, again(t.descriptions.has_value()));
      t.descriptions = *n;
    } else if (b->is("stts") || b->is("ctts")) {
      const bool stts = b->is("stts");
      std::uint64_t n = 0;
      if (stts) {
        QV_TRY(fits, table(w, *b, 255, 8, 8));
        n = fits->count;
      } else {
        QV_TRY(fits, in_file(w, *b, 8));
        n = *fits;
      }
      bool& listed = stts ? stts_listed : ctts_listed;
      QV_TRY(twice, again(listed && n > 0));
      listed = listed || n > 0;
      if (stts || n > 0) (stts ? t.stts : t.ctts) = *b;
    } else if (b->is("stsc")) {
      QV_TRY(fits, table(w, *b, 255, 12, 12));
      if (!stsc_listed) t.stsc = *b;
      stsc_listed = stsc_listed || fits->count > 0;
    } else if (b->is("stco") || b->is("co64")) {
      QV_TRY(n, entry_count(w, *b));
      if (!chunks_listed && *n > 0) {
        // FFmpeg reads the first offsets it is given on past the box's end,
        // into memory it allocates for them as 64-bit values.
        QV_TRY(fits, in_file(w, *b, b->is("stco") ? 4 : 8));
        if (*n > kMaxAllocation / 8)
          return err(quorvel::format("{} box lists {} chunk offsets, more than a decoder allocates room for",
                                     type_text(b->type), *n));
      }
      if (!chunks_listed) {
        t.stco.reset();
        t.co64.reset();
        (b->is("stco") ? t.stco : t.co64) = *b;
      }
      chunks_listed = chunks_listed || *n > 0;
    } else if (b->is("stsz") || b->is("stz2")) {
      t.stsz.reset();
      t.stz2.reset();
      (b->is("stsz") ? t.stsz : t.stz2) = *b;
    } else if (b->is("stss")) {
      QV_TRY(fits, in_file(w, *b, 4));
      t.stss = *b;
    }
  }
  return t;
}

// The stsc entries of a track that lists samples, as FFmpeg takes them. It
// reads a sample only through the sample description its entry names, and
// drops the samples of an entry naming one past those stsd holds. An entry
// that names description 0 or gives its chunks no samples it mends: the last
// one to 1, any other by taking the next entry's place and counts, which
// moves the samples of the chunks between. It refuses a last entry starting
// past the chunks the track lists (the first entry must start at chunk 1,
// which the sample walk checks).
Text stsc_entries(Walker& w, const Table& stsc, std::uint64_t chunks, std::optional<std::uint32_t> descriptions) {
  Entries entries(w, stsc.from, stsc.count, stsc.entry);
  for (std::uint64_t k = 1; entries.left() > 0; ++k) {
    QV_TRY(e, entries.next());
    const std::uint32_t first = be32(*e), per_chunk = be32(*e + 4), description = be32(*e + 8);
    if (descriptions && description > *descriptions)
      return err(quorvel::format("stsc entry {} names sample description {}, but stsd holds {}", k, description,
                                 *descriptions));
    if (entries.left() == 0) {
      if (k > 1 && first > chunks)
        return err(quorvel::format("stsc entry {} starts at chunk {}, past the {} chunks the track lists", k, first,
                                   chunks));
      break;
    }
    if (description == 0) return err(quorvel::format("stsc entry {} of {} names sample description 0", k, stsc.count));
    if (per_chunk == 0 || per_chunk > 0x7FFFFFFFu)
      return err(quorvel::format("stsc entry {} of {} gives its chunks no samples", k, stsc.count));
  }
  return {};
}

// FFmpeg's mp4 demuxer sets a video stream's frame rate to timescale over
// the first stts duration only where stts has one entry, or two whose
// second covers one sample (a last frame of its own length); any other
// table, however even its first entries, leaves the rate to be estimated
// from the first frames' decode times.
R<std::optional<std::uint32_t>> header_rate_duration(Walker& w, const Table& stts) {
  if (stts.count == 0 || stts.count > 2) return std::optional<std::uint32_t>();
  Entries entries(w, stts.from, stts.count, stts.entry);
  QV_TRY(first, entries.next());
  const std::uint32_t duration = be32(*first + 4);
  if (stts.count == 2) {
    QV_TRY(second, entries.next());
    if (be32(*second) != 1) return std::optional<std::uint32_t>();
  }
  return std::optional<std::uint32_t>(duration);
}

// The samples the moov lists (stsz sizes, stts durations, ctts offsets,
// stsc and stco/co64 places), decoded from dts 0 on.
Text table_samples(Walker& w, const SampleTables& t, Samples& s, std::int64_t& dts) {
  if (!t.stsz) {
    if (t.stz2) return err(std::string("the video track lists its sample sizes in an stz2 box, which is not read"));
    return {};
  }
  // version and flags, sample_size, sample_count, then a size per sample
  // when sample_size is 0
  std::array<std::uint8_t, 12> p{};
  QV_TRY(v, full_box(w, *t.stsz, 0, p.size(), p.data(), 12, 12));
  const std::uint32_t fixed_size = be32(&p[4]);
  const std::uint64_t count = be32(&p[8]);
  if (count == 0) return {};
  if (fixed_size == 0 && count * 4 > t.stsz->payload() - 12)
    return err(quorvel::format("stsz box lists {} sample sizes, more than the {} bytes after its header hold", count,
                               t.stsz->payload() - 12));
  QV_TRY(room, s.reserve(count));
  for (auto [name, b] : {std::pair{"stts", &t.stts}, {"stsc", &t.stsc}})
    if (!*b) return err(quorvel::format("the video track lists {} samples but has no {} box", count, name));
  if (!t.stco && !t.co64) return err(quorvel::format("the video track lists {} samples but has no stco box", count));
  QV_TRY(stts, table(w, *t.stts, 0, 8, 8));
  QV_TRY(rate, header_rate_duration(w, *stts));
  s.header_rate_duration = *rate;
  QV_TRY(stsc, table(w, *t.stsc, 0, 12, 12));
  QV_TRY(chunks, t.stco ? table(w, *t.stco, 0, 4, 4) : table(w, *t.co64, 0, 8, 8));
  QV_TRY(placed, stsc_entries(w, *stsc, chunks->count, t.descriptions));
  std::optional<Runs> offsets;
  if (t.ctts) {
    QV_TRY(ctts, table(w, *t.ctts, 1, 8, 8));
    offsets.emplace(w, *ctts, true);
  }
  if (chunks->count > kMaxSamples)
    return err(quorvel::format("the video track lists more than {} chunks", kMaxSamples));
  // Sync samples by number (from 1), ascending; without an stss every
  // sample is one, and an empty stss names none (as FFmpeg indexes them).
  std::optional<Entries> syncs;
  if (t.stss) {
    QV_TRY(stss, table(w, *t.stss, 0, 4, 4));
    syncs.emplace(w, stss->from, stss->count, 4);
  }
  std::optional<std::uint64_t> next_sync;
  const auto advance_sync = [&]() -> Text {
    next_sync.reset();
    if (!syncs || syncs->left() == 0) return {};
    QV_TRY(e, syncs->next());
    next_sync = be32(*e);
    return {};
  };
  QV_TRY(first_sync, advance_sync());
  Runs durations(w, *stts);
  Entries sizes(w, t.stsz->begin + 12, fixed_size == 0 ? count : 0, 4);
  Entries chunk_offsets(w, chunks->from, chunks->count, chunks->entry);
  Entries places(w, stsc->from, stsc->count, 12);
  // The samples per chunk in force, and the next stsc entry: its first
  // chunk (counted from 1) and samples per chunk.
  std::uint64_t per_chunk = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
  const auto next_place = [&]() -> Text {
    pending.reset();
    if (places.left() == 0) return {};
    QV_TRY(e, places.next());
    std::uint64_t n = be32(*e + 4);
    // FFmpeg reads the count as a signed 32-bit number and mends the last
    // entry's below 1: a 0 after other entries drops the entry, any other
    // becomes 1.
    if (places.left() == 0 && (n == 0 || n > 0x7FFFFFFFu)) {
      if (n == 0 && stsc->count > 1) return {};
      n = 1;
    }
    pending.emplace(be32(*e), n);
    return {};
  };
  QV_TRY(first, next_place());
  if (pending && pending->first != 1)
    return err(quorvel::format("stsc starts at chunk {}, not 1", pending->first));
  std::uint64_t sample = 0;
  for (std::uint64_t chunk = 1; chunk <= chunks->count && !s.overfull; ++chunk) {
    QV_TRY(c, chunk_offsets.next());
    std::uint64_t at = chunks->entry == 4 ? be32(*c) : be64(*c);
    while (pending && pending->first == chunk) {
      per_chunk = pending->second;
      QV_TRY(more, next_place());
      if (pending && pending->first <= chunk)
        return err(quorvel::format("stsc entries do not ascend: chunk {} follows chunk {}", pending->first, chunk));
    }
    for (std::uint64_t i = 0; i < per_chunk; ++i, ++sample) {
      if (sample == count) {
        s.overfull = true;
        break;
      }
      std::uint32_t size = fixed_size;
      if (fixed_size == 0) {
        QV_TRY(e, sizes.next());
        size = be32(*e);
      }
      QV_TRY(d, durations.next());
      if (!*d) return err(quorvel::format("stts gives durations to {} of the {} samples", sample, count));
      std::int32_t offset = 0;
      if (offsets) {
        QV_TRY(o, offsets->next());
        if (!*o) return err(quorvel::format("ctts gives offsets to {} of the {} samples", sample, count));
        // Read as signed, as FFmpeg reads both versions.
        offset = static_cast<std::int32_t>(**o);
      }
      const bool sync = !syncs || next_sync == sample + 1;
      if (syncs && sync) {
        QV_TRY(more_syncs, advance_sync());
      }
      s.add(dts, offset, **d, at, size, sync);
      dts += **d;
      at = sat_add(at, size);
    }
  }
  if (sample < count)
    return err(quorvel::format("stsc and stco place {} of the {} samples stsz lists", sample, count));
  return {};
}

// ---- the edit list ----------------------------------------------------------

// What a track's edit list says of its presentation, in media ticks: the
// leading empty edits' duration, and the one media edit's start and end
// (a plain file's media edit of duration 0 ends where it starts: FFmpeg
// presents only the samples inside an edit, and none inside that one). No
// media edit without an edit list.
struct Edit {
  std::int64_t empty = 0;
  std::optional<std::int64_t> media_time;
  std::optional<std::int64_t> media_end;
};

// ticks of one timescale in another, rounded to nearest as FFmpeg rescales;
// none past kMaxTicks.
std::optional<std::int64_t> rescale(std::uint64_t ticks, std::uint32_t from, std::uint32_t to) {
  const unsigned __int128 r = (static_cast<unsigned __int128>(ticks) * to + from / 2) / from;
  if (r >= static_cast<unsigned __int128>(kMaxTicks)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// FFmpeg stops reading a file whose boxes nest deeper than this below the
// file (moov, trak, then edts in edts: 8 of them at most).
constexpr std::size_t kMaxEdtsNesting = 8;

// An elst's entries: as many as its size holds where its count says
// otherwise, as FFmpeg reads them.
R<Table> edits(Walker& w, const Box& elst) {
  std::array<std::uint8_t, 8> p{};
  QV_TRY(version, full_box(w, elst, 1, p.size(), p.data(), 8, 8));
  Table t{*version, be32(&p[4]), elst.begin + 8, *version == 1 ? 20u : 12u};
  const std::uint64_t room = elst.payload() - 8;
  if (t.count * t.entry != room) t.count = room / t.entry;
  return t;
}

// The track's edit list is the elst FFmpeg reads last of those listing
// edits: it reads every elst in the trak and in its edts boxes, edts nested
// in edts too, in the order of the file.
R<Edit> edit_list(Walker& w, const Box& trak, std::uint32_t movie_timescale, std::uint32_t media_timescale) {
  Edit e;
  std::optional<Table> last;
  // Where the walk is in the trak and in each edts it is inside.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> open{{trak.begin, trak.end}};
  while (!open.empty()) {
    auto& [pos, end] = open.back();
    if (pos >= end) {
      open.pop_back();
      continue;
    }
    QV_TRY(b, w.box_at(pos, end));
    pos = b->end;
    if (b->is("elst")) {
      QV_TRY(t, edits(w, *b));
      if (t->count > 0) last = *t;
    } else if (b->is("edts")) {
      if (open.size() > kMaxEdtsNesting)
        return err(quorvel::format("edts boxes nest {} deep at offset {}, past the {} levels a decoder reads",
                                   open.size(), b->at, kMaxEdtsNesting));
      open.emplace_back(b->begin, b->end);
    }
  }
  if (!last) return e;
  const Table& t = *last;
  if (movie_timescale == 0)
    return err(std::string("the video track has an edit list, but no mvhd box comes before the track"));
  Entries entries(w, t.from, t.count, t.entry);
  while (entries.left() > 0) {
    QV_TRY(p, entries.next());
    const bool v1 = t.version == 1;
    const std::uint64_t duration = v1 ? be64(*p) : be32(*p);
    const std::int64_t time = v1 ? static_cast<std::int64_t>(be64(*p + 8)) : static_cast<std::int32_t>(be32(*p + 4));
    const std::uint32_t rate = be32(*p + (v1 ? 16 : 8));
    const auto in_media = rescale(duration, movie_timescale, media_timescale);
    if (!in_media) return err(quorvel::format("elst edit duration {} is out of range", duration));
    if (time == -1) {
      // Empty edits after the media edit present nothing more.
      if (!e.media_time) e.empty += *in_media;
      if (e.empty >= kMaxTicks) return err(std::string("elst empty edits are out of range"));
      continue;
    }
    if (time < 0 || time >= kMaxTicks) return err(quorvel::format("elst media time {} is out of range", time));
    if (e.media_time) return err(std::string("the video track's edit list has more than one media edit"));
    if (rate != 0x00010000u)
      return err(quorvel::format("the video track's edit list plays at rate {}", static_cast<double>(rate) / 65536.0));
    e.media_time = time;
    e.media_end = time + *in_media;
  }
  if (!e.media_time) return err(std::string("the video track's edit list has no media edit"));
  return e;
}

// ---- movie fragments --------------------------------------------------------

// A trun's layout: version and flags, sample_count, then data_offset and
// first_sample_flags, then per sample: duration, size, flags, composition
// time offset, each when its flag is set. Its entries fit in its payload.
struct Run {
  std::uint32_t flags = 0;
  std::uint64_t count = 0;
  std::int32_t data_offset = 0;  // from the traf's base, when flags hold 0x1
  std::optional<std::uint32_t> first_sample_flags;  // when flags hold 0x4
  std::uint64_t fixed = 0;       // bytes before the entries
  std::uint64_t entry = 0;       // bytes per entry
};

R<Run> run_layout(Walker& w, const Box& trun) {
  std::array<std::uint8_t, 16> p{};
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
  if (r.flags & 0x4u) r.first_sample_flags = be32(&p[(r.flags & 0x1u) ? 12 : 8]);
  return r;
}

// What a tfhd says of a traf: its track, its flags, and base_data_offset,
// default_sample_duration and default_sample_size when it holds them.
struct TrackFragment {
  std::uint32_t track = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> base;
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> sample_size;
  std::optional<std::uint32_t> sample_flags;
};

// A traf FFmpeg can place: its track is not 0 and has a trex (FFmpeg
// ignores any other tfhd), and the video track's samples name a sample
// description stsd holds (FFmpeg drops the others).
R<TrackFragment> track_fragment(Walker& w, const Box& traf, const Track& track) {
  QV_TRY(tfhd, w.find(traf.begin, traf.end, "tfhd"));
  if (!*tfhd) return err(quorvel::format("traf box at offset {} has no tfhd box", traf.at));
  // version and flags, track_ID, then base_data_offset (64 bits),
  // sample_description_index, default_sample_duration,
  // default_sample_size and default_sample_flags, each when its flag is set.
  std::array<std::uint8_t, 32> p{};
  QV_TRY(version, full_box(w, **tfhd, 0, p.size(), p.data(), 8, 8));
  TrackFragment t;
  t.track = be32(&p[4]);
  t.flags = flags24(&p[0]);
  if (t.track == 0) return err(quorvel::format("tfhd box at offset {} names track 0", (*tfhd)->at));
  if (!std::binary_search(track.extended.begin(), track.extended.end(), t.track))
    return err(t.track == track.id ? quorvel::format("mvex holds no trex for the video track {}", t.track)
                                   : quorvel::format("mvex holds no trex for track {}, which the tfhd box at offset {} "
                                                     "names",
                                                     t.track, (*tfhd)->at));
  const std::size_t description_at = 8 + ((t.flags & 0x1u) ? 8 : 0);
  const std::size_t duration_at = 8 + ((t.flags & 0x1u) ? 8 : 0) + ((t.flags & 0x2u) ? 4 : 0);
  const std::size_t size_at = duration_at + ((t.flags & 0x8u) ? 4 : 0);
  const std::size_t flags_at = size_at + ((t.flags & 0x10u) ? 4 : 0);
  const std::size_t need = (t.flags & 0x20u) ? flags_at + 4
                           : (t.flags & 0x10u) ? size_at + 4
                           : (t.flags & 0x8u)  ? size_at
                           : (t.flags & 0x2u)  ? description_at + 4
                           : (t.flags & 0x1u)  ? 16
                                               : 8;
  if ((*tfhd)->payload() < need)
    return err(quorvel::format("tfhd box at offset {} holds {} bytes, fewer than the {} its flags need", (*tfhd)->at,
                               (*tfhd)->payload(), need));
  if (t.track == track.id && track.descriptions) {
    const std::uint32_t description = (t.flags & 0x2u) ? be32(&p[description_at]) : track.trex_description;
    if (description == 0 || description > *track.descriptions)
      return err((t.flags & 0x2u) ? quorvel::format("tfhd box at offset {} names sample description {}, but stsd "
                                                    "holds {}",
                                                    (*tfhd)->at, description, *track.descriptions)
                                  : quorvel::format("the trex of the video track {} names sample description {}, but "
                                                    "stsd holds {}",
                                                    t.track, description, *track.descriptions));
  }
  if (t.flags & 0x1u) t.base = be64(&p[8]);
  if (t.flags & 0x8u) t.duration = be32(&p[duration_at]);
  if (t.flags & 0x10u) t.sample_size = be32(&p[size_at]);
  if (t.flags & 0x20u) t.sample_flags = be32(&p[flags_at]);
  return t;
}

// The decode time of a traf's first sample (its tfdt), when it gives one.
R<std::optional<std::int64_t>> decode_time(Walker& w, const Box& traf) {
  QV_TRY(tfdt, w.find(traf.begin, traf.end, "tfdt"));
  if (!*tfdt) return std::optional<std::int64_t>();
  std::array<std::uint8_t, 12> p{};
  QV_TRY(version, full_box(w, **tfdt, 1, p.size(), p.data(), 8, 12));
  const std::uint64_t t = *version == 0 ? be32(&p[4]) : be64(&p[4]);
  if (t >= static_cast<std::uint64_t>(kMaxTicks))
    return err(quorvel::format("tfdt box at offset {} gives decode time {}, out of range", (*tfdt)->at, t));
  return std::optional<std::int64_t>(static_cast<std::int64_t>(t));
}

// The offset base + data_offset, saturating at both ends.
std::uint64_t offset_by(std::uint64_t base, std::int32_t by) {
  if (by >= 0) return sat_add(base, static_cast<std::uint64_t>(by));
  const std::uint64_t back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(by));
  return base >= back ? base - back : 0;
}

// A fragment's sample is a sync sample unless its flags say it is not one
// or that it depends on others, as FFmpeg reads them.
bool is_sync(std::uint32_t sample_flags) { return (sample_flags & 0x01010000u) == 0; }

// The video track's samples of a trun whose data starts at `start`, the
// durations and sizes it does not list taken from the defaults; returns
// where its data ends.
R<std::uint64_t> run_samples(Walker& w, const Box& trun, const Run& run, std::uint64_t start,
                             std::optional<std::uint32_t> duration, std::optional<std::uint32_t> size,
                             std::uint32_t default_flags, std::uint32_t track, Samples& s, std::int64_t& dts) {
  if (run.count == 0) return start;
  if (!(run.flags & 0x100u) && !duration)
    return err(quorvel::format("the samples of the trun box at offset {} have no duration: neither it, its tfhd nor "
                               "a trex box of track {} gives one",
                               trun.at, track));
  if (!(run.flags & 0x200u) && !size)
    return err(quorvel::format("the samples of the trun box at offset {} have no size: neither it, its tfhd nor a "
                               "trex box gives one",
                               trun.at));
  QV_TRY(room, s.reserve(run.count));
  // Each listed field is 4 bytes, in the order duration, size, flags, offset.
  const std::size_t size_at = (run.flags & 0x100u) ? 4 : 0;
  const std::size_t flags_at = 4 * static_cast<std::size_t>(std::popcount(run.flags & 0x300u));
  const std::size_t offset_at = 4 * static_cast<std::size_t>(std::popcount(run.flags & 0x700u));
  Entries entries(w, trun.begin + run.fixed, run.count, run.entry);
  std::uint64_t at = start;
  for (std::uint64_t i = 0; i < run.count; ++i) {
    const std::uint8_t* p = nullptr;
    if (run.entry != 0) {
      QV_TRY(e, entries.next());
      p = *e;
    }
    const std::uint32_t d = (run.flags & 0x100u) ? be32(p) : *duration;
    const std::uint32_t n = (run.flags & 0x200u) ? be32(p + size_at) : *size;
    const std::int32_t offset = (run.flags & 0x800u) ? static_cast<std::int32_t>(be32(p + offset_at)) : 0;
    std::uint32_t flags = i == 0 ? run.first_sample_flags.value_or(default_flags) : default_flags;
    if (run.flags & 0x400u) flags = be32(p + flags_at);
    s.add(dts, offset, d, at, n, is_sync(flags));
    dts += d;
    at = sat_add(at, n);
  }
  return at;
}

// Where another track's trun data that starts at `start` ends; `sizes`
// counts the sizes read so far for other tracks.
R<std::uint64_t> other_run_end(Walker& w, const Box& trun, const Run& run, std::uint64_t start, std::uint32_t size,
                               std::uint64_t& sizes) {
  if (!(run.flags & 0x200u)) return sat_add(start, sat_mul(run.count, size));
  if (run.count > kMaxSamples - sizes)
    return err(quorvel::format("the movie fragments list more than {} sample sizes of other tracks", kMaxSamples));
  sizes += run.count;
  const std::size_t size_at = (run.flags & 0x100u) ? 4 : 0;
  Entries entries(w, trun.begin + run.fixed, run.count, run.entry);
  std::uint64_t at = start;
  for (std::uint64_t i = 0; i < run.count; ++i) {
    QV_TRY(e, entries.next());
    at = sat_add(at, be32(*e + size_at));
  }
  return at;
}

// The video track's samples in a moof. They lie where ISO 14496-12 puts
// them: a trun's data_offset counts from its traf's base (tfhd's
// base_data_offset; the moof when tfhd says default-base-is-moof or for the
// first traf; else the end of the previous traf's data), and a trun without
// one follows the previous trun's data.
Text moof_samples(Walker& w, const Box& moof, const Track& track, Samples& s, std::int64_t& dts,
                  std::uint64_t& other_sizes) {
  // The end of the data so far, unknown after another track's samples
  // whose size nothing gives.
  std::optional<std::uint64_t> implicit = moof.at;
  bool tfhd_seen = false;
  for (std::uint64_t pos = moof.begin; pos < moof.end;) {
    QV_TRY(traf, w.box_at(pos, moof.end));
    pos = traf->end;
    if (!traf->is("traf")) continue;
    QV_TRY(tf, track_fragment(w, *traf, track));
    const bool ours = tf->track == track.id;
    const std::optional<std::uint64_t> base =
        tf->base ? tf->base : (tf->flags & 0x20000u) ? std::optional<std::uint64_t>(moof.at) : implicit;
    std::optional<std::uint32_t> size = tf->sample_size, duration = tf->duration;
    if (ours) {
      if (!size) size = track.trex_sample_size;
      if (!duration) duration = track.trex_sample_duration;
      QV_TRY(t, decode_time(w, *traf));
      if (*t) dts = **t;
    }
    std::optional<std::uint64_t> next = base;
    for (std::uint64_t at = traf->begin; at < traf->end;) {
      QV_TRY(trun, w.box_at(at, traf->end));
      at = trun->end;
      if (trun->is("tfhd")) tfhd_seen = true;
      if (!trun->is("trun")) continue;
      // FFmpeg takes a trun's track from the last tfhd it read in the moof,
      // and refuses the file where there is none yet.
      if (!tfhd_seen)
        return err(quorvel::format("trun box at offset {} comes before any tfhd box of its moof", trun->at));
      QV_TRY(run, run_layout(w, *trun));
      const std::optional<std::uint64_t> start =
          (run->flags & 0x1u) && base ? offset_by(*base, run->data_offset) : next;
      if (!ours) {
        if (!start || (!size && !(run->flags & 0x200u))) {
          next.reset();
          continue;
        }
        QV_TRY(end, other_run_end(w, *trun, *run, *start, size.value_or(0), other_sizes));
        next = *end;
        continue;
      }
      if (!start)
        return err(quorvel::format("the samples of the trun box at offset {} have no offset: another track's "
                                   "samples of no known size come before them",
                                   trun->at));
      QV_TRY(end, run_samples(w, *trun, *run, *start, duration, size, tf->sample_flags.value_or(track.trex_sample_flags),
                              track.id, s, dts));
      next = *end;
    }
    implicit = next;
  }
  return {};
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

// How a fragmented file ends: where its complete fragments end when the
// last one is cut off, and a cut moof that FFmpeg may refuse.
struct FragmentsEnd {
  std::optional<std::uint64_t> torn_at;
  std::optional<std::string> refused_cut;
};

// The video track's samples in the fragments from `from` to the end of the
// file. A fragment is complete once its samples all lie in the file and a
// whole box (its mdat) follows its moof; a moof the end of the file cuts off
// adds no samples.
R<FragmentsEnd> fragment_samples(Source& src, std::uint64_t from, const Track& track, Samples& s, std::int64_t& dts) {
  Walker w(src, kMaxFragmentBoxes);
  FragmentsEnd end;
  std::uint64_t other_sizes = 0;
  // The last moof, whether a whole box follows it, and the samples before it.
  std::optional<Box> last;
  bool followed = false;
  std::size_t before_last = 0;
  for (std::uint64_t pos = from; pos < w.size();) {
    QV_TRY(b, w.box_at(pos, w.size(), true, true));
    if (b->cut) {
      end.torn_at = last && !followed ? last->at : b->at;
      if (b->is("moof")) {
        QV_TRY(refused, refused_cut_moof(w, *b));
        end.refused_cut = std::move(*refused);
      }
      return end;
    }
    pos = b->end;
    followed = true;
    if (!b->is("moof")) continue;
    before_last = s.list.size();
    QV_TRY(r, moof_samples(w, *b, track, s, dts, other_sizes));
    last = *b;
    followed = false;
  }
  const bool missing = s.first_missing && *s.first_missing >= before_last;
  if (last && (!followed || missing)) end.torn_at = last->at;
  return end;
}

// ---- the presented frames ---------------------------------------------------

// The frames a decoder presents from the samples. A plain file's edit list
// keeps the samples its media edit covers, the first of them presented at
// the end of the empty edits (FFmpeg moves the first kept frame to 0); a
// fragmented file's samples are all kept, moved by the edit's media time.
Mp4Video presented(Samples& s, const Edit& e, std::size_t first_fragment_sample, std::uint32_t timescale) {
  const bool fragmented = first_fragment_sample < s.list.size();
  for (std::size_t i = first_fragment_sample; i < s.list.size(); ++i) s.list[i].cts += s.dts_shift;
  Mp4Video v;
  v.timescale = timescale;
  if (s.list.empty()) return v;
  v.average_fps = s.ticks == 0 ? 0.0
                               : static_cast<double>(s.list.size()) * static_cast<double>(timescale) /
                                     static_cast<double>(s.ticks);
  std::vector<std::uint32_t> order;
  order.reserve(s.list.size());
  const auto kept = [&](const Sample& x) {
    return fragmented || !e.media_time || (x.cts >= *e.media_time && (!e.media_end || x.cts < *e.media_end));
  };
  std::optional<std::int64_t> first;
  for (std::uint32_t i = 0; i < s.list.size(); ++i) {
    if (!kept(s.list[i])) continue;
    order.push_back(i);
    if (!first || s.list[i].cts < *first) first = s.list[i].cts;
  }
  if (order.empty()) return v;
  std::int64_t shift = 0;
  if (e.media_time) shift = fragmented ? *e.media_time - e.empty : std::max<std::int64_t>(*first, 0) - e.empty;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return s.list[a].cts != s.list[b].cts ? s.list[a].cts < s.list[b].cts : a < b;
  });
  v.pts.reserve(order.size());
  v.held.reserve(order.size());
  for (const std::uint32_t i : order) {
    v.pts.push_back(s.list[i].cts - shift);
    v.held.push_back(!s.first_missing || i < *s.first_missing);
  }
  v.decoded_as = std::move(order);
  v.dts.reserve(s.list.size());
  v.sync.reserve(s.list.size());
  for (const Sample& x : s.list) {
    v.dts.push_back(x.dts - shift);
    v.sync.push_back(x.sync);
  }
  // A plain file's decode times are moved with its presented frames, and a
  // seek takes that move off again; fragments are not moved so.
  v.seek_shift = (fragmented ? 0 : shift) + s.dts_shift;
  const Sample& last = s.list[v.decoded_as.back()];
  v.seconds = seconds(last.cts - shift + last.duration, timescale);
  return v;
}

// Whether a moof holds a trun, in a traf or of its own: FFmpeg fails the
// file on a trun it reads before the moov, whose tracks it does not know yet.
R<bool> holds_run(Walker& w, const Box& moof) {
  for (std::uint64_t pos = moof.begin; pos < moof.end;) {
    QV_TRY(b, w.box_at(pos, moof.end));
    pos = b->end;
    if (b->is("trun")) return true;
    if (!b->is("traf")) continue;
    QV_TRY(trun, w.find(b->begin, b->end, "trun"));
    if (*trun) return true;
  }
  return false;
}

// Whether FFmpeg reads a moov that the end of the file cuts off inside this
// child as though it were whole. It reads the boxes before the cut as usual
// and stops at the end of the file, failing where a box it needs breaks off:
// a track's tables, mvhd, mvex. The tags after the tracks (udta, and meta
// with its hdlr and ilst) it reads as far as they go and free space it
// skips, as it does a box of which not even the header is there. A cut
// meta's keys fails the file once its key count is there and not 0, and any
// other box cut short (uuid, pssh) may fail it: that keeps it unreadable.
bool lost_in_cut_moov(Walker& w, Box b) {
  for (std::string_view parent = "moov";;) {
    if (b.begin == b.end || b.is("free") || b.is("skip")) return true;
    if (parent == "meta" && b.is("keys")) {
      // version and flags, then the key count, read as zeros past the end
      // of the file: no keys read, no failure.
      std::array<std::uint8_t, 8> p{};
      const std::uint64_t held = w.size() - b.begin;
      if (held >= p.size() || !w.read(b.begin, static_cast<std::size_t>(held), p.data()).ok()) return false;
      return be32(&p[4]) == 0;
    }
    if (parent == "meta") return b.is("hdlr") || b.is("ilst");
    if (!b.is("meta") && !(parent == "moov" && b.is("udta"))) return false;
    parent = b.is("meta") ? "meta" : "udta";
    // meta is a full box: its children follow its version and flags.
    std::uint64_t pos = b.begin + (parent == "meta" ? 4 : 0);
    std::optional<Box> cut;
    while (!cut) {
      if (pos >= w.size()) return true;  // the cut falls between children
      auto c = w.box_at(pos, b.end, false, true);
      if (!c.ok()) return false;
      if (c->cut) cut = *c;
      pos = c->end;
    }
    b = *cut;
  }
}

// FFmpeg reads the boxes inside moov through one parser that keeps a
// depth: a box it goes into at more than this many levels below the file
// (moov is level 1) fails the file, whatever the box.
constexpr std::size_t kMaxNesting = 10;

// The boxes FFmpeg goes into inside a moov.
constexpr std::array<std::string_view, 12> kContainerTypes{"trak", "mdia", "minf", "stbl", "dinf", "edts",
                                                             "udta", "mvex", "meta", "ilst", "tref", "tapt"};
std::size_t container_index(const Box& b) {
  std::size_t k = 0;
  while (k < kContainerTypes.size() && !b.is(kContainerTypes[k])) ++k;
  return k;
}
bool descended(const Box& b) { return container_index(b) < kContainerTypes.size(); }

// Where FFmpeg starts reading a meta's children: at the first hdlr it finds
// looking through the payload four bytes at a time (after version and
// flags in an ISO meta, at once in a QuickTime one); none where the first
// words hold none, which this reader then does not go into.
R<std::optional<std::uint64_t>> meta_children(Walker& w, const Box& meta) {
  std::array<std::uint8_t, 16> p{};
  QV_TRY(n, w.head(meta, p.size(), p.data()));
  for (std::size_t k = 4; k + 4 <= *n; k += 4)
    if (std::memcmp(&p[k], "hdlr", 4) == 0) return std::optional<std::uint64_t>(meta.begin + k - 4);
  return std::optional<std::uint64_t>();
}

// A dref as FFmpeg reads it: a count of entries that is not 0, fits in an
// int, and is at most one more than its payload holds at 12 bytes each; then
// each entry by its size, at least 12, read one after another (past the
// box's end where the sizes say so, zeros past the end of the file).
Text data_references(Walker& w, const Box& dref, std::uint64_t& budget) {
  std::array<std::uint8_t, 8> p{};
  QV_TRY(n, w.head(dref, p.size(), p.data()));
  const std::uint32_t count = *n == p.size() ? be32(&p[4]) : 0;
  const std::uint64_t payload = dref.payload();
  if (count == 0 || count > 0x7FFFFFFFu || (payload > 0 && count > (payload - 1) / 12 + 1))
    return err(quorvel::format("dref box at offset {} lists {} data references in its {} bytes", dref.at, count,
                               payload));
  std::uint64_t at = dref.begin + 8;
  for (std::uint32_t k = 1; k <= count && budget > 0; ++k, --budget) {
    std::uint64_t size = 0;
    if (at <= w.size() && w.size() - at >= 4) {
      std::array<std::uint8_t, 4> h{};
      QV_TRY(r, w.read(at, h.size(), h.data()));
      size = be32(h.data());
    }
    if (size < 12)
      return err(quorvel::format("dref entry {} at offset {} has size {}, smaller than its 12-byte header", k, at,
                                 size));
    at = sat_add(at, size);
  }
  return {};
}

// How many bytes at the end of s start a UTF-8 sequence they do not finish.
std::size_t unfinished_sequence(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Whether the n bytes at from, up to the first NUL (the C string FFmpeg
// keeps), are UTF-8. Read a piece at a time, carrying a sequence a piece
// cuts into the next, so that a long string costs no more than its bytes.
R<bool> c_string_is_utf8(Walker& w, std::uint64_t from, std::uint64_t n) {
  std::string text;
  std::array<std::uint8_t, 4096> piece{};
  while (n > 0) {
    const std::size_t k = n < piece.size() ? static_cast<std::size_t>(n) : piece.size();
    QV_TRY(r, w.read(from, k, piece.data()));
    const void* nul = std::memchr(piece.data(), 0, k);
    const std::size_t upto = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - piece.data()) : k;
    text.append(reinterpret_cast<const char*>(piece.data()), upto);
    if (nul) break;
    from += k;
    n -= k;
    const std::size_t keep = unfinished_sequence(text);
    if (!is_valid_utf8(std::string_view(text).substr(0, text.size() - keep))) return false;
    text.erase(0, text.size() - keep);
  }
  return is_valid_utf8(text);
}

// PyAV decodes the metadata FFmpeg exports as strict UTF-8 when it opens a
// file, so lerobot's pyav backend cannot open a file with a string that is
// not: a track's handler name (FFmpeg keeps the first hdlr in the trak that
// names one, after a Pascal length byte that fills it), or an entry FFmpeg
// copies as it stands: an ilst item's 'data' of type 1 or 4, or a udta '©'
// string in a language code from 0x400 but 0x7fff (it converts the others
// from Mac Roman). Parent is the type of the box b lies in.
Text metadata_strings(Walker& w, const Box& b, std::string_view parent, bool in_trak, bool& handler_named) {
  const auto refuse = [&](std::string_view what) -> Text {
    return err(quorvel::format("the {} at offset {} is not UTF-8, and lerobot's pyav backend cannot open a file "
                               "whose metadata is not",
                               what, b.at));
  };
  if (b.is("hdlr") && in_trak && !handler_named && b.payload() > 24) {
    std::array<std::uint8_t, 1> first{};
    QV_TRY(r, w.read(b.begin + 24, 1, first.data()));
    if (first[0] == 0) return {};
    handler_named = true;
    const std::uint64_t n = b.payload() - 24;
    QV_TRY(whole, c_string_is_utf8(w, b.begin + 24, n));
    if (*whole) return {};
    if (first[0] == n - 1) {
      QV_TRY(rest, c_string_is_utf8(w, b.begin + 25, n - 1));
      if (*rest) return {};
    }
    return refuse("handler name of the hdlr box");
  }
  if (parent == "ilst" && !b.is("covr") && b.payload() > 8) {
    std::array<std::uint8_t, 16> h{};
    QV_TRY(n, w.head(b, h.size(), h.data()));
    const std::uint64_t size = be32(h.data());
    if (*n < h.size() || std::memcmp(&h[4], "data", 4) != 0 || size < 16 || size > b.payload()) return {};
    const std::uint32_t type = be32(&h[8]);
    if (type != 1 && type != 4) return {};
    QV_TRY(ok, c_string_is_utf8(w, b.begin + 16, size - 16));
    return *ok ? Text{} : refuse(quorvel::format("'{}' string of the metadata item", type_text(b.type)));
  }
  if (parent == "udta" && static_cast<unsigned char>(b.type[0]) == 0xA9 && b.payload() > 4) {
    std::array<std::uint8_t, 4> h{};
    QV_TRY(r, w.read(b.begin, h.size(), h.data()));
    const std::uint32_t size = be16(h.data()), language = be16(&h[2]);
    if (language < 0x400 || language == 0x7FFF) return {};
    QV_TRY(ok, c_string_is_utf8(w, b.begin + 4, std::min<std::uint64_t>(size, b.payload() - 4)));
    return *ok ? Text{} : refuse(quorvel::format("'{}' string of the udta box", type_text(b.type)));
  }
  return {};
}

// What FFmpeg refuses anywhere in the moov, as it reads every box it goes
// into: boxes nested too deep, a trak with a second tkhd, mdhd or stsd
// (however deep inside it), and a dref it cannot read. A box whose size
// runs past its parent ends the walk of that parent (FFmpeg clamps it);
// those on the video track's path are checked as they are read. The walk
// has a box budget of its own, so a moov it reads does not leave the
// track's reads fewer. Returns the stsd FFmpeg gives the video track (the
// trak at video_at), wherever in the trak or after it that lies.
R<std::optional<Box>> moov_boxes(Source& src, const Box& moov, std::uint64_t video_at) {
  Walker w(src, kMaxBoxes);
  struct Open {
    std::uint64_t pos, end;
    std::string_view type;  // of the box being read
  };
  std::vector<Open> open{{moov.begin, moov.cut ? w.size() : moov.end, "moov"}};
  std::uint64_t budget = kMaxBoxes;
  // The tkhd, mdhd and stsd read since the last trak began: FFmpeg gives
  // each to the last track it opened, wherever it finds it (in a udta after
  // the trak too).
  std::array<std::optional<std::uint64_t>, 3> seen{};
  constexpr std::array<const char*, 3> kOnce{"tkhd", "mdhd", "stsd"};
  bool in_video = false;
  std::uint64_t trak_end = 0;
  bool handler_named = false;
  std::optional<Box> video_stsd;
  while (!open.empty()) {
    Open& o = open.back();
    if (o.pos >= o.end || budget == 0) {
      open.pop_back();
      continue;
    }
    --budget;
    auto b = w.box_at(o.pos, o.end, false, moov.cut);
    if (!b.ok() || b->cut) {
      open.pop_back();
      continue;
    }
    o.pos = b->end;
    const std::size_t level = open.size() + 1;
    if (b->is("trak")) {
      seen = {};
      in_video = b->at == video_at;
      trak_end = b->end;
      handler_named = false;
    }
    QV_TRY(strings, metadata_strings(w, *b, o.type, b->at < trak_end, handler_named));
    if (in_video && b->is("stsd") && !video_stsd) video_stsd = *b;
    for (std::size_t k = 0; k < kOnce.size(); ++k) {
      if (!b->is(kOnce[k])) continue;
      if (seen[k])
        return err(quorvel::format("a second {} box for one track, at offset {}", kOnce[k], b->at));
      seen[k] = b->at;
    }
    if (b->is("dref")) {
      QV_TRY(read, data_references(w, *b, budget));
    }
    if (!descended(*b)) continue;
    if (level > kMaxNesting)
      return err(quorvel::format("box '{}' at offset {} lies {} levels deep, past the {} a decoder reads",
                                 type_text(b->type), b->at, level, kMaxNesting));
    std::uint64_t from = b->begin;
    if (b->is("meta")) {
      QV_TRY(at, meta_children(w, *b));
      if (!*at) continue;
      from = **at;
    }
    open.push_back({from, b->end, kContainerTypes[container_index(*b)]});
  }
  return video_stsd;
}

R<Mp4Video> video_of(Source& src) {
  Walker w(src, kMaxBoxes);
  std::optional<Box> moov;
  for (std::uint64_t pos = 0; pos < w.size() && !moov;) {
    QV_TRY(b, w.box_at(pos, w.size(), true, true));
    if (b->cut && !b->is("moov")) {
      QV_TRY(whole, w.box_at(pos, w.size(), true));  // fails as a cut box
    }
    pos = b->end;
    if (b->is("moov")) moov = *b;
    if (!b->is("moof")) continue;
    QV_TRY(early, holds_run(w, *b));
    if (*early) return err(quorvel::format("a moof box at offset {} comes before the moov box", b->at));
  }
  if (!moov) return err(quorvel::format("no moov box in its {} bytes", w.size()));
  std::optional<Box> mvhd, mvex;
  std::optional<VideoTrak> video;
  for (std::uint64_t pos = moov->begin; pos < moov->end;) {
    QV_TRY(b, w.box_at(pos, moov->end, false, moov->cut));
    if (b->cut) {
      // The video track must lie before the cut, whole.
      if (!video || !lost_in_cut_moov(w, *b)) {
        QV_TRY(whole, w.box_at(moov->at, w.size(), true));  // fails as a cut box
      }
      break;
    }
    pos = b->end;
    // FFmpeg reads a track's edit list with the movie timescale of the mvhd
    // read before it; one after the track comes too late.
    if (!mvhd && b->is("mvhd") && !video) mvhd = *b;
    if (!mvex && b->is("mvex")) mvex = *b;
    if (video || !b->is("trak")) continue;
    QV_TRY(t, video_trak(w, *b));
    video = std::move(*t);
  }
  if (!video) return err(std::string("moov holds no video track"));
  const std::uint32_t timescale = video->timescale;
  std::uint32_t movie_timescale = 0;
  if (mvhd) {
    QV_TRY(h, timescale_of(w, *mvhd));
    // FFmpeg reads a timescale of 0 as 1.
    movie_timescale = *h == 0 ? 1 : *h;
  }
  QV_TRY(edit, edit_list(w, video->trak, movie_timescale, timescale));
  QV_TRY(tables, sample_tables(w, video->mdia));
  QV_TRY(stsd, moov_boxes(src, *moov, video->trak.at));
  if (!*stsd) return err(std::string("the video track has no stsd box, so no codec to decode its samples with"));
  if (!tables->descriptions) {
    QV_TRY(n, sample_descriptions(w, **stsd));
    tables->descriptions = *n;
  }
  QV_TRY(codec, names_codec(w, **stsd, *tables->descriptions));
  QV_TRY(config, holds_decoder_config(w, **stsd, *codec));
  Samples s(w.size());
  std::int64_t dts = 0;
  QV_TRY(listed, table_samples(w, *tables, s, dts));
  FragmentsEnd end;
  const std::size_t listed_in_moov = s.list.size();
  if (mvex) {
    QV_TRY(id, track_id(w, video->trak));
    QV_TRY(track, fragmented_track(w, *mvex, *id, tables->descriptions));
    QV_TRY(e, fragment_samples(src, moov->end, *track, s, dts));
    end = std::move(*e);
  }
  // FFmpeg's stream duration of a file whose samples all lie in fragments:
  // each trun moves it to where its last sample ends, its decode times
  // counted from tfdt before the edit's shift is taken off.
  std::optional<std::int64_t> fragments_end;
  if (listed_in_moov == 0)
    for (const Sample& x : s.list)
      if (!fragments_end || x.dts + x.duration > *fragments_end) fragments_end = x.dts + x.duration;
  const Edit applied = s.overfull ? Edit{} : *edit;
  Mp4Video v = presented(s, applied, listed_in_moov, timescale);
  v.stream_duration = fragments_end;
  v.av1 = upper4(codec->data()) == std::array<char, 4>{'A', 'V', '0', '1'};
  v.edit_list = applied.media_time.has_value();
  if (s.first_missing) v.first_missing_sample = *s.first_missing;
  v.header_rate_duration = s.header_rate_duration;
  if (listed_in_moov > 0) v.header_frames = listed_in_moov;
  v.file_size = w.size();
  v.torn_at = end.torn_at;
  if (s.cut) {
    v.unplayable_tail =
        quorvel::format("the file ends at offset {} inside the video sample at offset {}", w.size(), *s.cut);
    v.cut_at = *s.cut;
    v.cut_at_what = "where that sample starts";
  } else if (end.refused_cut) {
    v.unplayable_tail = std::move(end.refused_cut);
    v.cut_at = *end.torn_at;
    v.cut_at_what = "where its complete fragments end";
    v.tail_refused = true;
  }
  return v;
}

}  // namespace

quorvel::Result<Mp4Video, std::string> mp4_video(std::string_view bytes) {
  BytesSource src(bytes);
  return video_of(src);
}

quorvel::Result<Mp4Video, std::string> mp4_file_video(const std::string& path) {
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
  return video_of(src);
}

}  // namespace quorvel::dataset::detail
