#pragma once
// The frames of an mp4's video track as a decoder presents them, read
// without a decoder: when each frame is presented and whether the file holds
// its bytes. lerobot finds the frame for time t either by seeking and taking
// the frame presented at t (its pyav backend) or by taking frame number
// round(t * F), F the file's average frame rate, and checking that this
// frame is presented at t (torchcodec); both then hold the frame's time to t
// within 1e-4 s. So a span is decodable only where every time it needs is
// such a frame's time and the file holds the frame.
//
// The reader walks only the boxes it needs (moov, trak, mdia, minf, stbl,
// edts; moof, traf after moov), seeking over everything else (mdat may be
// gigabytes, and moov may come after it), and trusts no size: a box that is
// shorter than its own header, or that runs past its parent or the end of
// the file, makes the header unreadable.
//
// Presentation times follow FFmpeg (lerobot's decoder): a sample is
// presented at its decode time plus its composition offset. A plain file's
// edit list keeps the samples its one media edit covers, the first of them
// presented at 0 (after any leading empty edits); a fragmented file's
// samples (moof/traf/trun, with the tfhd and trex defaults, tfdt for the
// decode time) are shifted by the edit's media time only, so an encoder
// with B-frames that wrote no edit list presents its first frame late.
//
// A file cut off by its end holds its samples up to the first one that lies
// past it; a decoder reads samples in decode order and stops there, so only
// the frames decoded before it are held. Where the end of the file falls
// inside a sample, the decoder may fail on that sample before it has given
// out the frames ahead of it: such a tail is refused whatever spans the file
// holds, naming the offset to cut the file at. A fragmented file is what an
// encoder leaves readable when it dies: its last fragment may be cut off in
// a box header, in its moof (FFmpeg drops such a fragment, and refuses the
// whole file where the cut falls inside a tfhd before its track_ID or a trun
// that lists per-sample fields) or in its mdat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::dataset::detail {

struct Mp4Video {
  std::uint32_t timescale = 1;
  // The presented frames, in presentation order: their times in timescale
  // ticks (ascending), and whether the file holds every sample a decoder
  // reads up to each of them.
  std::vector<std::int64_t> pts;
  std::vector<bool> held;
  // All samples, presented or not, and the sum of their durations.
  std::uint64_t samples = 0;
  std::uint64_t sample_ticks = 0;
  // Samples times timescale over the sum of their durations, as FFmpeg
  // reports a track's average frame rate; 0 for a track without samples.
  double average_fps = 0;
  // Where the last presented frame ends, in seconds.
  double seconds = 0;
  std::uint64_t file_size = 0;
  // Where the complete fragments end when the last fragment of a fragmented
  // file is cut off by the end of the file.
  std::optional<std::uint64_t> torn_at;
  // Where the end of the file cuts the file such that a decoder may refuse
  // it or fail before the frames ahead of the cut; cut_at is then the offset
  // to cut the file at, and cut_at_what says what ends there.
  std::optional<std::string> unplayable_tail;
  std::uint64_t cut_at = 0;
  std::string cut_at_what;
};

// What the message of a span past the file's end adds for a file whose last
// fragment is cut off: where its complete fragments end. Empty otherwise.
std::string torn_note(const Mp4Video& v);

// The first frame of a span that lerobot could not decode: its needed time
// from + k / fps lies past the presented frames, is not the time of the
// frame a decoder takes for it, or that frame is not held in the file.
struct SpanFault {
  enum class Kind { PastEnd, Elsewhere, NotHeld };
  Kind kind = Kind::PastEnd;
  std::uint64_t frame = 0;       // k, in the span
  double time = 0;               // from + k / fps
  std::uint64_t file_frame = 0;  // the frame a decoder takes for it
  double presented = 0;          // when that frame is presented, in seconds
};

// Checks the `frames` frames of a span starting at from_timestamp.
std::optional<SpanFault> span_fault(const Mp4Video& v, double from_timestamp, std::uint64_t frames, double fps);
// The frames of a span from..to at fps, where the episode's length is not
// known: every frame whose time lies at least half a frame before `to`.
std::uint64_t span_frames(double from_timestamp, double to_timestamp, double fps);
// A clause naming an Elsewhere or NotHeld fault, to follow "but "; a frame
// not held in a torn file also names where its complete fragments end.
std::string describe(const SpanFault& f, const Mp4Video& v);

// What a span lacks for lerobot to decode it from its mp4, or nothing.
// Close, recovery and the doctor take the verdict from here and only word
// it, so they cannot disagree on a file: a header that cannot be read, a
// span past the presented frames, a needed time the file presents no frame
// at or a frame it does not hold (the first such frame of the span), and
// last a cut that a decoder may refuse even where the span is held.
struct SpanLack {
  enum class Kind { Unreadable, PastEnd, Misplaced, NotHeld, CutTail };
  Kind kind = Kind::Unreadable;
  // Unreadable: what is wrong with the header. PastEnd: the file's length
  // in seconds with its torn note. Misplaced, NotHeld: the clause of
  // describe(). CutTail: where the file ends inside what.
  std::string what;
  // CutTail: "cut the file at offset M, <what ends there>".
  std::string cut;
};
std::optional<SpanLack> span_lack(const quorvel::Result<Mp4Video, std::string>& v, double from_timestamp,
                                  std::uint64_t frames, double fps);

// Failures are a short text saying what is wrong with the header.
quorvel::Result<Mp4Video, std::string> mp4_video(std::string_view bytes);
// The same over a file, reading only the boxes it needs; a file that cannot
// be opened or is not a regular file fails with the system's text.
quorvel::Result<Mp4Video, std::string> mp4_file_video(const std::string& path);

}  // namespace quorvel::dataset::detail
