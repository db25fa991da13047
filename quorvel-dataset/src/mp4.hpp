#pragma once
// The duration an mp4 file declares in its own header, read without a
// decoder: the moov box's mvhd and the video track's mdhd. The reader walks
// only the boxes on the way there (moov, trak, mdia), seeking over everything
// else (mdat may be gigabytes, and moov may come after it), and trusts no
// size: a box that is shorter than its own header, or that runs past its
// parent or the end of the file, makes the header unreadable.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel::dataset::detail {

struct Mp4Duration {
  double seconds = 0;
  // True when it is the first video track's (hdlr "vide") mdhd duration,
  // which is what a decoder of the video stream plays; false when the file
  // has no video track and the movie's mvhd duration stands in.
  bool from_video_track = false;
};

// Whether a span ending at to_timestamp lies within a file of that many
// seconds at fps frames per second: lerobot decodes the frame at
// from + i / fps for every frame i of the episode, and the last of them is
// in the file when the span ends at most half a frame past the file's end.
bool span_within(double to_timestamp, double seconds, double fps);

// Edit lists are not applied: the media duration of the track is taken as it
// stands. Failures are a short text saying what is wrong with the header.
quorvel::Result<Mp4Duration, std::string> mp4_duration(std::string_view bytes);
// The same over a file, reading only the boxes it needs; a file that cannot
// be opened or is not a regular file fails with the system's text.
quorvel::Result<Mp4Duration, std::string> mp4_file_duration(const std::string& path);

}  // namespace quorvel::dataset::detail
