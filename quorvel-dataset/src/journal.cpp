#include "journal.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/parse.hpp"

namespace quorvel::dataset::detail {

using error::Error;

namespace {

constexpr std::uint32_t kMagic = 0x314a5651;  // "QVJ1", little-endian
// Declaration kind of a dim-1 vector stored as a plain float32 column.
constexpr std::uint8_t kPlainVector = 3;
constexpr std::size_t kHeader = 4 + 8 + 8;

Error io(const fs::Error& e) { return Error::io(e.text); }

// ---- little-endian encoding ----

struct Out {
  std::string s;
  void u8(std::uint8_t v) { s.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void str(std::string_view v) {
    u64(v.size());
    s.append(v);
  }
  void f64s(const std::vector<double>& v) {
    u64(v.size());
    for (const double x : v) f64(x);
  }
  void u64s(const std::vector<std::uint64_t>& v) {
    u64(v.size());
    for (const auto x : v) u64(x);
  }
};

// Reads with every length checked against what remains; a failed read sets
// `bad` and yields zeros, so decoders check once at the end.
struct In {
  std::string_view s;
  bool bad = false;

  std::size_t left() const { return s.size(); }
  bool take(std::size_t n, const char** p) {
    if (bad || n > s.size()) {
      bad = true;
      return false;
    }
    *p = s.data();
    s.remove_prefix(n);
    return true;
  }
  std::uint8_t u8() {
    const char* p;
    return take(1, &p) ? static_cast<std::uint8_t>(p[0]) : 0;
  }
  std::uint32_t u32() {
    const char* p;
    if (!take(4, &p)) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
  }
  std::uint64_t u64() {
    const char* p;
    if (!take(8, &p)) return 0;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  float f32() { return std::bit_cast<float>(u32()); }
  // A count of items of at least `each` bytes: refused when the bytes left
  // cannot hold them, so no stored count sizes an allocation.
  std::uint64_t count(std::size_t each) {
    const std::uint64_t n = u64();
    if (bad || (each > 0 && n > left() / each)) {
      bad = true;
      return 0;
    }
    return n;
  }
  std::string str() {
    const std::uint64_t n = count(1);
    const char* p;
    if (!take(static_cast<std::size_t>(n), &p)) return {};
    return std::string(p, static_cast<std::size_t>(n));
  }
  std::vector<double> f64s() {
    std::vector<double> v(static_cast<std::size_t>(count(8)));
    for (auto& x : v) x = f64();
    return v;
  }
  std::vector<std::uint64_t> u64s() {
    std::vector<std::uint64_t> v(static_cast<std::size_t>(count(8)));
    for (auto& x : v) x = u64();
    return v;
  }
  bool done() const { return !bad && s.empty(); }
};

std::uint64_t checksum(std::string_view payload) { return quorvel::fnv1a64(payload); }

}  // namespace

std::string rows_log_name(std::uint64_t chunk_index, std::uint64_t file_index) {
  return fmt::format("rows-{:03}-{:03}", chunk_index, file_index);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_rows_log_name(std::string_view name) {
  if (!name.starts_with("rows-")) return std::nullopt;
  const std::string_view rest = name.substr(5);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto c = quorvel::parse_u64(rest.substr(0, dash));
  const auto f = quorvel::parse_u64(rest.substr(dash + 1));
  if (!c || !f || rows_log_name(*c, *f) != name) return std::nullopt;
  return std::pair{*c, *f};
}

std::string frame(std::string_view payload) {
  Out o;
  o.s.reserve(kHeader + payload.size());
  o.u32(kMagic);
  o.u64(payload.size());
  o.u64(checksum(payload));
  o.s.append(payload);
  return std::move(o.s);
}

namespace {

// Whether a whole frame starts at bytes[at].
bool whole_frame_at(std::string_view bytes, std::size_t at) {
  In in{bytes.substr(at)};
  if (in.left() < kHeader || in.u32() != kMagic) return false;
  const std::uint64_t len = in.u64();
  const std::uint64_t sum = in.u64();
  return len <= in.left() && checksum(in.s.substr(0, static_cast<std::size_t>(len))) == sum;
}

// The inverse of the FNV-1a prime modulo 2^64 (the prime is odd): each step
// of the hash can be undone.
constexpr std::uint64_t kFnvPrimeInverse = [] {
  std::uint64_t x = quorvel::kFnv1a64Prime;  // right in its low 3 bits
  for (int i = 0; i < 6; ++i) x *= 2 - quorvel::kFnv1a64Prime * x;
  return x;
}();
static_assert(quorvel::kFnv1a64Prime * kFnvPrimeInverse == 1);

// Whether one changed byte explains why a record of full length does not
// check: a byte of its stored checksum, or a byte of the payload before
// `written` (the bytes after it read as zeros, as a crash may leave them).
// Undoing the hash from the stored checksum backwards gives, at each
// position, the only byte that would make the record check there; it exists
// when that value fits in a byte. One pass, no allocation.
bool one_byte_changed(std::string_view payload, std::size_t written, std::uint64_t sum) {
  // Entering the step for position p: `have` is the hash of payload[0, p + 1)
  // and `need` what it must be for the rest of the payload to end at `sum`.
  std::uint64_t have = checksum(payload), need = sum;
  for (int i = 0; i < 8; ++i)
    if (((have ^ sum) & ~(std::uint64_t{0xff} << (8 * i))) == 0) return true;
  for (std::size_t p = payload.size(); p-- > 0;) {
    const auto b = static_cast<std::uint8_t>(payload[p]);
    have = (have * kFnvPrimeInverse) ^ b;  // now the hash of payload[0, p)
    if (p < written && ((need * kFnvPrimeInverse) ^ have) < 256) return true;
    need = (need * kFnvPrimeInverse) ^ b;
  }
  return false;
}

// Why the tail at bytes[at] (which holds no whole frame there) is not a torn
// last frame, or nothing when it is one.
std::optional<std::string> tail_damage(std::string_view bytes, std::size_t at) {
  const std::string_view tail = bytes.substr(at);
  // What a crash leaves of an append: its bytes cut short, or with the part
  // that never reached the disk reading as zeros. Only the bytes before those
  // zeros were written.
  std::size_t written = tail.size();
  while (written > 0 && tail[written - 1] == '\0') --written;
  char magic[4];
  for (int i = 0; i < 4; ++i) magic[i] = static_cast<char>((kMagic >> (8 * i)) & 0xff);
  const std::size_t lead = std::min<std::size_t>(written, 4);
  if (tail.compare(0, lead, std::string_view(magic, lead)) != 0) return "bytes that do not start a record";
  // A header cut short or written only in part: no record ever has a payload
  // of zeros only, so nothing whole was lost here.
  if (written < kHeader) return std::nullopt;
  In in{tail.substr(4)};
  const std::uint64_t len = in.u64();
  const std::uint64_t sum = in.u64();
  const std::string_view body = in.s;
  if (len < body.size()) return "a record whose checksum does not match, with more bytes after it";
  // The body runs to the end of the file or past it. A write cut short leaves
  // a prefix of its payload: no shorter length checks, and no later record
  // can start inside it.
  std::uint64_t h = quorvel::kFnv1a64Offset;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (h == sum) return "a record whose stored length does not match its bytes";
    h = quorvel::fnv1a64(body.substr(i, 1), h);
  }
  if (h == sum) return "a record whose stored length does not match its bytes";
  // A record of full length was torn only when its end reads as zeros, and
  // no single changed byte before them (or in its checksum) would make it
  // check: a crash does not write other bytes into a record.
  if (len == body.size() && (written == tail.size() || one_byte_changed(body, written - kHeader, sum)))
    return "a record of full length whose checksum does not match";
  // Each candidate costs a checksum over its length; a tail crowded with
  // candidates is refused rather than scanned without bound.
  constexpr int kMaxCandidates = 64;
  int candidates = 0;
  for (std::size_t p = tail.find(std::string_view(magic, 4), 1); p != std::string_view::npos;
       p = tail.find(std::string_view(magic, 4), p + 1)) {
    if (++candidates > kMaxCandidates || whole_frame_at(tail, p))
      return "a record that does not check, with whole records after it";
  }
  return std::nullopt;
}

}  // namespace

Frames scan_frames(std::string_view bytes) {
  Frames f;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!whole_frame_at(bytes, at)) {
      f.damage = tail_damage(bytes, at);
      break;
    }
    In in{bytes.substr(at + 4)};
    const std::uint64_t len = in.u64();
    f.payloads.push_back(bytes.substr(at + kHeader, static_cast<std::size_t>(len)));
    f.offsets.push_back(at);
    at += kHeader + static_cast<std::size_t>(len);
  }
  f.end = at;
  return f;
}

std::vector<std::string_view> unframe(std::string_view bytes) { return scan_frames(bytes).payloads; }

// ---- journal records ---------------------------------------------------------

std::string encode_declaration(const writer::DatasetSpec& spec) {
  Out o;
  o.u8(static_cast<std::uint8_t>(RecordKind::Declaration));
  o.u8(spec.robot_type ? 1 : 0);
  o.str(spec.robot_type.value_or(""));
  o.u32(spec.fps);
  o.u64(spec.chunks_size);
  o.f64(spec.data_files_size_in_mb);
  o.u64(spec.features.size());
  for (const auto& f : spec.features) {
    o.str(f.name);
    if (const auto* v = std::get_if<writer::Vector>(&f.kind)) {
      // Kind 0 is a vector stored as a list, whatever its dim, so a journal
      // from before dim 1 became a plain column recovers in its files' form.
      o.u8(v->plain_column() ? kPlainVector : 0);
      o.u64(v->dim);
      o.u8(v->names ? 1 : 0);
      o.u64(v->names ? v->names->size() : 0);
      if (v->names)
        for (const auto& n : *v->names) o.str(n);
    } else if (const auto* im = std::get_if<writer::Image>(&f.kind)) {
      o.u8(1);
      o.u64(im->height);
      o.u64(im->width);
      o.u64(im->channels);
    } else {
      const auto& vd = std::get<writer::Video>(f.kind);
      o.u8(2);
      o.u64(vd.height);
      o.u64(vd.width);
      o.u64(vd.channels);
      o.str(vd.codec);
      o.str(vd.pix_fmt);
    }
  }
  return std::move(o.s);
}

std::optional<writer::DatasetSpec> decode_declaration(std::string_view payload) {
  In in{payload};
  if (in.u8() != static_cast<std::uint8_t>(RecordKind::Declaration)) return std::nullopt;
  writer::DatasetSpec spec;
  const bool has_robot = in.u8() != 0;
  std::string robot = in.str();
  if (has_robot) spec.robot_type = std::move(robot);
  spec.fps = in.u32();
  spec.chunks_size = in.u64();
  spec.data_files_size_in_mb = in.f64();
  const std::uint64_t n = in.count(9);
  for (std::uint64_t i = 0; i < n && !in.bad; ++i) {
    writer::FeatureSpec f;
    f.name = in.str();
    switch (const std::uint8_t kind = in.u8()) {
      case 0:
      case kPlainVector: {
        writer::Vector v;
        const bool plain = kind == kPlainVector;
        v.dim = in.u64();
        if (plain && v.dim != 1) return std::nullopt;
        v.list_of_one = !plain && v.dim == 1;
        const bool has_names = in.u8() != 0;
        const std::uint64_t k = in.count(8);
        std::vector<std::string> names;
        for (std::uint64_t j = 0; j < k && !in.bad; ++j) names.push_back(in.str());
        if (has_names) v.names = std::move(names);
        f.kind = std::move(v);
        break;
      }
      case 1: {
        writer::Image im;
        im.height = in.u64();
        im.width = in.u64();
        im.channels = in.u64();
        f.kind = im;
        break;
      }
      case 2: {
        writer::Video vd;
        vd.height = in.u64();
        vd.width = in.u64();
        vd.channels = in.u64();
        vd.codec = in.str();
        vd.pix_fmt = in.str();
        f.kind = std::move(vd);
        break;
      }
      default:
        return std::nullopt;
    }
    spec.features.push_back(std::move(f));
  }
  if (!in.done()) return std::nullopt;
  return spec;
}

std::string encode_episode(const writer::EpisodeRecord& rec, std::span<const std::string> new_tasks) {
  Out o;
  o.s.reserve(64 + 8 * rec.stats.size() + 40 * rec.videos.size());
  o.u8(static_cast<std::uint8_t>(RecordKind::Episode));
  o.u64(new_tasks.size());
  for (const auto& t : new_tasks) o.str(t);
  o.u64s(rec.tasks);
  o.u64(rec.episode_index);
  o.u64(rec.length);
  o.u64(rec.data_chunk_index);
  o.u64(rec.data_file_index);
  o.u64(rec.dataset_from_index);
  o.u64(rec.dataset_to_index);
  o.f64s(rec.stats);
  o.u64(rec.videos.size());
  for (const auto& v : rec.videos) {
    o.u8(v ? 1 : 0);
    const writer::VideoSlot s = v.value_or(writer::VideoSlot{});
    o.u64(s.chunk_index);
    o.u64(s.file_index);
    o.f64(s.from_timestamp);
    o.f64(s.to_timestamp);
  }
  return std::move(o.s);
}

std::optional<JournalEpisode> decode_episode(std::string_view payload) {
  In in{payload};
  if (in.u8() != static_cast<std::uint8_t>(RecordKind::Episode)) return std::nullopt;
  JournalEpisode e;
  const std::uint64_t k = in.count(8);
  for (std::uint64_t j = 0; j < k && !in.bad; ++j) e.new_tasks.push_back(in.str());
  e.rec.tasks = in.u64s();
  e.rec.episode_index = in.u64();
  e.rec.length = in.u64();
  e.rec.data_chunk_index = in.u64();
  e.rec.data_file_index = in.u64();
  e.rec.dataset_from_index = in.u64();
  e.rec.dataset_to_index = in.u64();
  e.rec.stats = in.f64s();
  const std::uint64_t nv = in.count(33);
  for (std::uint64_t j = 0; j < nv && !in.bad; ++j) {
    const bool present = in.u8() != 0;
    writer::VideoSlot s;
    s.chunk_index = in.u64();
    s.file_index = in.u64();
    s.from_timestamp = in.f64();
    s.to_timestamp = in.f64();
    e.rec.videos.push_back(present ? std::optional<writer::VideoSlot>(s) : std::nullopt);
  }
  if (!in.done()) return std::nullopt;
  return e;
}

std::string encode_video_stats(std::string_view name, const stats::FeatureStats& st) {
  Out o;
  o.u8(static_cast<std::uint8_t>(RecordKind::VideoStats));
  o.str(name);
  o.f64s(st.min);
  o.f64s(st.max);
  o.f64s(st.mean);
  o.f64s(st.std);
  o.u64s(st.count);
  return std::move(o.s);
}

std::optional<JournalVideoStats> decode_video_stats(std::string_view payload) {
  In in{payload};
  if (in.u8() != static_cast<std::uint8_t>(RecordKind::VideoStats)) return std::nullopt;
  JournalVideoStats v;
  v.name = in.str();
  v.st.min = in.f64s();
  v.st.max = in.f64s();
  v.st.mean = in.f64s();
  v.st.std = in.f64s();
  v.st.count = in.u64s();
  if (!in.done()) return std::nullopt;
  return v;
}

std::optional<RecordKind> record_kind(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  switch (static_cast<std::uint8_t>(payload[0])) {
    case 'D': return RecordKind::Declaration;
    case 'E': return RecordKind::Episode;
    case 'V': return RecordKind::VideoStats;
  }
  return std::nullopt;
}

// ---- row copies --------------------------------------------------------------

RowsView view_rows(const RowsCopy& copy) {
  RowsView v;
  v.episode_index = copy.episode_index;
  for (std::size_t i = 0; i < copy.values.size(); ++i) {
    v.values.push_back(&copy.values[i]);
    v.images.push_back(&copy.images[i]);
  }
  v.timestamps = &copy.timestamps;
  v.task_indices = copy.task_indices;
  return v;
}

std::string encode_rows(const writer::DatasetSpec& spec, const RowsView& rows) {
  const std::size_t n = rows.timestamps->size();
  std::size_t bytes = 16 + 16 * n;
  for (std::size_t i = 0; i < spec.features.size(); ++i) {
    if (rows.values[i]) bytes += 4 * rows.values[i]->size();
    if (rows.images[i])
      for (const auto& im : *rows.images[i]) bytes += 8 + im.png.size();
  }
  Out o;
  o.s.reserve(bytes);
  o.u64(rows.episode_index);
  o.u64(n);
  for (std::size_t i = 0; i < spec.features.size(); ++i) {
    const auto& f = spec.features[i];
    if (f.is_vector()) {
      for (const float x : *rows.values[i]) o.f32(x);
    } else if (f.is_image()) {
      for (const auto& im : *rows.images[i])
        o.str(std::string_view(reinterpret_cast<const char*>(im.png.data()), im.png.size()));
    }
  }
  for (const double t : *rows.timestamps) o.f64(t);
  for (const auto t : rows.task_indices) o.u64(t);
  return std::move(o.s);
}

std::optional<std::uint64_t> rows_episode_index(std::string_view payload) {
  In in{payload};
  const std::uint64_t e = in.u64();
  if (in.bad) return std::nullopt;
  return e;
}

std::optional<RowsCopy> decode_rows(std::string_view payload, const writer::DatasetSpec& spec,
                                    std::uint64_t frames) {
  In in{payload};
  RowsCopy c;
  c.episode_index = in.u64();
  const std::uint64_t n = in.u64();
  // Every frame holds at least a timestamp and a task index.
  if (in.bad || n != frames || n > in.left() / 16) return std::nullopt;
  c.values.resize(spec.features.size());
  c.images.resize(spec.features.size());
  for (std::size_t i = 0; i < spec.features.size() && !in.bad; ++i) {
    const auto& f = spec.features[i];
    if (const auto* v = std::get_if<writer::Vector>(&f.kind)) {
      if (v->dim == 0 || n > in.left() / 4 / v->dim) return std::nullopt;
      auto& dst = c.values[i];
      dst.resize(static_cast<std::size_t>(n * v->dim));
      for (auto& x : dst) x = in.f32();
    } else if (f.is_image()) {
      auto& dst = c.images[i];
      dst.reserve(static_cast<std::size_t>(n));  // n is bounded by the bytes left
      for (std::uint64_t r = 0; r < n && !in.bad; ++r) {
        const std::uint64_t len = in.count(1);
        const char* p;
        if (!in.take(static_cast<std::size_t>(len), &p)) return std::nullopt;
        writer::ImageFrame im;
        im.png.assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + len);
        dst.push_back(std::move(im));
      }
    }
  }
  if (in.bad || n > in.left() / 16) return std::nullopt;
  c.timestamps.resize(static_cast<std::size_t>(n));
  for (auto& t : c.timestamps) t = in.f64();
  c.task_indices.resize(static_cast<std::size_t>(n));
  for (auto& t : c.task_indices) t = in.u64();
  if (!in.done()) return std::nullopt;
  return c;
}

