// Going back to the start of a source.
#pragma once

#include <cstdint>

struct AVFormatContext;

// The demuxer's seek call: av_seek_frame's signature.
using kova_seek_fn = int (*)(AVFormatContext *fmt, int stream_index, int64_t timestamp, int flags);

// What a rewind is for.
enum class kova_rewind_to {
    // Every packet again, in the order of the file: what a reader of the
    // whole source (the subtitle scan) and the undoing of a read since the
    // open need. A timestamp seek goes by one stream (the video when there is
    // one) and can land after the first packets of the others: on an MPEG-TS
    // whose audio starts before its video, or on the last of several packets
    // with the same time in a PGS file. Formats read as a plain sequence of
    // packets (transport and program streams, whose time stamps may jump,
    // and formats indexed only by what was read, like .sup files) are
    // therefore rewound to their first byte. The Ogg demuxer would read its
    // header pages again as data, so it keeps the timestamp seek, as do
    // formats with an index of their own.
    first_packet,
    // The first picture: a seek to the smallest time there is. A backward
    // seek to the start time can land after the first key frame, on the
    // packet after it, whose decoding time lies before the start time.
    first_time,
};

// Moves the demultiplexer back to the start of the source, as `to` says.
// The first_time seek (also first_packet's when the format has no byte
// rewind or refuses it) asks for the smallest time there is; when the
// demuxer refuses that, the start time (start_time_us), then time 0 of the
// container stream fallback_stream (none when negative). 0, or the last
// refusal's FFmpeg error. The caller arms the read deadline for host-I/O
// sources. seek is the call used (av_seek_frame unless a caller watches its
// repositions).
int kova_rewind_source(AVFormatContext *fmt, int64_t start_time_us, int fallback_stream, kova_rewind_to to,
                       kova_seek_fn seek = nullptr);
