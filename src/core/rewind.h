// Moving a demuxer back to the very start of its source.
#pragma once

#include <cstdint>

struct AVFormatContext;

// Repositions fmt at its first packet: 0, or FFmpeg's negative error code.
// start_us is the container's start time (microseconds, 0 when unknown).
//
// A timestamp seek to the start time is not enough for every container: in
// an MPEG-TS whose first key frame is decoded before the start time (B-frames,
// or audio that starts before the video) the backward seek lands on the key
// frame after it, and the first group of pictures is lost. Formats that can
// seek by byte position and carry no index (FFmpeg's discontinuous-timestamp
// formats: MPEG-TS, MPEG-PS) are moved to their first byte instead.
int kova_rewind(AVFormatContext *fmt, int64_t start_us,
                int (*seek)(AVFormatContext *fmt, int stream_index, int64_t timestamp, int flags));
