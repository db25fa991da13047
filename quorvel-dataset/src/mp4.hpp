#pragma once
// The duration an mp4 file declares in its own header, read without a
// decoder: the moov box's mvhd and the video track's mdhd. The reader walks
// only the boxes on the way there (moov, trak, mdia), seeking over everything
// else (mdat may be gigabytes, and moov may come after it), and trusts no
// size: a box that is shorter than its own header, or that runs past its
// parent or the end of the file, makes the header unreadable.
//
// A fragmented file (moov holds an mvex box, as ffmpeg writes with
// movflags=frag_keyframe+empty_moov) keeps most or all of its samples in moof
// boxes after moov, and its moov durations cover only the samples moov itself
// holds (none, for an empty moov). Its video track lasts its mdhd duration
// plus the sample durations of its track fragments (moof/traf/trun, with the
// tfhd and trex defaults), all in the track's media timescale. When the video
// track is the movie's only track, mvex/mehd (the whole movie's duration, in
// the mvhd timescale) stands for it and the fragments are not read.
//
// A fragmented file is what an encoder leaves readable when it dies, but the
// fragment it was writing may be cut off by the end of the file: in a box
// header, in its moof, or in the mdat holding its samples. Only that torn
// tail is forgiven, and only where FFmpeg (lerobot's decoder) still plays the
// complete fragments before it: the duration is then theirs alone. Where the
// cut may keep FFmpeg from that (a moof cut inside a tfhd or trun box, or an
// mdat cut inside a video sample, which can fail the decoder before it has
// given out the frames ahead of it), the duration says so, and callers refuse
// the file naming where the complete fragments end, the offset to cut it at.
// A box that is malformed otherwise, or cut anywhere but in the last
// fragment, makes the header unreadable as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::dataset::detail {

// Where a duration was read.
enum class Mp4Source {
  MovieHeader,     // mvhd: the file has no video track
  VideoTrack,      // the first video track's (hdlr "vide") mdhd
  MovieExtends,    // mehd of a fragmented file whose only track is the video track
  VideoFragments,  // a fragmented file's video track: its mdhd plus its samples in the moof boxes
};

struct Mp4Duration {
  double seconds = 0;
  // The video track's duration is what a decoder of the video stream plays;
  // the movie's stands in when the file has no video track.
  Mp4Source source = Mp4Source::MovieHeader;
  // Where the complete fragments end when the last fragment of a fragmented
  // file is cut off by the end of the file; its samples are not in seconds.
  std::optional<std::uint64_t> torn_at;
  // Where the end of the file cuts the last fragment when that may keep a
  // decoder from playing the complete fragments before it (torn_at is then
  // set): such a file is refused whatever spans it holds.
  std::optional<std::string> unplayable_tail;
};

// What the message of a span past the file's end adds for a file whose last
// fragment is cut off: where its complete fragments end. Empty otherwise.
std::string torn_note(const Mp4Duration& d);

// Whether a span ending at to_timestamp lies within a file of that many
// seconds at fps frames per second: lerobot decodes the frame at
// from + i / fps for every frame i of the episode, and the last of them is
// in the file when the span ends at most half a frame past the file's end.
bool span_within(double to_timestamp, double seconds, double fps);

// Edit lists are not applied: the media duration of the track is taken as it
// stands. Failures are a short text saying what is wrong with the header,
// including a fragmented file whose samples carry no duration.
quorvel::Result<Mp4Duration, std::string> mp4_duration(std::string_view bytes);
// The same over a file, reading only the boxes it needs; a file that cannot
// be opened or is not a regular file fails with the system's text.
quorvel::Result<Mp4Duration, std::string> mp4_file_duration(const std::string& path);

}  // namespace quorvel::dataset::detail
