// The dataset doctor: Analyzer setup, the two scans, the evaluation checks and
// the sorted report.
//
// Determinism: every map is ordered, the only random draws come from the
// seeded SplitMix64 (and none while the reservoir fills), and every sum runs
// in a fixed order, so two runs over the same files give equal reports.
#include "quorvel/dataset/analyze.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "mp4.hpp"
#include "video_check.hpp"
#include "quorvel/base/arith.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/io.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/numfmt.hpp"
#include "quorvel/base/path.hpp"
#include "quorvel/dataset/meta.hpp"
#include "quorvel/dataset/png.hpp"

namespace quorvel::dataset::analyze {
namespace {

using error::Error;
using reader::EpisodeData;
using Rows = std::vector<std::vector<float>>;

// Starting sentinel for every dof's running minimum (its maximum starts at -kInf), and the period
// used when fps is 0.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kState = "observation.state";
constexpr std::string_view kAction = "action";
// Pair sums are kept only for features of 2 to 32 dofs: a 32-dof feature holds 32*31/2 = 496 sums
// per feature, while larger features skip the corridor check.
constexpr std::size_t kPairSumMaxDim = 32;
// eval_duplicates stops adding D015 findings once it has made this many.
constexpr std::size_t kMaxDuplicateFindings = 8;

// Every structural problem met while reading or sizing is reported through this one error kind.
Error invalid(std::string detail) { return Error::invalid_dataset(std::move(detail)); }

// Position of the pair a < b in the upper triangle without the diagonal.
std::size_t pair_index(std::size_t a, std::size_t b, std::size_t dim) {
  // Requires a < b < dim, and follows the nested a/b loop order in accumulate. Example with dim 4:
  // the pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3) get indices 0..5, and a=1, b=3 gives 4 - 1 + 1 =
  // 4.
  return a * dim - a * (a + 1) / 2 + (b - a - 1);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Compares raw bit patterns, so two NaNs with equal bits count as equal while 0.0 and -0.0 do
  // not. Two empty vectors are equal without memcmp touching their data pointers.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_rows(const Rows& a, const Rows& b) {
  // Unequal row counts or any single unequal row make the two sequences differ.
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (!same_bits(a[r], b[r])) return false;
  }
  return true;
}

// A running FNV-1a over little-endian integers and text.
struct Fnv {
  // Each call seeds fnv1a64 with the hash so far, so the order of calls is part of the result.
  std::uint64_t h = kFnv1a64Offset;
  void u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    // Bytes are taken low to high by shifting, so the hash is the same on any host byte order.
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h = fnv1a64(b, h);
  }
  void f32(float x) {
    // bit_cast hands the hash the exact float bits, including NaN payloads and the sign of zero.
    const std::uint32_t v = std::bit_cast<std::uint32_t>(x);
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    h = fnv1a64(b, h);
  }
  // Text is hashed without its length, so the boundary between a name and the numbers that follow
  // it is not encoded.
  void text(std::string_view s) { h = fnv1a64(s, h); }
};

// Bin of x among `bins` equal bins over [min, min + range]: computed and
// clamped in double, so NaN and -inf land in the first bin, +inf and
// everything past the maximum in the last, and the integer conversion only
// ever sees a value in range.
std::size_t bin_of(double x, double min, double range, std::uint64_t bins) {
  const double nb = static_cast<double>(bins);
  const double v = nb * (x - min) / range;
  // Worked example: bins 10, min 0, range 2, x 1.3 gives v 6.5 and bin 6; x 2.0 gives v 10, which
  // is clamped to bin 9. A NaN v fails the >= test and returns 0.
  if (!(v >= 0.0)) return 0;
  if (v >= nb) return static_cast<std::size_t>(bins - 1);
  return static_cast<std::size_t>(v);
}

// A view over the string's own bytes with no copy; it is valid only while s lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds an unanchored finding; callers set feature, episode, dof or frame afterwards as needed.
Finding make(std::string_view code, Severity sev, std::string message, std::string_view hint) {
  Finding f;
  f.code = std::string(code);
  f.severity = sev;
  f.message = std::move(message);
  f.fix_hint = std::string(hint);
  return f;
}

// The rank used by the report's order.
int rank(Severity s) { return static_cast<int>(s); }

template <class T>
int cmp_opt(const std::optional<T>& a, const std::optional<T>& b) {
  // An empty optional sorts before a filled one, and two empties compare equal. Example: a empty
  // and b set gives 0 - 1 = -1.
  if (!a.has_value() || !b.has_value()) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  if (*a < *b) return -1;
  if (*b < *a) return 1;
  return 0;
}

bool finding_before(const Finding& a, const Finding& b) {
  // Sort keys in order are severity rank, code, feature, episode and dof. The frame is not a key,
  // so ties keep the order in which they were added, through the stable sort in into_report.
  if (rank(a.severity) != rank(b.severity)) return rank(a.severity) < rank(b.severity);
  if (a.code != b.code) return a.code < b.code;  // std::string compares bytes as unsigned char
  if (const int c = cmp_opt(a.feature, b.feature); c != 0) return c < 0;
  if (const int c = cmp_opt(a.episode, b.episode); c != 0) return c < 0;
  return cmp_opt(a.dof, b.dof) < 0;
}

}  // namespace

std::string_view severity_text(Severity s) {
  switch (s) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  // Reached only for a value outside the three enumerators, which is then shown as "error".
  return "error";
}

// Population standard deviation (m2 divided by count, not count - 1) over finite samples only; 0
// when the dof had none.
double DofAcc::std() const { return count == 0 ? 0.0 : std::sqrt(m2 / static_cast<double>(count)); }
// With count 0, min and max still hold the +inf/-inf sentinels, and max - min would be -inf;
// returning 0 keeps such a dof below any positive spread floor.
double DofAcc::range() const { return count == 0 ? 0.0 : max - min; }

// ---- setup ------------------------------------------------------------------

Result<Analyzer> Analyzer::create(const reader::DatasetReader& reader, const AnalyzerConfig& config) {
  // Sizes first: a declared shape is untrusted, and every accumulator below is
  // sized from it.
  std::vector<std::pair<const std::string*, std::uint64_t>> dims;
  // Values per frame summed over all accepted features; it never exceeds kMaxFrameValues, so the
  // subtraction in the check below cannot wrap.
  std::uint64_t total = 0;
  for (const auto& [name, f] : reader.info().features) {
    // Only float32 features other than timestamp are accumulated; video, integer and other dtypes
    // are skipped here.
    if (f.dtype != "float32" || name == "timestamp") continue;
    // A zero anywhere in the shape is refused before shape_values multiplies the shape out.
    const bool zero = std::find(f.shape.begin(), f.shape.end(), std::uint64_t{0}) != f.shape.end();
    if (zero) return err(invalid(format("feature '{}': empty shape", name)));
    const std::optional<std::uint64_t> dim = meta::shape_values(f.shape);
    // A shape_values result with no value gets the same "too many values" refusal as one past the
    // limit. Writing the check as dim > limit - total avoids overflowing total + dim.
    if (!dim || *dim > kMaxFrameValues - total) {
      return err(invalid(format("feature '{}': shape {} declares too many values (the doctor takes at most {} values "
                                "per frame over all vector features)",
                                name, meta::shape_text(f.shape), kMaxFrameValues)));
    }
    total += *dim;
    // The pointer refers to a key of reader.info().features, which this function does not modify.
    dims.emplace_back(&name, *dim);
  }

  // The Analyzer is built only after every shape has passed, so a partly sized analyzer is never
  // returned.
  Analyzer a(reader, config);
  for (const auto& [name, dim] : dims) {
    FeatAcc acc;
    acc.dim = dim;
    const json::Value& names = reader.info().features.at(*name).names;
    // Names are kept only when info.json lists exactly dim of them. Non-string entries become
    // empty, and dof_label prints those dofs without a name.
    if (names.is_array() && names.as_array().size() == dim) {
      acc.names.reserve(dim);
      for (const json::Value& v : names.as_array()) acc.names.push_back(v.is_string() ? v.as_string() : std::string());
    }
    // One slot per unordered pair of distinct dofs: dim 3 gets 3 slots and dim 32 gets 496.
    if (dim >= 2 && dim <= kPairSumMaxDim) acc.pair_sums.assign(dim * (dim - 1) / 2, 0.0);
    DofAcc empty;
    empty.min = kInf;
    empty.max = -kInf;
    // Each dof starts with count 0 and inverted bounds, so its first finite value sets both min
    // and max.
    acc.dofs.assign(dim, empty);
    acc.nonfinite.assign(dim, 0);
    a.feats_.emplace(*name, std::move(acc));
  }
  // These two flags gate the echo scan, the reservoir samples, the contradiction check, and which
  // features are fingerprinted.
  a.has_state_ = a.feats_.contains(std::string(kState));
  a.has_action_ = a.feats_.contains(std::string(kAction));
  return a;
}

