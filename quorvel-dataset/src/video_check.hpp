#pragma once
// Whether lerobot decodes the frames of the spans registered on one mp4, from
// what the mp4 reader found in its header (mp4.hpp), without decoding.
//
// lerobot looks frame k of an episode up at from_timestamp plus the frame's
// stored timestamp t, with one of two backends, and holds the frame it gets
// to t within its tolerance on either side: |t - p| < 1e-4, with t and the
// frame's time p as float32 (its torch tensors), the difference in float32.
// - pyav seeks to round(t / time_base) - 1, backward, to a keyframe, decodes
//   forward and takes the decoded frame nearest t. FFmpeg's mp4 demuxer takes
//   the seek's time back by its seek shift and starts at the last sync sample
//   decoded at or before it, so a frame decoded before that keyframe, or
//   after it but presented before it, never comes out.
// - torchcodec (seek_mode="approximate") takes frame number j = round(t * R),
//   R the stream's frame rate as FFmpeg sets it (from the sample durations in
//   the header, or estimated from the first frames' decode times), refuses j
//   at or past its frame count (the header's, or R times the stream's
//   duration), seeks the same way to the tick nearest start + j / R (start:
//   the stream's first presented time) and gives the first frame presented
//   at or after that tick; looked up right after frame number j - 1, it
//   reads on to the next frame presented instead.
// Both need the frame's bytes in the file. The frame each gives must also be
// the span's frame k, presented at from_timestamp + k / fps.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mp4.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::dataset::detail {

// LeRobotDataset's default tolerance_s.
inline constexpr double kLerobotToleranceS = 1e-4;
// Whether lerobot holds a frame presented at p seconds to the time t it
// looked the frame up at.
bool within_tolerance(double t, double p);

// A span registered on an mp4: its first frame's time in the file, its
// frames, and the timestamps lerobot adds to from_timestamp to look each one
// up (the episode's stored float32 timestamps; none: k / fps).
struct SpanQuery {
  double from_timestamp = 0;
  std::uint64_t frames = 0;
  std::span<const float> timestamps;
};

// What a span lacks for lerobot to decode it. Close, recovery and the doctor
// take it from file_verdict and only word it, so they cannot disagree.
struct SpanLack {
  enum class Kind {
    Unreadable,      // the header cannot be read
    PastEnd,         // a frame lies past the frames the file presents
    Misplaced,       // no frame is presented at a frame's time
    OtherFrame,      // the frame lerobot gets is not the span's frame k
    NotHeld,         // the file does not hold a frame's bytes
    TorchcodecRate,  // torchcodec's frame number does not give the frame
    TorchcodecSeek,  // torchcodec's keyframe seek passes over the frame
    PyavSeek,        // pyav's keyframe seek passes over the frame
    CutTail,         // the file ends inside a sample or a fragment
  };
  // Why a Misplaced file presents its frames elsewhere, or a TorchcodecRate
  // lookup lands on another frame (LateStart, Count, Early, or Rate).
  enum class Cause {
    Rate,       // another frame rate, gaps, or frames out of step
    LateStart,  // the first frame is presented after 0
    BFrames,    // B-frames without an edit list to move them back
    Stamps,     // a time base that cannot hold k/fps
    OffTime,    // frames stamped off k/fps in a time base that holds it
    Count,      // a moov that counts only the first fragment's frames
    Early,      // a frame presented a little before its time
  };
  Kind kind = Kind::Unreadable;
  Cause cause = Cause::Rate;
  // A clause saying what is wrong, to follow "but " (Unreadable: the
  // header's fault; PastEnd: the file's length in seconds with its torn
  // note; CutTail: where the file ends inside what).
  std::string what;
  // CutTail: "cut the file at offset M, <what ends there>", offered only
  // where every span on the file is held before M.
  std::string cut;
  // The span's first frame that lacks (k), but for Unreadable and CutTail.
  std::uint64_t frame = 0;
};

// Where after from_timestamp lerobot looks frame k of a span up: its stored
// timestamp, except that lerobot's own float32(k/fps) stands for k/fps (past
// about 2048 s a float32 cannot come within lerobot's tolerance of k/fps,
// and a file lerobot writes is taken as it means it).
double lookup_offset(float stored, std::uint64_t k, double fps);

// What the caller does about a Misplaced, OtherFrame, TorchcodecRate,
// TorchcodecSeek or PyavSeek lack, at the dataset's fps.
std::string remedy(const SpanLack& lack, std::uint32_t fps);

// The verdict over every span registered on one file.
struct FileVerdict {
  // Each span's own lack, in the order given (never CutTail).
  std::vector<std::optional<SpanLack>> spans;
  // Where the end of the file cuts it so that a decoder may fail: a CutTail
  // whose cut is offered only when no span lacks anything (cutting there
  // then finishes every span).
  std::optional<SpanLack> tail;
  // FFmpeg refuses the whole file for that tail, so every span fails with it.
  bool tail_refused = false;
  // Per span: it needs a frame decoded so shortly before the sample the end
  // of the file cuts that an AV1 decoder still holds the frame back when it
  // fails on that sample (frame threads delay its output), so the span
  // fails with the tail too.
  std::vector<bool> near_tail;
};
FileVerdict file_verdict(const quorvel::Result<Mp4Video, std::string>& v, std::span<const SpanQuery> spans,
                         double fps);

// A frame rate num / den.
struct Rate {
  std::int64_t num = 0;
  std::int64_t den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  friend bool operator==(const Rate&, const Rate&) = default;
};
// The frame rates FFmpeg may give the stream (r_frame_rate), torchcodec's
// R: the header's when it sets one, else each rate its estimate reaches over
// the frames it may read before it settles (from 21 packets to 5 seconds).
std::vector<Rate> stream_rates(const Mp4Video& v);

// The frames of a span from..to at fps, where the episode's length is not
// known: every frame whose time lies at least half a frame before `to`.
std::uint64_t span_frames(double from_timestamp, double to_timestamp, double fps);

}  // namespace quorvel::dataset::detail
