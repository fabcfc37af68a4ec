// Going back to the start of a source.
#pragma once

#include "core/engine.h"

// Moves the demultiplexer to the first packet of the source. A backward seek
// to the start time can land after it: on an MPEG-TS whose audio starts
// before its video, on the first key frame of the video, whose decoding time
// lies before the start time; so the seek asks for the smallest time there
// is. When the demuxer refuses that, the start time is asked for, then time
// 0 of the container stream fallback_stream (none when negative). 0, or the
// last refusal's FFmpeg error. The caller arms the read deadline for
// host-I/O sources.
int kova_rewind_source(kova_engine *engine, int fallback_stream);