std::uint64_t Analyzer::next_u64() {
  // The generator is rebuilt from the stored state on every draw and its state written back, so
  // the sequence depends only on the seed and the number of draws.
  SplitMix64 g(rng_state_);
  const std::uint64_t z = g.next_u64();
  rng_state_ = g.state();
  return z;
}

std::string Analyzer::dof_label(const FeatAcc& f, std::uint64_t j) const {
  if (j < f.names.size() && !f.names[j].empty()) return format("dof {} ('{}')", j, f.names[j]);
  return format("dof {}", j);
}

// ---- pass 1 -------------------------------------------------------------------

Status Analyzer::pass1() {
  // Episodes go in reader order: position pos lines up episode_lengths_ and fingerprints_ with
  // reader_->episodes(), and eval_lengths and eval_duplicates rely on that alignment.
  const std::size_t n_eps = reader_->episodes().size();
  for (std::size_t pos = 0; pos < n_eps; ++pos) {
    // Rows as stored: a row of the wrong width is refused below, in the
    // doctor's own words.
    QV_TRY(ep, reader_->read_episode(pos, reader::RowWidths::AsStored));
    episode_lengths_.push_back(ep->timestamps.size());
    // keep_video_timestamps and scan_timestamps look only at timestamps. accumulate then refuses
    // any row of the wrong width, so the later scans index only rows that passed that check.
    keep_video_timestamps(*ep);
    scan_timestamps(*ep);
    // On a row-width or missing-feature error, pass1 returns that error at once; acc itself is
    // unused.
    QV_TRY(acc, accumulate(*ep));
    scan_echo(*ep);
    scan_frozen_tail(*ep);
    fingerprint(*ep);
    offer_samples(*ep);
    scan_cameras(*ep);
  }
  return {};
}

// The video check looks each frame up as lerobot does, at its stored
// timestamp; kept only where there is video to check.
void Analyzer::keep_video_timestamps(const EpisodeData& ep) {
  // Without a video_path template there are no mp4s to check, so no timestamps are kept.
  if (!reader_->info().video_path) return;
  std::vector<float>& kept = video_timestamps_[ep.episode_index];
  kept.reserve(ep.timestamps.size());
  // Narrowed with to_f32 before storing; eval_video_spans attaches these only when their count
  // equals the span's frame count.
  for (const double t : ep.timestamps) kept.push_back(to_f32(t));
}

void Analyzer::scan_timestamps(const EpisodeData& ep) {
  const auto& t = ep.timestamps;
  const std::size_t n = t.size();
  const std::uint64_t bad =
      static_cast<std::uint64_t>(std::count_if(t.begin(), t.end(), [](double x) { return !std::isfinite(x); }));
  if (bad > 0) {
    Finding f = make("D016", Severity::Error,
                     format("episode {}: {} of {} timestamps are non-finite (NaN/inf) — delta-timestamp windowing "
                            "pairs garbage frames, and the timestamp regularity check (D010) is blind until this is "
                            "fixed",
                            ep.episode_index, bad, n),
                     "the recording pipeline wrote invalid timestamps; re-record the episode or rewrite its "
                     "timestamps to frame_index/fps");
    f.episode = ep.episode_index;
    add(std::move(f));
    // The function ends here so that an episode with non-finite timestamps never also gets a D010
    // from meaningless differences.
    return;
  }
  // Fewer than two timestamps give no interval to judge.
  if (n < 2) return;
  const std::uint32_t fps = reader_->info().fps;
  // fps 0 declares no period: every deviation is then NaN and only
  // non-positive intervals count as irregular.
  const double period = fps == 0 ? kInf : 1.0 / static_cast<double>(fps);
  std::optional<std::size_t> worst;
  double worst_dev = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double dt = t[i] - t[i - 1];
    // Relative deviation from the period. Example: fps 30 gives a period of 0.0333 s, and dt 0.05
    // s gives dev 0.5.
    const double dev = std::fabs(dt - period) / period;
    // A frame pair is irregular when its interval is non-positive or its deviation exceeds the
    // tolerance; a NaN deviation fails the > test, so only non-positive intervals count.
    if (!(dt <= 0.0 || dev > config_->timestamp_tolerance)) continue;
    // The strict > keeps the earliest pair on equal deviations. A NaN worst_dev is never beaten,
    // so with fps 0 the first non-positive interval is the one reported.
    if (!worst || dev > worst_dev) {
      worst = i;
      worst_dev = dev;
    }
  }
  if (!worst) return;
  const double dt = t[*worst] - t[*worst - 1];
  Finding f = make("D010", Severity::Warning,
                   format("episode {}: timestamps are irregular — worst at frame {}, dt = {:.6}s where fps {} implies "
                          "{:.6}s; delta-timestamp windowing and action chunking will pair misaligned frames",
                          ep.episode_index, *worst, dt, fps, period),
                   "re-record with a steady clock, or rewrite timestamps to frame_index/fps if the frames really are "
                   "evenly spaced");
  f.episode = ep.episode_index;
  // The frame recorded is the later frame of the worst pair, i.e. t[*worst].
  f.frame = *worst;
  add(std::move(f));
}

Status Analyzer::accumulate(const EpisodeData& ep) {
  // Every accumulated feature must be present in every episode; a missing one aborts the whole
  // pass.
  for (auto& [name, acc] : feats_) {
    const auto it = ep.vectors.find(name);
    if (it == ep.vectors.end()) {
      return err(invalid(format("episode {}: feature '{}' missing from data", ep.episode_index, name)));
    }
    const std::size_t dim = acc.dofs.size();
    for (const std::vector<float>& row : it->second) {
      if (row.size() != dim) {
        return err(invalid(format("episode {}: feature '{}' row has {} values, info.json declares {}",
                                  ep.episode_index, name, row.size(), dim)));
      }
      bool finite = true;
      for (std::size_t j = 0; j < dim; ++j) {
        const double x = row[j];
        if (!std::isfinite(x)) {
          // Non-finite values are counted per dof and left out of count, mean, m2, min and max, so
          // rows can exceed a dof's count.
          ++acc.nonfinite[j];
          finite = false;
          continue;
        }
        DofAcc& d = acc.dofs[j];
        d.count += 1;
        // Welford's update. Example with values 1 then 3: after 1 the mean is 1 and m2 is 0; after
        // 3, delta is 2, the mean becomes 2, m2 grows by 2*1 = 2, and std = sqrt(2/2) = 1.
        const double delta = x - d.mean;
        d.mean += delta / static_cast<double>(d.count);
        d.m2 += delta * (x - d.mean);
        if (x < d.min) d.min = x;
        if (x > d.max) d.max = x;
      }
      // A row holding any non-finite value adds nothing to pair_sums.
      if (finite && !acc.pair_sums.empty()) {
        std::size_t p = 0;  // pairs in the order of pair_index
        for (std::size_t a = 0; a < dim; ++a) {
          const double xa = row[a];
          for (std::size_t b = a + 1; b < dim; ++b) acc.pair_sums[p++] += xa * static_cast<double>(row[b]);
        }
      }
      // rows counts every row of the feature, finite or not; D016 and D001 report it as the frame
      // total.
      acc.rows += 1;
    }
  }
  return {};
}

