#include "video_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "quorvel/base/arith.hpp"
#include "quorvel/base/float32.hpp"
#include "quorvel/base/numfmt.hpp"

namespace quorvel::dataset::detail {
namespace {

Rate reduced(std::int64_t num, std::int64_t den) {
  const std::int64_t g = std::gcd(num, den);
  return g > 0 ? Rate{num / g, den / g} : Rate{num, den};
}

// ---- the stream's frame rate, as FFmpeg estimates it ------------------------

// FFmpeg's standard frame rates, times 12 * 1001: k / 12 fps up to 30, whole
// rates to 60, 80, 120 and 240, and the NTSC rates.
constexpr int kStdRates = 30 * 12 + 30 + 3 + 6;
int std_rate(int i) {
  if (i < 30 * 12) return (i + 1) * 1001;
  i -= 30 * 12;
  if (i < 30) return (i + 31) * 1001 * 12;
  i -= 30;
  if (i < 3) return std::array{80, 120, 240}[static_cast<std::size_t>(i)] * 1001 * 12;
  i -= 3;
  return std::array{24, 30, 60, 12, 15, 48}[static_cast<std::size_t>(i)] * 1000 * 12;
}

// What avformat_find_stream_info learns of a video stream's rate from the
// decode times of the packets it reads (ff_rfps_add_frame), and the rate it
// sets from them (ff_rfps_calculate), for a stream whose header gives none
// and whose time base is as unreliable as an mp4 track's. Without
// `standard_rates` only the gcd rule is followed, which spares the hundreds
// of sums per packet that matching the standard rates costs.
class RateEstimate {
 public:
  RateEstimate(std::uint32_t timescale, bool standard_rates)
      : timescale_(timescale), standard_rates_(standard_rates) {}

  void add(std::int64_t ts) {
    if (last_ && ts > *last_) {
      const double dts = static_cast<double>(ts) * (1.0 / static_cast<double>(timescale_));
      const std::int64_t duration = ts - *last_;
      for (int i = 0; standard_rates_ && i < kStdRates; ++i) {
        if (!(error_[0][1][i] < 1e10)) continue;
        const double sdts = dts * std_rate(i) / (1001 * 12);
        for (int j = 0; j < 2; ++j) {
          const std::int64_t ticks = std::llrint(sdts + j * 0.5);
          const double error = sdts - static_cast<double>(ticks) + j * 0.5;
          error_[j][0][i] += error;
          error_[j][1][i] += error * error;
        }
      }
      ++count_;
      sum_ += duration;
      if (standard_rates_ && count_ % 10 == 0) prune();
      // The first steps may jitter; the gcd starts after them.
      if (count_ > 3) gcd_ = std::gcd(gcd_, duration);
    }
    last_ = ts;
  }

  // The rate the gcd rule sets after the packets added so far, if it holds.
  std::optional<Rate> gcd_rate() const {
    const std::int64_t floor = std::max<std::int64_t>(1, timescale_ / 500);
    if (count_ > 15 && gcd_ > floor) return reduced(timescale_, gcd_);
    return std::nullopt;
  }

  // The rate FFmpeg sets after the packets added so far.
  Rate rate() const {
    if (const auto by_gcd = gcd_rate()) return *by_gcd;
    if (count_ > 1) {
      double best = 0.01;
      int num = 0;
      const double tb = 1.0 / static_cast<double>(timescale_);
      for (int i = 0; i < kStdRates; ++i) {
        const double r = std_rate(i);
        if (static_cast<double>(sum_) * tb < (1001 * 11.5) / r) continue;
        if (tb * static_cast<double>(sum_) / static_cast<double>(count_) < (1001 * 12.0 * 0.8) / r) continue;
        for (int k = 0; k < 2; ++k) {
          const double a = error_[k][0][i] / static_cast<double>(count_);
          const double error = error_[k][1][i] / static_cast<double>(count_) - a * a;
          if (error < best && best > 0.000000001) {
            best = error;
            num = std_rate(i);
          }
        }
      }
      if (num != 0 && static_cast<double>(num) / (12 * 1001) < 1.01 * static_cast<double>(timescale_))
        return reduced(num, 12 * 1001);
    }
    // Nothing settles it: the time base's rate (or a codec's own, which the
    // header does not tell).
    return Rate{timescale_, 1};
  }