// ---- the live writer's staging -------------------------------------------------

Result<std::unique_ptr<Staging>> Staging::create(const std::string& root, const writer::DatasetSpec& spec) {
  const std::string dir = path_join(root, kStagingDir);
  if (auto r = fs::make_dir(dir); !r.ok()) return err(io(r.error()));
  auto j = fs::LogFile::create(path_join(dir, kJournalName));
  if (!j.ok()) return err(io(j.error()));
  std::unique_ptr<Staging> s(new Staging(dir, std::move(*j)));
  QV_TRY(d, s->append_journal(encode_declaration(spec)));
  return s;
}

Status Staging::append_journal(std::string_view payload) {
  if (!journal_) return err(Error::io("the recording journal is closed"));
  auto r = journal_->append(frame(payload));
  if (!r.ok()) return err(io(r.error()));
  return {};
}

Status Staging::append_rows(std::uint64_t chunk_index, std::uint64_t file_index, std::string_view payload) {
  if (dropping_) {
    QV_TRY(dropped, drop_rows());
  }
  if (!rows_ || rows_chunk_ != chunk_index || rows_file_ != file_index) {
    auto f = fs::LogFile::create(path_join(dir_, rows_log_name(chunk_index, file_index)));
    if (!f.ok()) return err(io(f.error()));
    rows_.emplace(std::move(*f));
    rows_chunk_ = chunk_index;
    rows_file_ = file_index;
  }
  auto r = rows_->append(frame(payload));
  if (!r.ok()) return err(io(r.error()));
  return {};
}

void Staging::rewind_rows(std::uint64_t size) {
  if (rows_) rows_->rewind(size);
}

Result<std::string> Staging::read_rows() const {
  if (!rows_) return std::string();
  auto bytes = quorvel::read_regular_file(rows_->path());
  if (!bytes.ok()) return err(Error::io(bytes.error()));
  if (bytes->size() > rows_->size()) bytes->resize(static_cast<std::size_t>(rows_->size()));
  return std::move(*bytes);
}

Status Staging::drop_rows() {
  if (rows_) {
    dropping_ = rows_->path();
    rows_.reset();
  }
  if (!dropping_) return {};
  if (auto r = fs::remove(*dropping_); !r.ok() && r.error().code != ENOENT) return err(io(r.error()));
  if (auto r = fs::sync_dir(dir_); !r.ok()) return err(io(r.error()));
  dropping_.reset();
  return {};
}

Status Staging::remove() {
  journal_.reset();
  rows_.reset();
  dropping_.reset();
  auto r = fs::remove_tree(dir_);
  if (!r.ok()) return err(io(r.error()));
  return {};
}

}  // namespace quorvel::dataset::detail