void Analyzer::scan_echo(const EpisodeData& ep) {
  if (!has_state_ || !has_action_) return;
  // at() cannot throw here: has_state_ and has_action_ mean both features are accumulated, and
  // accumulate has already checked this episode holds them.
  const Rows& s = ep.vectors.at(std::string(kState));
  const Rows& a = ep.vectors.at(std::string(kAction));
  const std::size_t n = std::min(s.size(), a.size());
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t len = s[r].size();
    // Rows of unequal width or zero width are skipped, so state and action of different dims add
    // nothing to the echo sums.
    if (len == 0 || a[r].size() != len) continue;
    double sum = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const double d = static_cast<double>(a[r][k]) - static_cast<double>(s[r][k]);
      sum += d * d;
    }
    // Squared differences are summed over every compared value, and echo_count_ counts those
    // values; eval_echo takes sqrt(sum/count) as the RMS difference.
    echo_sum_sq_ += sum;
    echo_count_ += len;
  }
}

void Analyzer::scan_frozen_tail(const EpisodeData& ep) {
  const std::uint64_t k = config_->frozen_tail_frames;
  const std::size_t n = ep.timestamps.size();
  // k below 2 would compare no rows, and k above n leaves too few frames; either case, or no
  // features, produces no finding.
  if (k < 2 || k > n || feats_.empty()) return;
  for (const auto& [name, acc] : feats_) {
    const Rows& rows = ep.vectors.at(name);
    if (rows.size() != n) return;  // rows and timestamps come from one window; never index past either
    const std::vector<float>& last = rows[n - 1];
    // Rows n-k to n-2 are compared with row n-1, so all k last rows are equal. Example with n=10,
    // k=3: rows 7 and 8 are checked against row 9.
    for (std::size_t r = n - k; r + 1 < n; ++r) {
      // A single feature still moving in the tail ends the scan without a finding; every feature
      // must be frozen.
      if (!same_bits(rows[r], last)) return;
    }
  }
  Finding f = make("D011", Severity::Warning,
                   format("episode {}: the last {} frames are bit-identical across every vector feature — the robot "
                          "froze before the recording stopped; the policy will learn to stall at the end of the task",
                          ep.episode_index, k),
                   "trim the frozen tail (split the episode at the last moving frame and delete the remainder via "
                   "the edit ops)");
  f.episode = ep.episode_index;
  // The frame recorded is the first frozen one.
  f.frame = n - k;
  add(std::move(f));
}

void Analyzer::fingerprint(const EpisodeData& ep) {
  Fnv h;
  // The row count goes in first, so episodes whose values form the same stream but differ in
  // length hash apart.
  h.u64(ep.timestamps.size());
  auto feed = [&](const std::string& name) {
    h.text(name);
    for (const auto& row : ep.vectors.at(name)) {
      for (const float x : row) h.f32(x);
    }
  };
  // When state exists, only state is hashed, so episodes with equal states but different actions
  // share a fingerprint; eval_duplicates later tells those two cases apart.
  if (has_state_) {
    feed(std::string(kState));
  } else {
    for (const auto& [name, acc] : feats_) feed(name);
  }
  // One fingerprint per episode, in pass order, which is also the reader position used to re-read
  // it.
  fingerprints_.push_back(h.h);
}

void Analyzer::offer_samples(const EpisodeData& ep) {
  // A sample_cap of 0 turns sampling off; without both features there is nothing to pair.
  if (!has_state_ || !has_action_ || config_->sample_cap == 0) return;
  const Rows& s = ep.vectors.at(std::string(kState));
  const Rows& a = ep.vectors.at(std::string(kAction));
  const std::size_t n = std::min(s.size(), a.size());
  for (std::size_t r = 0; r < n; ++r) {
    // rows_seen_ counts every offered row over all episodes and is the denominator of the
    // replacement draw.
    rows_seen_ += 1;
    // While the reservoir fills, rows are copied in order with no random draw.
    if (samples_.size() < config_->sample_cap) {
      samples_.push_back(Sample{s[r], a[r], ep.episode_index, r});
      continue;
    }
    // Reservoir replacement: the t-th row replaces a slot with probability cap/t. Example with cap
    // 100 and rows_seen_ 400: j falls in 0..399, and the row is kept only when j < 100, one time
    // in four.
    const std::uint64_t j = next_u64() % rows_seen_;
    if (j < samples_.size()) samples_[j] = Sample{s[r], a[r], ep.episode_index, r};
  }
}

