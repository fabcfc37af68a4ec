// Going back to the start of a source.
#pragma once

#include <cstdint>

struct AVFormatContext;

// The demuxer's seek call: av_seek_frame's signature.
using kova_seek_fn = int (*)(AVFormatContext *fmt, int stream_index, int64_t timestamp, int flags);

// Moves the demultiplexer to the first packet of the source. A backward seek
// to the start time can land after it: on an MPEG-TS whose audio starts
// before its video, on the packet after the first key frame, whose decoding
// time lies before the start time; so the seek asks for the smallest time
// there is. When the demuxer refuses that, the start time (start_time_us) is
// asked for, then time 0 of the container stream fallback_stream (none when
// negative). 0, or the last refusal's FFmpeg error. The caller arms the read
// deadline for host-I/O sources. seek is the call used (av_seek_frame unless
// a caller watches its repositions).
int kova_rewind_source(AVFormatContext *fmt, int64_t start_time_us, int fallback_stream,
                       kova_seek_fn seek = nullptr);
