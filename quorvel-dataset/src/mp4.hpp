#pragma once
// The frames of an mp4's video track as a decoder presents them, read
// without a decoder: when each frame is presented, when each sample is
// decoded and whether it is a sync sample, the frame rate and count FFmpeg
// reads from the header, and whether the file holds each frame's bytes.
// How lerobot looks frames up from these facts is video_check.hpp's.
//
// The reader walks only the boxes it needs (moov, trak, mdia, minf, stbl,
// edts; moof, traf after moov; a moof before moov only to see whether it
// holds samples), seeking over everything else (mdat may be gigabytes, and
// moov may come after it), and trusts no size: a box that is shorter than
// its own header, or that runs past its parent or the end of the file, makes
// the header unreadable, but for a moov that the end of the file cuts off in
// the tags after its video track, which FFmpeg reads as though whole (see
// mp4.cpp). It also reads the rest of the moov as FFmpeg does, for what
// fails the whole file there: boxes nested more than ten levels deep, a
// track with a second tkhd, mdhd or stsd, a dref it cannot read. A header
// FFmpeg refuses, or reads so that it gives other frames, is refused too,
// as is a video track with no sample description naming a codec FFmpeg
// knows (no stsd, or codes its tag tables do not hold), which FFmpeg opens
// with nothing to decode it with. Damaged sample bytes, and parameter sets
// a decoder cannot use, need a decoder to find and are not looked for.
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
// inside a sample, the decoder may fail on that sample: such a tail is
// reported with the offset to cut the file at. A fragmented file is what an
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
  // Per presented frame, its sample's place in decode order.
  std::vector<std::uint32_t> decoded_as;
  // Every sample in decode order: its decode time on the presented frames'
  // timeline (FFmpeg's packet dts) and whether it is a sync sample (stss, or
  // a fragment's sample flags), where a seek may start decoding.
  std::vector<std::int64_t> dts;
  std::vector<bool> sync;
  // What FFmpeg's mp4 demuxer takes off a seek's time before it searches the
  // decode times for the sync sample to start from: the shift that moved the
  // first presented frame to 0, and the largest negative composition offset.
  std::int64_t seek_shift = 0;
  // The sample duration FFmpeg's mp4 demuxer sets the stream's frame rate
  // from (timescale over it): the first stts entry's, where stts has one
  // entry or two whose second covers a single sample; none where FFmpeg
  // estimates the rate from the first frames' decode times instead (movie
  // fragments, any other stts, such as a first frame of its own length).
  std::optional<std::uint32_t> header_rate_duration;
  // The frame count FFmpeg reads from the header (the samples moov lists);
  // none for a file whose samples all lie in movie fragments.
  std::optional<std::uint64_t> header_frames;
  // The stream's duration FFmpeg reads from a file whose header lists no
  // samples (AVStream.duration, in timescale ticks): where the last sample
  // of the movie fragments it indexes ends on the decode timeline, the
  // samples of a moof the end of the file cuts off left out and those whose
  // bytes it cuts off kept. That is the latest packet dts plus duration
  // (dts as above) with the edit's shift added back, as FFmpeg keeps the
  // fragments' decode times. None where moov lists samples: FFmpeg then
  // takes it from mdhd, stts and the edit list, which is not modelled here.
  std::optional<std::int64_t> stream_duration;
  // Whether the track has an edit list (which shifts a B-frame encoder's
  // decoder delay away).
  bool edit_list = false;
  // Whether its (first) sample description is AV1 ('av01').
  bool av1 = false;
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
  // FFmpeg refuses the whole file for that tail (a cut moof), rather than
  // failing only at the sample the end of the file cuts.
  bool tail_refused = false;
  // The first sample, in decode order, whose bytes the file does not hold.
  std::optional<std::uint64_t> first_missing_sample;
};

// Ticks of a timescale in seconds, in double: a 64-bit tick count over any
// timescale stays finite.
inline double seconds(std::int64_t ticks, std::uint32_t timescale) {
  return static_cast<double>(ticks) / static_cast<double>(timescale);
}

// Failures are a short text saying what is wrong with the header.
quorvel::Result<Mp4Video, std::string> mp4_video(std::string_view bytes);
// The same over a file, reading only the boxes it needs; a file that cannot
// be opened or is not a regular file fails with the system's text.
quorvel::Result<Mp4Video, std::string> mp4_file_video(const std::string& path);

}  // namespace quorvel::dataset::detail