void Analyzer::scan_cameras(const EpisodeData& ep) {
  for (const auto& image : ep.images) {
    // Named references, not structured bindings: clang 14 cannot capture
    // those in the lambda below.
    const std::string& name = image.first;
    const std::vector<std::string>& frames = image.second;
    const std::size_t n = frames.size();
    std::uint64_t undecodable = 0, black = 0, white = 0, single = 0, duplicates = 0;
    std::string first_failure;
    std::vector<double> brightness;
    bool have_prev = false;  // false after a failed frame: it breaks the duplicate chain
    std::uint64_t prev_hash = 0;
    for (const std::string& bytes : frames) {
      auto d = png::decode_8bit(bytes_of(bytes));
      if (!d.ok()) {
        // Only the first decode error's text is kept; later failures just add to the count.
        if (undecodable++ == 0) first_failure = d.error();
        have_prev = false;
        continue;
      }
      // Colour samples only: the first of each pixel for grey (with or
      // without alpha), the first three for RGB(A).
      const std::size_t c = d->channels == 0 ? 1 : d->channels;
      // Example: an RGBA image has stride 4 and 3 colour samples per pixel, while grey+alpha has
      // stride 2 and 1 sample.
      const std::size_t colour = c <= 2 ? 1 : 3;
      const std::vector<std::uint8_t>& px = d->pixels;
      // Bytes after the last whole pixel are ignored.
      const std::size_t pixels = px.size() / c;
      std::uint64_t sum = 0;
      std::uint8_t lo = 255, hi = 0;
      for (std::size_t p = 0; p < pixels; ++p) {
        for (std::size_t k = 0; k < colour; ++k) {
          const std::uint8_t v = px[p * c + k];
          sum += v;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
      const double samples = static_cast<double>(pixels * colour);
      // Mean colour level on a 0 to 1 scale; an image with no pixels records 0.
      brightness.push_back(samples > 0 ? static_cast<double>(sum) / samples / 255.0 : 0.0);
      // Checked in order: black (every sample 0), then white (every sample 255), then any other
      // single value. An image with no pixels keeps hi 0 and counts as black.
      if (hi == 0) {
        ++black;
      } else if (lo == 255) {
        ++white;
      } else if (lo == hi) {
        ++single;
      }
      // The hash covers the whole decoded buffer including alpha, and equal hashes are counted as
      // duplicates without comparing bytes.
      const std::uint64_t h = fnv1a64(std::span<const std::uint8_t>(px));
      // Each frame is compared only with the previous decoded frame, so only consecutive repeats
      // count.
      if (have_prev && prev_hash == h) ++duplicates;
      have_prev = true;
      prev_hash = h;
    }

    auto anchored = [&](Finding f) {
      f.feature = name;
      f.episode = ep.episode_index;
      add(std::move(f));
    };
    // At most one D012 error per camera per episode, carrying the failure count and the first
    // error text.
    if (undecodable > 0) {
      anchored(make("D012", Severity::Error,
                    format("episode {} feature '{}': {} of {} frames cannot be decoded ({}) — the dataloader will "
                           "crash or silently drop these frames",
                           ep.episode_index, name, undecodable, n, first_failure),
                    "re-encode or delete the affected episode; check the camera pipeline that produced the bytes"));
    }
    // The description lists only nonzero counts, for example "3 all-black, 1 single-color".
    if (black + white + single > 0) {
      std::string desc;
      auto part = [&](std::uint64_t count, std::string_view what) {
        if (count == 0) return;
        if (!desc.empty()) desc += ", ";
        desc += format("{} {}", count, what);
      };
      part(black, "all-black");
      part(white, "all-white");
      part(single, "single-color");
      anchored(make("D012", Severity::Warning,
                    format("episode {} feature '{}': {} frames out of {} — the camera fed no usable signal; a vision "
                           "policy trained on this input is blind here",
                           ep.episode_index, name, desc, n),
                    "check camera power/exposure/connection for this take and delete the episode if the whole "
                    "stream is dead"));
    }
    if (n >= 2) {
      // There are n - 1 consecutive pairs; pairs broken by a failed frame still count in the
      // denominator.
      const double share = static_cast<double>(duplicates) / static_cast<double>(n - 1);
      if (share > config_->duplicate_frame_fraction) {
        anchored(make("D013", Severity::Info,
                      format("episode {} feature '{}': {:.0}% of consecutive frames are exact duplicates — the camera "
                             "delivered fewer real frames than the recorded fps claims, so visual dynamics are slower "
                             "than labeled",
                             ep.episode_index, name, 100.0 * static_cast<double>(duplicates) /
                                                         static_cast<double>(n - 1)),
                      "check the camera's true frame rate against the dataset fps; consider recording at the rate "
                      "the camera actually sustains"));
      }
    }
    // Only decoded frames have a brightness, so m can be smaller than n.
    const std::size_t m = brightness.size();
    if (m >= 2) {
      // Two passes: the mean first, then the centred sums.
      double mean = 0;
      for (const double b : brightness) mean += b;
      mean /= static_cast<double>(m);
      // Least-squares slope of brightness against frame index, with kbar the mean index.
      const double kbar = static_cast<double>(m - 1) / 2.0;
      double num = 0, den = 0;
      for (std::size_t k = 0; k < m; ++k) {
        const double dk = static_cast<double>(k) - kbar;
        num += dk * (brightness[k] - mean);
        den += dk * dk;
      }
      const double slope = den > 0 ? num / den : 0.0;
      // Drift is the fitted change over the whole take. Example with brightness 0.2, 0.3, 0.4:
      // mean 0.3, kbar 1, num 0.2, den 2, slope 0.1, drift 0.2.
      const double drift = slope * static_cast<double>(m - 1);
      if (std::fabs(drift) > config_->brightness_drift) {
        anchored(make("D014", Severity::Info,
                      format("episode {} feature '{}': mean brightness drifts by {:.2} (on the 0–1 scale) from start "
                             "to end — auto-exposure or lighting changed mid-take; the policy may key on brightness "
                             "instead of the scene",
                             ep.episode_index, name, drift),
                      "lock camera exposure/white balance and keep lighting constant during recording"));
      }
    }
  }
}

// ---- pass 2 -------------------------------------------------------------------

Status Analyzer::pass2() {
  // The total frame count comes from pass 1; with no frames or no bins, pass 2 leaves hists_
  // empty.
  std::uint64_t total = 0;
  for (const std::uint64_t n : episode_lengths_) total += n;
  const std::uint64_t bins = config_->hist_bins;
  if (total == 0 || bins == 0) return {};
  for (const auto& [name, acc] : feats_) {
    // One histogram per dof of every feature, each with hist_bins counters starting at zero.
    hists_[name].assign(acc.dofs.size(), HistDof{std::vector<std::uint64_t>(bins, 0)});
  }
  // Per action dof, a pair of counters: rows at the minimum and rows at the maximum.
  if (has_action_) action_saturation_.assign(feats_.at(std::string(kAction)).dofs.size(), {0, 0});
  const std::size_t n_eps = reader_->episodes().size();
  for (std::size_t pos = 0; pos < n_eps; ++pos) {
    // Each episode is read again because the bin edges need the min and max that pass 1 found.
    QV_TRY(ep, reader_->read_episode(pos, reader::RowWidths::AsStored));
    QV_TRY(b, bin_episode(*ep));
  }
  return {};
}

Status Analyzer::bin_episode(const EpisodeData& ep) {
  const std::uint64_t bins = config_->hist_bins;
  for (const auto& [name, acc] : feats_) {
    const auto it = ep.vectors.find(name);
    if (it == ep.vectors.end()) {
      return err(invalid(format("episode {}: feature '{}' missing from data", ep.episode_index, name)));
    }
    const bool is_action = name == kAction;
    std::vector<HistDof>& hist = hists_.at(name);
    const std::size_t dim = acc.dofs.size();
    for (const std::vector<float>& row : it->second) {
      // The files may have changed since pass 1: a row is checked again
      // before it indexes anything.
      if (row.size() != dim) {
        return err(invalid(format("episode {}: feature '{}' row has {} values, info.json declares {}",
                                  ep.episode_index, name, row.size(), dim)));
      }
      for (std::size_t k = 0; k < dim; ++k) {
        const DofAcc& d = acc.dofs[k];
        const double range = d.range();
        // Dofs narrower than spread_floor, or with a NaN range, are neither binned nor counted for
        // saturation; eval_saturation, eval_coverage and into_report skip or fill those dofs to
        // match.
        if (!(range >= config_->spread_floor)) continue;
        // Non-finite values are still binned, going to the first or last bin as bin_of describes.
        const double x = row[k];
        ++hist[k].counts[bin_of(x, d.min, range, bins)];
        if (is_action) {
          // Tolerance relative to the range, with an absolute floor. Example: a range of 2 gives
          // 2e-6.
          const double tol = std::max(1e-6 * range, 1e-12);
          if (std::fabs(x - d.min) <= tol) ++action_saturation_[k].first;
          if (std::fabs(x - d.max) <= tol) ++action_saturation_[k].second;
        }
      }
    }
  }
  return {};
}

// ---- evaluate -----------------------------------------------------------------

Status Analyzer::evaluate() {
  // The call order fixes the insertion order of findings with equal sort keys. The three TRY steps
  // can end the evaluation on file, parse or read errors, and the checks after a failing step do
  // not run.
  eval_nonfinite();
  eval_constant();
  QV_TRY(st, eval_stats_file());
  eval_saturation();
  eval_echo();
  eval_tiny_actions();
  eval_contradictions();
  eval_coverage();
  eval_corridor();
  eval_lengths();
  QV_TRY(dup, eval_duplicates());
  QV_TRY(spans, eval_video_spans());
  return {};
}

void Analyzer::eval_nonfinite() {
  for (const auto& [name, acc] : feats_) {
    for (std::size_t j = 0; j < acc.dofs.size(); ++j) {
      // Only dofs with at least one non-finite value are reported.
      if (acc.nonfinite[j] == 0) continue;
      Finding f = make("D016", Severity::Error,
                       format("feature '{}' {}: {} of {} frames hold a non-finite value (NaN/inf) — every loss "
                              "touching them turns NaN and training silently diverges; all other stats for this dof "
                              "exclude them",
                              name, dof_label(acc, j), acc.nonfinite[j], acc.rows),
                       "find the affected episodes and re-record or delete them; non-finite values usually mean a "
                       "sensor dropout or a math error in the recording pipeline");
      f.feature = name;
      f.dof = j;
      add(std::move(f));
    }
  }
}

void Analyzer::eval_constant() {
  for (const auto& [name, acc] : feats_) {
    // A feature with one row or none has no spread to judge.
    if (acc.rows <= 1) continue;
    for (std::size_t j = 0; j < acc.dofs.size(); ++j) {
      if (!(acc.dofs[j].std() < config_->spread_floor)) continue;
      Finding f = make("D001", Severity::Warning,
                       format("feature '{}' {}: constant at {:.6} across all {} frames — this joint never moves; the "
                              "policy will learn to ignore it, and std-based normalization divides by ~zero",
                              name, dof_label(acc, j), acc.dofs[j].mean, acc.rows),
                       "verify the recording pipeline actually drives/reads this dof, or drop it from the feature");
      f.feature = name;
      f.dof = j;
      add(std::move(f));
    }
  }
}

Status Analyzer::eval_stats_file() {
  std::uint64_t total = 0;
  for (const std::uint64_t n : episode_lengths_) total += n;
  // With no features or no frames there are no computed stats to compare against.
  if (feats_.empty() || episode_lengths_.empty() || total == 0) return {};
  constexpr std::string_view kRegenerate = "regenerate meta/stats.json from the data";

  // Any read failure, not only a missing file, becomes the D002 "missing" finding.
  auto text = read_regular_text_file(path_join(reader_->root(), meta::kStatsPath));
  if (!text.ok()) {
    add(make("D002", Severity::Error,
             "meta/stats.json is missing — lerobot normalizes with these values; without them training cannot even "
             "start",
             "regenerate the stats (rewrite the dataset through the quorvel edit ops or lerobot's compute_stats)"));
    return {};
  }
  // A file that does not parse as JSON ends the evaluation with an error rather than a finding.
  QV_TRY(doc, json::parse(*text));
  // A non-object or empty document gives every feature a "no entry" finding.
  const bool usable = doc->is_object() && !doc->as_object().empty();

  for (const auto& [name, acc] : feats_) {
    // name is bound by init-capture because the structured binding itself is not captured
    // directly.
    auto feature_finding = [&, &name = name](std::string message, std::string_view hint) {
      Finding f = make("D002", Severity::Error, std::move(message), hint);
      f.feature = name;
      return f;
    };
    const json::Value* entry = usable ? doc->find(name) : nullptr;
    if (entry == nullptr) {
      add(feature_finding(format("feature '{}' has no entry in meta/stats.json — normalization will fail or "
                                 "silently pass raw values through",
                                 name),
                          kRegenerate));
      continue;
    }
    for (const std::string_view key : {std::string_view("mean"), std::string_view("std")}) {
      // The entry must be a non-empty object, or the key counts as missing.
      const json::Value* list = entry->is_object() && !entry->as_object().empty() ? entry->find(key) : nullptr;
      // An empty array passes as flat and then fails the size check, since every feature has at
      // least one dof.
      const bool flat = list != nullptr && list->is_array() &&
                        std::all_of(list->as_array().begin(), list->as_array().end(),
                                    [](const json::Value& v) { return v.is_number(); });
      if (!flat) {
        add(feature_finding(format("feature '{}': meta/stats.json '{}' is missing or not a flat number list — "
                                   "normalization cannot use it",
                                   name, key),
                            kRegenerate));
        continue;
      }
      const json::Value::Array& stored = list->as_array();
      if (stored.size() != acc.dofs.size()) {
        add(feature_finding(format("feature '{}': meta/stats.json '{}' has {} entries but the feature has {} dofs "
                                   "— stats belong to a different schema",
                                   name, key, stored.size(), acc.dofs.size()),
                            kRegenerate));
        continue;
      }
      // The worst dof: largest excess, the last on ties; a NaN excess ranks
      // above every number.
      std::optional<std::size_t> worst;
      double worst_excess = 0, worst_s = 0, worst_a = 0;
      for (std::size_t j = 0; j < stored.size(); ++j) {
        const double s = *stored[j].as_f64();
        const double a = key == "mean" ? acc.dofs[j].mean : acc.dofs[j].std();
        // Excess beyond an atol + rtol tolerance. Example with s 1.0, a 1.1, atol 0.01, rtol 0.01:
        // 0.1 - (0.01 + 0.011) = 0.079, which is over.
        const double excess =
            std::fabs(s - a) - (config_->stats_atol + config_->stats_rtol * std::max(std::fabs(s), std::fabs(a)));
        const bool beats = !worst || std::isnan(excess) || (!std::isnan(worst_excess) && excess >= worst_excess);
        if (beats) {
          worst = j;
          worst_excess = excess;
          worst_s = s;
          worst_a = a;
        }
      }
      // A finding is added only when the chosen worst excess is positive, with one finding per key
      // per feature.
      if (!worst || !(worst_excess > 0)) continue;
      Finding f = feature_finding(
          format("feature '{0}' {1}: meta/stats.json {2} = {3:.6} but the data's actual {2} is {4:.6} — every input "
                 "is normalized with the wrong {2}, silently mis-scaling training",
                 name, dof_label(acc, *worst), key, worst_s, worst_a),
          "regenerate meta/stats.json (rewrite through the quorvel edit ops or lerobot's compute_stats) — stale "
          "stats usually mean the data was edited without recomputing them");
      f.dof = *worst;
      add(std::move(f));
    }
  }
  return {};
}

void Analyzer::eval_saturation() {
  const auto it = feats_.find(std::string(kAction));
  // The check needs an action feature with at least one row and one dof.
  if (it == feats_.end() || it->second.rows == 0 || it->second.dofs.empty()) return;
  const FeatAcc& acc = it->second;
  const double rows = static_cast<double>(acc.rows);
  const double t = config_->saturation_fraction;
  const auto h = hists_.find(std::string(kAction));
  for (std::size_t j = 0; j < acc.dofs.size(); ++j) {
    const DofAcc& d = acc.dofs[j];
    const double range = d.range();
    if (!(range >= config_->spread_floor)) continue;
    const auto [at_min, at_max] =
        j < action_saturation_.size() ? action_saturation_[j] : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    std::string detail;
    // The maximum is tried first, then the minimum, then the histogram peak; each dof gets at most
    // one detail.
    if (static_cast<double>(at_max) / rows >= t) {
      detail = format("{:.0}% of frames sit exactly at the maximum ({:.4})", 100.0 * static_cast<double>(at_max) / rows,
                      d.max);
    } else if (static_cast<double>(at_min) / rows >= t) {
      detail = format("{:.0}% of frames sit exactly at the minimum ({:.4})", 100.0 * static_cast<double>(at_min) / rows,
                      d.min);
    } else if (h != hists_.end() && j < h->second.size() && !h->second[j].counts.empty()) {
      const auto& counts = h->second[j].counts;
      const auto peak_it = std::max_element(counts.begin(), counts.end());  // the first bin holding the peak
      const double peak = static_cast<double>(*peak_it);
      if (peak / rows >= t) {
        const double b = static_cast<double>(peak_it - counts.begin());
        detail = format("{:.0}% of frames collapse to a single value near {:.4}", 100.0 * peak / rows,
                        d.min + (b + 0.5) * range / static_cast<double>(counts.size()));
      }
    }
    if (detail.empty()) continue;
    Finding f = make("D003", Severity::Warning,
                     format("feature 'action' {}: {} — saturated/clipped commands; the policy mostly sees one label "
                            "and will slam that value at deployment",
                            dof_label(acc, j), detail),
                     "check teleop gain and command clipping; re-record with the dof actually exercised through its "
                     "range");
    f.feature = std::string(kAction);
    f.dof = j;
    add(std::move(f));
  }
}

void Analyzer::eval_echo() {
  if (!has_state_ || !has_action_ || echo_count_ == 0) return;
  // RMS of action minus state over every value compared in scan_echo.
  const double rms = std::sqrt(echo_sum_sq_ / static_cast<double>(echo_count_));
  const FeatAcc& state = feats_.at(std::string(kState));
  double var = 0;
  for (const DofAcc& d : state.dofs) var += d.std() * d.std();
  // Spread is the root of the mean per-dof variance. Example: stds 1 and 3 give sqrt((1+9)/2),
  // about 2.24.
  const double spread = std::sqrt(var / static_cast<double>(state.dofs.size()));
  // Reported only when state really moves and the RMS difference is below echo_ratio times that
  // spread.
  if (!(spread > config_->spread_floor && rms < config_->echo_ratio * spread)) return;
  Finding f = make("D004", Severity::Warning,
                   format("'action' is nearly identical to 'observation.state' (rms difference {:.6} vs state spread "
                          "{:.4}) — echo/lag labels; the policy can minimize loss by copying its input and will never "
                          "move the robot on its own",
                          rms, spread),
                   "if this is position control at high fps, train on delta actions or targets shifted by one step "
                   "instead of the raw echo");
  f.feature = std::string(kAction);
  add(std::move(f));
}

void Analyzer::eval_tiny_actions() {
  const auto ait = feats_.find(std::string(kAction));
  const auto sit = feats_.find(std::string(kState));
  if (ait == feats_.end() || ait->second.rows == 0 || sit == feats_.end()) return;
  std::vector<double> ranges;
  ranges.reserve(sit->second.dofs.size());
  // A dof with no finite values contributes a range of 0.
  for (const DofAcc& d : sit->second.dofs) ranges.push_back(d.range());
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end());
  // The median, taking the upper middle value for an even count. Example: ranges 1, 2, 4, 8 give
  // 4.
  const double typical = ranges[ranges.size() / 2];
  if (!(typical > config_->spread_floor)) return;
  const FeatAcc& acc = ait->second;
  for (std::size_t j = 0; j < acc.dofs.size(); ++j) {
    const double r = acc.dofs[j].range();
    // Dofs below the floor are skipped, so only moving but small action dofs are reported.
    if (!(r >= config_->spread_floor && r < config_->tiny_action_ratio * typical)) continue;
    Finding f = make("D005", Severity::Warning,
                     format("feature 'action' {}: range {:.2e} vs a typical state range of {:.2e} — actions are "
                            "numerically tiny; after normalization, sensor noise dominates the learning signal",
                            dof_label(acc, j), r, typical),
                     "check action units/scaling against the state (e.g. rad vs deg, normalized vs raw) before "
                     "training");
    f.feature = std::string(kAction);
    f.dof = j;
    add(std::move(f));
  }
}

void Analyzer::eval_contradictions() {
  if (samples_.size() < 2 || !has_state_ || !has_action_) return;
  const FeatAcc& state = feats_.at(std::string(kState));
  const FeatAcc& action = feats_.at(std::string(kAction));
  // Normalized RMS distance over the dofs whose spread is at least the floor;
  // nullopt when no dof qualifies.
  auto distance = [&](const FeatAcc& acc, const std::vector<float>& x,
                      const std::vector<float>& y) -> std::optional<double> {
    double sum = 0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < acc.dofs.size(); ++j) {
      const double sigma = acc.dofs[j].std();
      // Dofs whose std is below the floor are left out of both the sum and the count.
      if (!(sigma >= config_->spread_floor)) continue;
      const double d = (static_cast<double>(x[j]) - static_cast<double>(y[j])) / sigma;
      sum += d * d;
      ++used;
    }
    if (used == 0) return std::nullopt;
    return std::sqrt(sum / static_cast<double>(used));
  };
  struct Candidate {
    double da, ds;
    std::size_t i, k;
  };
  std::vector<Candidate> candidates;
  // Compares every pair in the reservoir, so the work grows with the square of sample_cap. The
  // state threshold is tested first, then the action threshold.
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    for (std::size_t k = i + 1; k < samples_.size(); ++k) {
      const Sample& si = samples_[i];
      const Sample& sk = samples_[k];
      // Width checks keep distance from indexing past a sample recorded with a different width.
      if (si.state.size() != state.dofs.size() || sk.state.size() != state.dofs.size()) continue;
      const auto ds = distance(state, si.state, sk.state);
      if (!ds || !(*ds < config_->contradiction_state_distance)) continue;
      if (si.action.size() != action.dofs.size() || sk.action.size() != action.dofs.size()) continue;
      const auto da = distance(action, si.action, sk.action);
      if (da && *da > config_->contradiction_action_distance) candidates.push_back({*da, *ds, i, k});
    }
  }
  // Largest action distance first; the stable sort keeps pair order (i, then k) on ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.da > b.da; });
  // max_contradictions caps how many of the ranked pairs become findings.
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(config_->max_contradictions, candidates.size()));
  for (std::size_t c = 0; c < keep; ++c) {
    const Candidate& x = candidates[c];
    const Sample& si = samples_[x.i];
    const Sample& sk = samples_[x.k];
    Finding f = make("D006", Severity::Warning,
                     format("episode {} frame {} vs episode {} frame {}: states are nearly identical (normalized "
                            "distance {:.3}) but the actions diverge (normalized distance {:.2}) — contradictory "
                            "supervision; behavior cloning averages these into an action nobody demonstrated",
                            si.episode, si.frame, sk.episode, sk.frame, x.ds, x.da),
                     "review the two demonstrations and delete the wrong one, or condition the policy on the missing "
                     "context (task/goal) that distinguishes them");
    f.feature = std::string(kAction);
    // The finding is anchored to the first sample of the pair; the second appears only in the
    // message.
    f.episode = si.episode;
    f.frame = si.frame;
    add(std::move(f));
  }
}

