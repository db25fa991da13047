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
#include <cstdint>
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
};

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