 private:
  void prune() {
    const double n = static_cast<double>(count_);
    for (int i = 0; i < kStdRates; ++i) {
      if (!(error_[0][1][i] < 1e10)) continue;
      const double a0 = error_[0][0][i] / n, a1 = error_[1][0][i] / n;
      if (error_[0][1][i] / n - a0 * a0 > 0.04 && error_[1][1][i] / n - a1 * a1 > 0.04)
        error_[0][1][i] = error_[1][1][i] = 2e10;
    }
  }

  std::int64_t timescale_;
  bool standard_rates_;
  std::optional<std::int64_t> last_;
  std::int64_t count_ = 0, sum_ = 0, gcd_ = 0;
  std::array<std::array<std::array<double, kStdRates>, 2>, 2> error_{};
};

// ---- one file's lookups ------------------------------------------------------

// The first of the ascending times v[0..n) greater than x (strictly, or at
// least x with `or_equal`). A span asks for times a frame apart, so the
// search gallops forward from where the last one ended (`hint`) and falls
// back to bisection for a time before it.
std::size_t first_after(const std::vector<std::int64_t>& v, double x, bool or_equal, std::size_t& hint) {
  const auto after = [&](std::size_t i) {
    const auto p = static_cast<double>(v[i]);
    return or_equal ? p >= x : p > x;
  };
  std::size_t lo = 0, hi = v.size();
  if (hint < v.size() && !after(hint)) {
    lo = hint + 1;
    std::size_t step = 1;
    while (lo + step <= v.size() && !after(lo + step - 1)) {
      lo += step;
      step *= 2;
    }
    hi = std::min(v.size(), lo + step - 1);
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (after(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  hint = lo > 0 ? lo - 1 : 0;
  return lo;
}

// The frames of a file as lerobot's two backends look them up.
class Lookups {
 public:
  Lookups(const Mp4Video& v, double fps) : v_(v), fps_(fps) {
    presented_as_.assign(v.dts.size(), kNone);
    for (std::size_t f = 0; f < v.decoded_as.size(); ++f)
      if (v.decoded_as[f] < presented_as_.size()) presented_as_[v.decoded_as[f]] = static_cast<std::uint32_t>(f);
    start_ = v.pts.empty() ? 0.0 : seconds(v.pts.front(), v.timescale);
  }

  const Mp4Video& video() const { return v_; }

  // The presented frame nearest t, if any.
  std::optional<std::size_t> nearest(double t) const {
    const auto& pts = v_.pts;
    if (pts.empty()) return std::nullopt;
    const double at = t * static_cast<double>(v_.timescale);
    std::size_t i = first_after(pts, at, true, nearest_hint_);
    if (i == pts.size() || (i > 0 && std::fabs(time(i - 1) - t) <= std::fabs(time(i) - t))) --i;
    return i;
  }
  double time(std::size_t f) const { return seconds(v_.pts[f], v_.timescale); }
  bool near(std::size_t f, double t) const { return within_tolerance(t, time(f)); }

  // A fault in torchcodec's lookup of t, which should give frame f, and its
  // kind (a seek that passes over the frame, or another frame number or
  // frame) and cause, for the remedy.
  std::optional<std::string> torchcodec_fault(double t, std::size_t f, SpanLack::Kind& kind,
                                              SpanLack::Cause& cause) const {
    kind = SpanLack::Kind::TorchcodecRate;
    cause = late_start() ? SpanLack::Cause::LateStart : SpanLack::Cause::Rate;
    // Estimating the rate reads up to thousands of decode times: only for a
    // file with a frame to look up.
    if (!rates_) rates_ = stream_rates(v_);
    const double den = static_cast<double>(v_.timescale);
    for (const Rate& r : *rates_) {
      const double x = std::nearbyint(t * r.value());
      const auto rate = [&] {
        return quorvel::format("at the stream's frame rate of {} fps, as FFmpeg {}, it takes frame number", r.value(),
                               v_.header_rate_duration ? "reads it from the header's sample durations"
                                                       : "estimates it from the first frames' decode times");
      };
      const auto count = frame_count(r);
      if (!(x >= 0 && (!count || x < static_cast<double>(*count)))) {
        // A moov that lists the first fragment's samples only is what
        // torchcodec counts.
        if (count && v_.header_frames && *v_.header_frames < v_.pts.size()) cause = SpanLack::Cause::Count;
        return count ? quorvel::format("{} {}, past the {} frames it counts", rate(), x, *count)
                     : quorvel::format("{} {}, which lies before the first frame", rate(), x);
      }
      // torchcodec's tick for frame j: start + j / R, to the nearest tick.
      const double tick = std::round((start_ + x / r.value()) * den);
      const std::size_t g = first_after(v_.pts, tick, true, played_hint_);
      const auto from = [&] {
        return start_ != 0 ? quorvel::format(" (counting from the stream's start at {}s)", start_) : std::string();
      };
      if (g == v_.pts.size())
        return quorvel::format("{} {}{}, which it looks for past the last frame", rate(), x, from());
      if (const auto why = seek_fault(tick, g)) {
        kind = SpanLack::Kind::TorchcodecSeek;
        return quorvel::format("{} {}{}, which it looks for at {}s: {}, after that frame", rate(), x, from(),
                               tick / den, *why);
      }
      if (g != f) {
        // The frame itself is presented before that tick, if only just.
        if (g == f + 1 && static_cast<double>(v_.pts[f]) < tick && !late_start()) cause = SpanLack::Cause::Early;
        return quorvel::format("{} {}{}, and gives that mp4's frame {}, presented at {}s", rate(), x, from(), g,
                               time(g));
      }
    }
    return std::nullopt;
  }

  // A fault in torchcodec's lookup of t right after that of t_before, which
  // gave frame f_before: where the frame number is the next one, a cached
  // decoder reads on to the next frame presented instead of seeking.
  std::optional<std::string> torchcodec_next_fault(double t_before, double t, std::size_t f_before,
                                                   std::size_t f) const {
    for (const Rate& r : *rates_) {
      const double j = std::nearbyint(t * r.value());
      if (j != std::nearbyint(t_before * r.value()) + 1 || f == f_before + 1) continue;
      return quorvel::format("looked up right after frame number {} at the stream's frame rate of {} fps, frame "
                             "number {} is read on from there: that mp4's frame {}, presented at {}s",
                             j - 1, r.value(), j, f_before + 1, time(f_before + 1));
    }
    return std::nullopt;
  }

  // A fault in pyav's lookup of t, which should give frame f. lerobot 0.6
  // seeks a tick before the time: round(t / time_base) - 1. (lerobot 0.4
  // seeks through torchvision to round(t / time_base), and so misses a frame
  // decoded after a keyframe decoded at exactly that tick; its own
  // recordings are AV1 without such frames, while lerobot 0.6's own h264 and
  // hevc recordings have them, and a check by that seek would refuse every
  // one of those.)
  std::optional<std::string> pyav_fault(double t, std::size_t f) const {
    const double tick = 1.0 / static_cast<double>(v_.timescale);
    return seek_fault(std::nearbyint(t / tick) - 1, f);
  }

  // Whether the stream starts after 0, where torchcodec counts from.
  bool late_start() const { return start_ != 0; }

  // Why the file presents frames off the span's times, for the remedy.
  SpanLack::Cause cause() const {
    const auto& pts = v_.pts;
    bool reordered = false;
    for (std::size_t f = 1; f < v_.decoded_as.size() && !reordered; ++f)
      reordered = v_.decoded_as[f] < v_.decoded_as[f - 1];
    const bool late = !pts.empty() && seconds(pts.front(), v_.timescale) >= kLerobotToleranceS;
    if (reordered && !v_.edit_list) return SpanLack::Cause::BFrames;
    if (late) return SpanLack::Cause::LateStart;
    bool gap = false;
    for (std::size_t f = 1; f < pts.size() && !gap; ++f)
      gap = seconds(pts[f] - pts[f - 1], v_.timescale) > 1.5 / fps_;
    if (gap) return SpanLack::Cause::Rate;
    // Stamps rounded to a time base that cannot hold k/fps keep the rate on
    // average; in one that can, frames off their times that keep it to
    // within 0.05% (29.97 fps is 0.1% off 30) were stamped off them.
    const double off = std::fabs(v_.average_fps - fps_) / fps_;
    if (!holds_fps()) return off <= 0.01 ? SpanLack::Cause::Stamps : SpanLack::Cause::Rate;
    return off <= 5e-4 ? SpanLack::Cause::OffTime : SpanLack::Cause::Rate;
  }

  // Whether the time base holds every k/fps exactly.
  bool holds_fps() const {
    const double per_frame = static_cast<double>(v_.timescale) / fps_;
    return per_frame == std::floor(per_frame);
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // Whether a backward keyframe seek to `tick` (on the presented frames'
  // timeline) leaves frame f out of what the decoder then gives: the
  // keyframe it starts decoding from is decoded after f, or presented after
  // it (a frame decoded after such a keyframe but presented ahead of it does
  // not come out, as measured with both backends on MPEG-4, x264, x265 and
  // lerobot's own hevc).
  std::optional<std::string> seek_fault(double tick, std::size_t f) const {
    const auto k = seek_sample(tick - static_cast<double>(v_.seek_shift));
    if (!k) return std::string("a seek to that time finds no keyframe to start decoding from");
    const std::uint32_t p = presented_as_[*k];
    const bool later_in_time = p != kNone && v_.pts[p] > v_.pts[f];
    if (v_.decoded_as[f] < *k || later_in_time)
      return p != kNone ? quorvel::format("a seek to that time starts decoding at the keyframe it presents at {}s",
                                          time(p))
                        : std::string("a seek to that time starts decoding at a keyframe decoded later");
    return std::nullopt;
  }

  // The frames torchcodec counts at rate r: the header's count, else r times
  // the stream's duration (truncated), else none (it then checks nothing).
  std::optional<std::uint64_t> frame_count(const Rate& r) const {
    if (v_.header_frames && *v_.header_frames > 0) return *v_.header_frames;
    if (!v_.stream_duration || *v_.stream_duration <= 0) return std::nullopt;
    const double n = r.value() * seconds(*v_.stream_duration, v_.timescale);
    return n < 0x1p63 ? static_cast<std::uint64_t>(n) : std::numeric_limits<std::uint64_t>::max();
  }

  // The sample FFmpeg's mp4 demuxer starts at for a backward keyframe seek
  // to `target` on its decode times: the last sync sample decoded at or
  // before it, or the first sample for a time before every sample.
  std::optional<std::size_t> seek_sample(double target) const {
    const auto& dts = v_.dts;
    std::ptrdiff_t m = static_cast<std::ptrdiff_t>(first_after(dts, target, false, seek_hint_)) - 1;
    while (m >= 0 && !v_.sync[static_cast<std::size_t>(m)]) --m;
    if (m >= 0) return static_cast<std::size_t>(m);
    if (!dts.empty() && target < static_cast<double>(dts.front())) return 0;
    return std::nullopt;
  }

  const Mp4Video& v_;
  double fps_;
  mutable std::optional<std::vector<Rate>> rates_;
  // Where the last searches ended (see first_after).
  mutable std::size_t nearest_hint_ = 0, played_hint_ = 0, seek_hint_ = 0;
  std::vector<std::uint32_t> presented_as_;
  // The stream's start as FFmpeg sets it (its first presented time), where
  // torchcodec counts its frames from.
  double start_ = 0;
};

std::string torn_note(const Mp4Video& v) {
  return v.torn_at ? quorvel::format(" (its complete fragments end at offset {})", *v.torn_at) : std::string();
}

std::string cause_note(SpanLack::Cause cause, const Mp4Video& v, double fps) {
  switch (cause) {
    case SpanLack::Cause::LateStart:
      return quorvel::format("; the file presents its first frame at {}s, not at 0",
                             seconds(v.pts.front(), v.timescale));
    case SpanLack::Cause::BFrames:
      return quorvel::format("; its B-frames put the first frame at {}s, and it has no edit list to move them back",
                             seconds(v.pts.front(), v.timescale));
    case SpanLack::Cause::Stamps:
      return quorvel::format("; its frames lie off k/{} s by more than lerobot's {}s, though it has no gaps: its time "
                             "base, 1/{}, does not hold k/{} s",
                             fps, kLerobotToleranceS, v.timescale, fps);
    case SpanLack::Cause::OffTime:
      return quorvel::format("; its frames are stamped off k/{} s by more than lerobot's {}s, though it has no gaps "
                             "and its time base, 1/{}, holds those times",
                             fps, kLerobotToleranceS, v.timescale);
    case SpanLack::Cause::Rate:
      return quorvel::format("; it presents {} frames per second on average", v.average_fps);
    case SpanLack::Cause::Count:  // torchcodec's alone
    case SpanLack::Cause::Early:
      break;
  }
  return {};
}

// The first frame of a span lerobot could not decode, as a lack. The file is
// judged at the span's own times (from + k/fps) first; a frame it presents
// there that lerobot's lookup at the stored timestamp misses is the
// timestamps' fault.
// `last_decoded` becomes the last decode place of the frames looked up.
std::optional<SpanLack> span_lack(const Lookups& look, const SpanQuery& q, double fps, std::uint64_t& last_decoded) {
  using Kind = SpanLack::Kind;
  const Mp4Video& v = look.video();
  std::optional<std::size_t> previous;
  double previous_t = 0;
  // Each frame of a span is a frame of its own in the file, so the loop
  // ends within the file's frames whatever the span's length.
  for (std::uint64_t k = 0; k < q.frames; ++k) {
    const double want = q.from_timestamp + static_cast<double>(k) / fps;
    const double t = q.timestamps.empty() ? want : q.from_timestamp + lookup_offset(q.timestamps[k], k, fps);
    const auto f = look.nearest(want);
    if (!f || !look.near(*f, want)) {
      if (!f || want > look.time(v.pts.size() - 1))
        return SpanLack{Kind::PastEnd, {}, quorvel::format("{}s{}", v.seconds, torn_note(v)), {}, k};
      const auto cause = look.cause();
      return SpanLack{Kind::Misplaced, cause,
                      quorvel::format("its frame {} at {}s is not one that mp4 presents: the frame it presents "
                                      "nearest that time is its frame {}, at {}s{}",
                                      k, want, *f, look.time(*f), cause_note(cause, v, fps)),
                      {}, k};
    }
    if (previous && *f <= *previous)
      return SpanLack{Kind::Misplaced, SpanLack::Cause::Rate,
                      quorvel::format("its frame {} at {}s is not one that mp4 presents: the frame it presents "
                                      "nearest that time is its frame {}, which frame {} of the span takes already",
                                      k, want, *f, k - 1),
                      {}, k};
    const std::optional<std::size_t> before = previous;
    previous = f;
    last_decoded = std::max<std::uint64_t>(last_decoded, v.decoded_as[*f]);
    // (Looked up again only where the stored timestamp is not k / fps.)
    if (const auto g = t != want ? look.nearest(t) : f; *g != *f || !look.near(*g, t)) {
      const std::string gets = look.near(*g, t)
                                   ? quorvel::format("gets that mp4's frame {}, presented there", *g)
                                   : quorvel::format("finds no frame within its {}s (the nearest is that mp4's frame "
                                                     "{}, at {}s)",
                                                     kLerobotToleranceS, *g, look.time(*g));
      return SpanLack{Kind::OtherFrame, {},
                      quorvel::format("lerobot looks its frame {} up at {}s (its timestamp {}s after the span's "
                                      "start) and {}, instead of the frame at {}s (k/fps = {}s after the start)",
                                      k, t, q.timestamps[k], gets, want, static_cast<double>(k) / fps),
                      {}, k};
    }
    if (!v.held[*f])
      return SpanLack{Kind::NotHeld, {},
                      quorvel::format("its frame {} at {}s is that mp4's frame {}, whose bytes the file does not "
                                      "hold: it ends at offset {}, before the samples a decoder reads up to that "
                                      "frame{}",
                                      k, want, *f, v.file_size, torn_note(v)),
                      {}, k};
    if (const auto why = look.pyav_fault(t, *f))
      return SpanLack{Kind::PyavSeek, {},
                      quorvel::format("its frame {} at {}s is that mp4's frame {}, which lerobot's pyav backend "
                                      "cannot reach: {}, after that frame",
                                      k, t, *f, *why),
                      {}, k};
    Kind kind = Kind::TorchcodecRate;
    SpanLack::Cause cause = SpanLack::Cause::Rate;
    auto why = look.torchcodec_fault(t, *f, kind, cause);
    if (!why && before) why = look.torchcodec_next_fault(previous_t, t, *before, *f);
    if (why)
      return SpanLack{kind, cause,
                      quorvel::format("its frame {} at {}s is that mp4's frame {}, which lerobot's torchcodec "
                                      "backend does not find: {}",
                                      k, t, *f, *why),
                      {}, k};
    previous_t = t;
  }
  return std::nullopt;
}

// Frames an AV1 decoder may hold back before it gives them out, and lose
// when it then fails on the sample the end of the file cuts: dav1d
// (lerobot's AV1 decoder in FFmpeg) delays at most 8 frames, as many as its
// frame threads (3 on 8 cores, as measured). FFmpeg's H.264 decoder
// conceals a cut sample instead, and gives every frame before it (measured
// on plain and fragmented x264 files with and without B-frames).
constexpr std::uint64_t kAv1DecoderDelay = 8;

constexpr std::string_view kRemux =
    "ffmpeg -i in.mp4 -c copy -bsf:v setts=pts=PTS-STARTPTS:dts=DTS-STARTPTS out.mp4";

}  // namespace

bool within_tolerance(double t, double p) {
  // torch.tensor makes float32 of the times; the distance and the
  // comparison with tolerance_s are float32 too.
  const float d = std::fabs(to_f32(t) - to_f32(p));
  return d < to_f32(kLerobotToleranceS);
}

double lookup_offset(float stored, std::uint64_t k, double fps) {
  const double exact = static_cast<double>(k) / fps;
  return stored == to_f32(exact) ? exact : static_cast<double>(stored);
}

std::vector<Rate> stream_rates(const Mp4Video& v) {
  if (v.header_rate_duration) {
    if (*v.header_rate_duration == 0) return {Rate{v.timescale, 1}};
    return {reduced(v.timescale, *v.header_rate_duration)};
  }
  const std::size_t n = v.dts.size();
  // FFmpeg reads 20 decode-time steps at least before it sets a rate it must
  // estimate, and stops within 5 seconds of the first packet.
  constexpr std::size_t kLeast = 21, kMost = 4096;
  const std::size_t least = std::min(n, kLeast);
  std::size_t most = least;
  const std::int64_t five = 5 * static_cast<std::int64_t>(v.timescale);
  while (most < n && most < kMost && v.dts[most] - v.dts[0] < five) ++most;
  // A steady file meets the gcd rule at every prefix FFmpeg may read, and
  // needs no matching against the standard rates.
  for (const bool standard_rates : {false, true}) {
    RateEstimate e(v.timescale, standard_rates);
    std::vector<Rate> out;
    bool settled = true;
    for (std::size_t p = 0; p < most && settled; ++p) {
      e.add(v.dts[p]);
      if (p + 1 < least) continue;
      const std::optional<Rate> r = standard_rates ? e.rate() : e.gcd_rate();
      settled = r.has_value();
      if (r && std::find(out.begin(), out.end(), *r) == out.end()) out.push_back(*r);
    }
    if (settled) return out;
  }
  return {};
}

std::string remedy(const SpanLack& lack, std::uint32_t fps) {
  using Kind = SpanLack::Kind;
  using Cause = SpanLack::Cause;
  switch (lack.kind) {
    case Kind::OtherFrame:
      return quorvel::format("store each frame's timestamp as k/{} from the episode's start", fps);
    case Kind::TorchcodecRate:
      if (lack.cause == Cause::LateStart)
        return quorvel::format("remux the mp4 so that its first frame is presented at 0, without re-encoding ({}), "
                               "and register its spans from there",
                               kRemux);
      if (lack.cause == Cause::Count)
        return "mux the mp4 with a moov that lists every sample (a plain mp4) or none (movflags=frag_keyframe+"
               "empty_moov), not only its first fragment's, so that torchcodec counts every frame";
      if (lack.cause == Cause::Early)
        return quorvel::format("stamp frame k at exactly k/{} s from the file's start: torchcodec passes over a frame "
                               "presented even a little before that",
                               fps);
      return quorvel::format("encode the mp4 at the dataset's {} fps with every frame lasting 1/{} s, so that FFmpeg "
                             "reads {} fps from its header",
                             fps, fps, fps);
    case Kind::TorchcodecSeek:
    case Kind::PyavSeek:
      return "encode the mp4 without B-frames (x264 bframes=0, or AV1 as lerobot encodes), so that no frame is "
             "decoded after a keyframe presented later than it";
    case Kind::Misplaced:
      switch (lack.cause) {
        case Cause::LateStart:
          return quorvel::format("remux the mp4 so that its first frame is presented at 0, without re-encoding ({})",
                                 kRemux);
        case Cause::BFrames:
          return quorvel::format("encode the mp4 without B-frames (x264 bframes=0), or remux it so that its first "
                                 "frame is presented at 0 ({})",
                                 kRemux);
        case Cause::Stamps:
          return quorvel::format("stamp the frames in a time base that holds k/{} s exactly (1/{}, or 1/90000)", fps,
                                 fps);
        case Cause::OffTime:
          return quorvel::format("stamp frame k at exactly k/{} s from the file's start", fps);
        case Cause::Rate:
        case Cause::Count:  // torchcodec's alone
        case Cause::Early:
          break;
      }
      return quorvel::format("encode the mp4 at the dataset's {} fps without B-frames (x264 bframes=0, or AV1 as "
                             "lerobot encodes) so that it presents every frame of the span at its time",
                             fps);
    default:
      return {};
  }
}

FileVerdict file_verdict(const quorvel::Result<Mp4Video, std::string>& v, std::span<const SpanQuery> spans,
                         double fps) {
  using Kind = SpanLack::Kind;
  FileVerdict out;
  if (!v.ok()) {
    out.spans.assign(spans.size(), SpanLack{Kind::Unreadable, {}, v.error(), {}});
    return out;
  }
  const Lookups look(*v, fps);
  bool all_held = true;
  for (const SpanQuery& q : spans) {
    std::uint64_t last_decoded = 0;
    out.spans.push_back(span_lack(look, q, fps, last_decoded));
    all_held = all_held && !out.spans.back();
    out.near_tail.push_back(v->av1 && v->unplayable_tail && v->first_missing_sample &&
                            sat_add(last_decoded, kAv1DecoderDelay) >= *v->first_missing_sample);
  }
  if (v->unplayable_tail) {
    out.tail = SpanLack{Kind::CutTail, {}, *v->unplayable_tail,
                        all_held ? quorvel::format("cut the file at offset {}, {}", v->cut_at, v->cut_at_what)
                                 : std::string()};
    out.tail_refused = v->tail_refused;
  }
  return out;
}

std::uint64_t span_frames(double from_timestamp, double to_timestamp, double fps) {
  // Every span needs its first frame, whatever its timestamps say.
  const double last = std::floor((to_timestamp - from_timestamp) * fps - 0.5);
  return std::max<std::uint64_t>(1, sat_add(sat_cast<std::uint64_t>(last), 1));
}

}  // namespace quorvel::dataset::detail