void Analyzer::eval_coverage() {
  const std::uint64_t bins = config_->hist_bins;
  std::uint64_t total = 0;
  for (const std::uint64_t n : episode_lengths_) total += n;
  // 2 * bins <= total, without the doubling overflowing.
  if (bins == 0 || bins > total / 2 || feats_.empty()) return;
  for (const auto& [name, acc] : feats_) {
    const auto h = hists_.find(name);
    if (h == hists_.end()) continue;
    // The minimum of the two sizes keeps j inside both the dofs and the histograms.
    const std::size_t n = std::min(acc.dofs.size(), h->second.size());
    for (std::size_t j = 0; j < n; ++j) {
      const DofAcc& d = acc.dofs[j];
      if (!(d.range() >= config_->spread_floor)) continue;
      const auto& counts = h->second[j].counts;
      const std::uint64_t visited =
          static_cast<std::uint64_t>(std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c > 0; }));
      // Occupancy is visited bins over hist_bins. Example: 3 of 20 bins is 0.15, reported when
      // below min_bin_occupancy.
      if (!(static_cast<double>(visited) / static_cast<double>(bins) < config_->min_bin_occupancy)) continue;
      Finding f = make("D007", Severity::Info,
                       format("feature '{}' {}: only {} of {} bins between min ({:.4}) and max ({:.4}) are ever "
                              "visited — coverage holes; the policy has no data for most of this dof's span and will "
                              "extrapolate there",
                              name, dof_label(acc, j), visited, bins, d.min, d.max),
                       "collect demonstrations passing through the unvisited region, or accept that the policy is "
                       "undefined there (if this dof is intentionally discrete, ignore this)");
      f.feature = name;
      f.dof = j;
      add(std::move(f));
    }
  }
}

