#include "mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "quorvel/base/io.hpp"
#include "quorvel/base/numfmt.hpp"

namespace quorvel::dataset::detail {
namespace {

using Text = quorvel::Result<void, std::string>;
template <class T>
using R = quorvel::Result<T, std::string>;

// A walk reads at most this many box headers; past it the file is refused
// rather than scanned on (every box is at least 8 bytes, so a large file of
// tiny boxes would otherwise cost one read per 8 bytes).
constexpr std::uint64_t kMaxBoxes = 65536;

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
    std::memcpy(out, b_.data() + off, n);
    return {};
  }

 private:
  std::string_view b_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  Text read(std::uint64_t off, std::size_t n, std::uint8_t* out) override {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return err(os_error_text(errno));
      // The file shrank after it was measured.
      if (r == 0) return err(quorvel::format("the file ends at offset {}, before its boxes do", off + got));
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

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

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
  std::uint64_t payload() const { return end - begin; }
};

class Walker {
 public:
  explicit Walker(Source& src) : src_(src) {}

  // The box starting at pos inside a parent ending at end. Size 0 runs to
  // the end of the parent; size 1 takes the 64-bit size after the type.
  R<Box> box_at(std::uint64_t pos, std::uint64_t end, bool top = false) {
    if (++boxes_ > kMaxBoxes)
      return err(quorvel::format("more than {} boxes before the duration was found", kMaxBoxes));
    const std::uint64_t room = end - pos;
    if (room < 8) return err(quorvel::format("a box header at offset {} is cut off after {} bytes", pos, room));
    std::array<std::uint8_t, 16> h{};
    QV_TRY(r, src_.read(pos, 8, h.data()));
    Box b;
    std::memcpy(b.type.data(), h.data() + 4, 4);
    b.at = pos;
    std::uint64_t size = be32(h.data());
    std::uint64_t header = 8;
    if (size == 1) {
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
    if (size > room)
      return err(quorvel::format("box '{}' at offset {} has size {}, but only {} bytes are left in {}",
                                 type_text(b.type), pos, size, room, top ? "the file" : "its parent"));
    b.begin = pos + header;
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

  std::uint64_t size() const { return src_.size(); }

 private:
  Source& src_;
  std::uint64_t boxes_ = 0;
};

// Seconds of an mvhd or mdhd box: both start with version and flags, then
// creation and modification times, timescale and duration, 32 bits wide in
// version 0 and (but the timescale) 64 bits wide in version 1.
R<double> header_seconds(Walker& w, const Box& b) {
  const std::string t = type_text(b.type);
  std::array<std::uint8_t, 32> p{};
  QV_TRY(n, w.head(b, p.size(), p.data()));
  if (*n < 1) return err(quorvel::format("{} box is empty", t));
  const unsigned version = p[0];
  if (version > 1) return err(quorvel::format("{} version {} is not one of 0 and 1", t, version));
  const std::size_t need = version == 0 ? 20 : 32;
  if (*n < need)
    return err(quorvel::format("{} box of version {} holds {} bytes, fewer than the {} it needs", t, version,
                               b.payload(), need));
  const std::uint32_t timescale = version == 0 ? be32(&p[12]) : be32(&p[20]);
  const std::uint64_t duration = version == 0 ? be32(&p[16]) : be64(&p[24]);
  const bool unknown = version == 0 ? duration == 0xFFFFFFFFu : duration == ~std::uint64_t{0};
  if (timescale == 0) return err(quorvel::format("{} timescale is 0", t));
  if (unknown) return err(quorvel::format("{} leaves the duration unknown (all bits set)", t));
  // In double: a 64-bit duration over any timescale stays finite.
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

// The duration of a trak when it is a video track (its mdia's hdlr names
// "vide"), none for any other track.
R<std::optional<double>> video_track_seconds(Walker& w, const Box& trak) {
  QV_TRY(mdia, w.find(trak.begin, trak.end, "mdia"));
  if (!*mdia) return std::optional<double>();
  std::optional<Box> mdhd, hdlr;
  for (std::uint64_t pos = (*mdia)->begin; pos < (*mdia)->end && !(mdhd && hdlr);) {
    QV_TRY(b, w.box_at(pos, (*mdia)->end));
    if (!mdhd && b->is("mdhd")) mdhd = *b;
    if (!hdlr && b->is("hdlr")) hdlr = *b;
    pos = b->end;
  }
  if (!hdlr) return std::optional<double>();
  // version and flags, pre_defined, handler_type
  std::array<std::uint8_t, 12> h{};
  QV_TRY(n, w.head(*hdlr, h.size(), h.data()));
  if (*n < h.size()) return err(quorvel::format("hdlr box holds {} bytes, fewer than the 12 it needs", *n));
  if (std::memcmp(&h[8], "vide", 4) != 0) return std::optional<double>();
  if (!mdhd) return err(std::string("the video track has no mdhd box"));
  QV_TRY(s, header_seconds(w, *mdhd));
  return std::optional<double>(*s);
}

R<Mp4Duration> duration_of(Source& src) {
  Walker w(src);
  QV_TRY(moov, w.find(0, w.size(), "moov", true));
  if (!*moov) return err(quorvel::format("no moov box in its {} bytes", w.size()));
  std::optional<Box> mvhd;
  for (std::uint64_t pos = (*moov)->begin; pos < (*moov)->end;) {
    QV_TRY(b, w.box_at(pos, (*moov)->end));
    if (!mvhd && b->is("mvhd")) mvhd = *b;
    if (b->is("trak")) {
      QV_TRY(s, video_track_seconds(w, *b));
      if (*s) return Mp4Duration{**s, true};
    }
    pos = b->end;
  }
  if (!mvhd) return err(std::string("moov holds neither a video track nor an mvhd box"));
  QV_TRY(s, header_seconds(w, *mvhd));
  return Mp4Duration{*s, false};
}

}  // namespace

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