void Analyzer::eval_corridor() {
  for (const auto& [name, acc] : feats_) {
    // Needs stored pair sums and at least two rows.
    if (acc.pair_sums.empty() || acc.rows <= 1) continue;
    const std::size_t dim = acc.dofs.size();
    const double rows = static_cast<double>(acc.rows);
    double sum = 0;
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < dim; ++a) {
      const double sa = acc.dofs[a].std();
      if (!(sa >= config_->spread_floor)) continue;
      for (std::size_t b = a + 1; b < dim; ++b) {
        const double sb = acc.dofs[b].std();
        if (!(sb >= config_->spread_floor)) continue;
        // Pearson correlation from E[ab] - E[a]E[b] over the product of population stds. Dofs
        // below the floor take no part in any pair.
        const double r =
            (acc.pair_sums[pair_index(a, b, dim)] / rows - acc.dofs[a].mean * acc.dofs[b].mean) / (sa * sb);
        sum += std::fabs(r);
        ++pairs;
      }
    }
    if (pairs == 0) continue;
    // Mean absolute correlation over the qualifying pairs only.
    const double mean = sum / static_cast<double>(pairs);
    if (!(mean > config_->corridor_correlation)) continue;
    Finding f = make("D008", Severity::Info,
                     format("feature '{}': mean |pairwise correlation| across its {} dofs is {:.2} — corridor-shaped "
                            "data (the dofs move in lockstep along one path); any state off that corridor is "
                            "out-of-distribution",
                            name, acc.dim, mean),
                     "vary the demonstrations (different starts, goals, speeds) so the dofs decorrelate and the "
                     "policy sees the workspace, not one line through it");
    f.feature = name;
    add(std::move(f));
  }
}

void Analyzer::eval_lengths() {
  const std::size_t n = episode_lengths_.size();
  // Fewer than four episodes give too little to estimate a typical length.
  if (n < 4) return;
  std::vector<std::uint64_t> sorted = episode_lengths_;
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t m = sorted[n / 2];
  auto dev = [m](std::uint64_t l) { return l >= m ? l - m : m - l; };  // no unsigned wrap
  std::vector<std::uint64_t> devs;
  devs.reserve(n);
  for (const std::uint64_t l : episode_lengths_) devs.push_back(dev(l));
  std::sort(devs.begin(), devs.end());
  // Median absolute deviation scaled by 1.4826, floored at one frame. Example with lengths 100,
  // 100, 102, 98, 300: the median is 100, the deviations sort to 0, 0, 2, 2, 200 with median 2,
  // the scale is 2.9652, and 300 gets z of about 67.4.
  const double scale = std::max(1.4826 * static_cast<double>(devs[n / 2]), 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = static_cast<double>(dev(episode_lengths_[i])) / scale;
    if (!(z > config_->length_z)) continue;
    // Position i of episode_lengths_ matches position i of the reader's episodes, because pass 1
    // filled it in that order.
    const std::int64_t episode = reader_->episodes()[i].episode_index;
    Finding f = make("D009", Severity::Info,
                     format("episode {}: length {} frames vs a median of {:.0} (robust z = {:.1}) — likely a stuck "
                            "recording, a concatenated take, or an aborted demo; it will dominate (or starve) the "
                            "sampling of its task",
                            episode, episode_lengths_[i], static_cast<double>(m), z),
                     "review the episode; split or delete it via the edit ops if it is not one clean demonstration");
    f.episode = episode;
    add(std::move(f));
  }
}

Status Analyzer::eval_duplicates() {
  if (feats_.empty()) return {};
  std::map<std::uint64_t, std::vector<std::size_t>> groups;
  // Episode positions are grouped by fingerprint; the ordered map makes group order depend only on
  // hash values.
  for (std::size_t pos = 0; pos < fingerprints_.size(); ++pos) groups[fingerprints_[pos]].push_back(pos);
  std::vector<std::string> fingerprinted;
  if (has_state_) {
    // Mirrors the choice in fingerprint(), so the collision test compares the same features that
    // were hashed.
    fingerprinted.emplace_back(kState);
  } else {
    for (const auto& [name, acc] : feats_) fingerprinted.push_back(name);
  }
  auto rows_of = [](const EpisodeData& ep, const std::string& name) -> const Rows* {
    const auto it = ep.vectors.find(name);
    return it == ep.vectors.end() ? nullptr : &it->second;
  };
  auto same_feature = [&](const EpisodeData& a, const EpisodeData& b, const std::string& name) {
    const Rows* ra = rows_of(a, name);
    const Rows* rb = rows_of(b, name);
    // A feature absent from both episodes counts as the same; absent from only one counts as
    // different.
    if (ra == nullptr || rb == nullptr) return ra == rb;
    return same_rows(*ra, *rb);
  };

  std::size_t made = 0;
  for (const auto& [hash, positions] : groups) {
    if (positions.size() < 2) continue;
    // Within a group, the first episode is read once, on demand, and every other member is
    // compared only with it.
    std::optional<EpisodeData> first;
    for (std::size_t g = 1; g < positions.size(); ++g) {
      // The cap is checked before any read, so no episode is read once the limit is reached.
      if (made == kMaxDuplicateFindings) return {};
      if (!first) {
        QV_TRY(a, reader_->read_episode(positions[0]));
        first = std::move(*a);
      }
      QV_TRY(b, reader_->read_episode(positions[g]));
      const EpisodeData& ea = *first;
      const EpisodeData& eb = *b;
      // Different lengths mean a hash match that cannot be a true duplicate.
      if (ea.timestamps.size() != eb.timestamps.size()) continue;
      // Equal hashes over unequal fingerprinted rows are a hash collision and produce no finding.
      const bool collided = std::any_of(fingerprinted.begin(), fingerprinted.end(),
                                        [&](const std::string& name) { return !same_feature(ea, eb, name); });
      if (collided) continue;
      // All features, actions included, decide which of the two messages applies.
      const bool differ = std::any_of(feats_.begin(), feats_.end(),
                                      [&](const auto& entry) { return !same_feature(ea, eb, entry.first); });
      const std::string_view detail =
          differ ? "identical state sequences but different actions — the same trajectory was labeled twice with "
                   "conflicting commands"
                 : "identical state sequences and identical actions — an accidental double-record that silently "
                   "double-weights this demonstration";
      Finding f = make("D015", Severity::Warning,
                       format("episode {} and episode {}: {}", ea.episode_index, eb.episode_index, detail),
                       "delete one of the copies via the edit ops");
      // Anchored to the first episode of the pair.
      f.episode = ea.episode_index;
      add(std::move(f));
      ++made;
    }
  }
  return {};
}

namespace {

// How D017 words what a span lacks in its mp4, after "the span from..tos".
std::string d017_text(const detail::SpanLack& lack, const std::string& rel, std::uint32_t fps) {
  using Kind = detail::SpanLack::Kind;
  switch (lack.kind) {
    case Kind::Unreadable:
      return format(" lies in {}, whose mp4 header cannot be read ({}) — lerobot cannot decode these frames either", rel,
                    lack.what);
    case Kind::PastEnd:
      return format(" reaches past the end of {}, which lasts {} — lerobot fails with a frame timestamp error when "
                    "training reaches the missing frames",
                    rel, lack.what);
    case Kind::Misplaced:
    case Kind::OtherFrame:
    case Kind::TorchcodecRate:
    case Kind::TorchcodecSeek:
    case Kind::PyavSeek:
      // These lacks share one wording and end with the remedy detail::remedy chooses for the kind
      // and fps.
      return format(" lies in {}, but {} — lerobot fails to decode that frame or gives another in its place; {}", rel,
                    lack.what, detail::remedy(lack, fps));
    case Kind::NotHeld:
      return format(" lies in {}, but {} — lerobot fails to decode that frame; write the whole mp4", rel, lack.what);
    case Kind::CutTail:
      return format(" lies in {}, which is cut off ({}), where a decoder may refuse the file or fail before the frames "
                    "ahead of the cut — {}",
                    rel, lack.what, lack.cut.empty() ? std::string("write the whole mp4") : lack.cut);
  }
  // Reached only for a kind outside the enumerators, which gives empty text.
  return {};
}

}  // namespace

// lerobot looks up every episode's span of each video feature in
// meta/episodes: columns absent from the file fail its load with a KeyError,
// a null or negative index names no mp4, and a null or non-finite time
// places no frame. Such an episode has no frames of the feature at all, so it
// is reported whatever the mp4s hold; only the episodes with a span go on to
// the check against their mp4.
Status Analyzer::eval_span_gaps() {
  constexpr std::string_view kHint =
      "encode the episode's frames into the feature's mp4 and write its span (chunk_index, file_index, "
      "from_timestamp, to_timestamp) in meta/episodes, or drop the feature from meta/info.json if its video is lost";
  for (const auto& [name, fi] : reader_->info().features) {
    if (fi.dtype != "video") continue;
    // Span gaps are loaded once per video feature; a load failure ends the evaluation.
    QV_TRY(gaps, reader::load_video_span_gaps(reader_->root(), name));
    for (const reader::VideoSpanGap& g : *gaps) {
      std::string why;
      switch (g.kind) {
        case reader::VideoSpanGap::Kind::Missing: why = format("the videos/{}/... columns are missing", name); break;
        case reader::VideoSpanGap::Kind::Null:
          why = format("its videos/{}/... values hold a null or a non-finite timestamp", name);
          break;
        case reader::VideoSpanGap::Kind::Negative:
          why = format("its videos/{}/chunk_index or file_index is negative", name);
          break;
      }
      Finding f = make("D017", Severity::Error,
                       format("episode {} feature '{}': no video span in meta/episodes ({}) — lerobot cannot load "
                              "the dataset",
                              g.episode_index, name, why),
                       kHint);
      f.feature = name;
      f.episode = g.episode_index;
      add(std::move(f));
    }
  }
  return {};
}

// lerobot decodes each video feature's frame for from_timestamp plus a
// frame's timestamp; a span whose frames the mp4 does not present at those
// times or does not hold, or an mp4 whose header cannot be read, fails
// training when it reaches those frames. The check is the writer's close's.
Status Analyzer::eval_video_spans() {
  // Gaps are reported even when info has no video_path template, before that early return.
  QV_TRY(gaps, eval_span_gaps());
  const meta::Info& info = reader_->info();
  if (!info.video_path) return {};
  constexpr std::string_view kHint =
      "re-encode the mp4 so it holds every frame of the span, or correct the episode's video timestamps in "
      "meta/episodes to the frames the file really holds";
  std::map<std::int64_t, std::uint64_t> lengths;
  for (const reader::EpisodeMeta& e : reader_->episodes())
    lengths.emplace(e.episode_index, static_cast<std::uint64_t>(e.length));
  const double fps = static_cast<double>(info.fps);
  for (const auto& [name, fi] : info.features) {
    if (fi.dtype != "video") continue;
    QV_TRY(spans, reader::load_video_spans(reader_->root(), name));
    // The spans on each mp4, judged together: a cut file fails the spans
    // whose frames lie past the cut, not those before it.
    std::map<std::string, std::vector<std::size_t>> by_file;
    std::vector<detail::SpanQuery> queries;
    for (const reader::VideoSpan& s : *spans) {
      // A path that is too long or does not format ends the evaluation with an error instead of a
      // finding.
      QV_TRY(fits, meta::check_path_length("video_path", *info.video_path, s.chunk_index, s.file_index, name));
      QV_TRY(rel, meta::format_path(*info.video_path, s.chunk_index, s.file_index, name));
      by_file[*rel].push_back(queries.size());
      const auto length = lengths.find(s.episode_index);
      // The frame count starts from the span's own times and fps, and is replaced by the episode
      // length from meta when that is positive.
      detail::SpanQuery q{s.from_timestamp, detail::span_frames(s.from_timestamp, s.to_timestamp, fps), {}};
      if (length != lengths.end() && length->second > 0) q.frames = length->second;
      // lerobot looks each frame up at from_timestamp plus its stored timestamp.
      if (const auto ts = video_timestamps_.find(s.episode_index);
          ts != video_timestamps_.end() && ts->second.size() == q.frames)
        q.timestamps = ts->second;
      queries.push_back(q);
    }
    for (const auto& [rel, members] : by_file) {
      std::vector<detail::SpanQuery> on_file;
      for (const std::size_t i : members) on_file.push_back(queries[i]);
      // Each mp4 is opened once for all its spans; verdict.spans is indexed in the same order as
      // members.
      const auto verdict = detail::file_verdict(detail::mp4_file_video(path_join(reader_->root(), rel)), on_file, fps);
      for (std::size_t m = 0; m < members.size(); ++m) {
        const reader::VideoSpan& s = (*spans)[members[m]];
        const auto& own = verdict.spans[m];
        // A span counts as hit by the cut tail when the whole tail is refused or the verdict marks
        // this span as near the tail.
        const bool tail = verdict.tail_refused || (m < verdict.near_tail.size() && verdict.near_tail[m]);
        // The span's own lack comes first; otherwise the tail lack applies if the span is hit by
        // the cut; otherwise there is nothing to report.
        const std::optional<detail::SpanLack>& lack = own ? own : tail ? verdict.tail : own;
        if (!lack) continue;
        const std::string span = format("episode {} feature '{}': the span {}..{}s", s.episode_index, name,
                                        s.from_timestamp, s.to_timestamp);
        Finding f = make("D017", Severity::Error, span + d017_text(*lack, rel, info.fps), kHint);
        f.feature = name;
        f.episode = s.episode_index;
        add(std::move(f));
      }
    }
  }
  return {};
}

// ---- report -------------------------------------------------------------------

DataReport Analyzer::into_report(std::string root) && {
  DataReport r;
  // The stable sort keeps the evaluation order among findings with equal keys, so the report order
  // is reproducible.
  std::stable_sort(findings_.begin(), findings_.end(), finding_before);
  for (const auto& [name, acc] : feats_) {
    FeatureSummary s;
    s.dim = acc.dim;
    for (const DofAcc& d : acc.dofs) {
      s.mean.push_back(d.mean);
      s.std.push_back(d.std());
      // A dof with no finite values reports 0 rather than the infinite sentinels.
      s.min.push_back(d.count > 0 ? d.min : 0.0);
      s.max.push_back(d.count > 0 ? d.max : 0.0);
    }
    if (const auto h = hists_.find(name); h != hists_.end() && config_->hist_bins > 0) {
      const std::size_t n = std::min(acc.dofs.size(), h->second.size());
      for (std::size_t j = 0; j < n; ++j) {
        // A dof too narrow to bin reports full occupancy, matching eval_coverage, which skips it.
        if (!(acc.dofs[j].range() >= config_->spread_floor)) {
          s.bin_occupancy.push_back(1.0);
          continue;
        }
        const auto& counts = h->second[j].counts;
        const auto visited = std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c != 0; });
        // Visited bins over hist_bins, the same measure D007 compares with min_bin_occupancy.
        s.bin_occupancy.push_back(static_cast<double>(visited) / static_cast<double>(config_->hist_bins));
      }
    }
    r.features.emplace(name, std::move(s));
  }
  r.root = std::move(root);
  r.total_episodes = reader_->episodes().size();
  for (const std::uint64_t n : episode_lengths_) r.total_frames += n;
  r.fps = reader_->info().fps;
  r.findings = std::move(findings_);
  return r;
}

Result<DataReport> run(const std::string& root, const AnalyzerConfig& config) {
  // The steps must run in this order: pass 2 uses pass 1's ranges, and evaluate uses both. The
  // first error ends the run.
  QV_TRY(reader, reader::DatasetReader::open(root));
  QV_TRY(a, Analyzer::create(*reader, config));
  QV_TRY(p1, a->pass1());
  QV_TRY(p2, a->pass2());
  QV_TRY(ev, a->evaluate());
  // into_report is rvalue-qualified, so the analyzer is consumed and its findings are moved into
  // the report.
  return std::move(*a).into_report(root);
}

}  // namespace quorvel::dataset::analyze
