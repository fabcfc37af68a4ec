// The cue store and subtitle delivery, as far as the pump reaches them.
#pragma once

#include "core/engine.h"

// Hands one packet of a selected embedded subtitle stream of a remote source
// to the cue store. The packet is borrowed: the caller frees it. 0, or -5 when
// a decoder context cannot be had.
int kova_subs_ingest_packet(kova_engine *engine, kova_stream *stream, AVPacket *pkt);

// The pump's subtitle step: 0 an overlay was presented, 1 nothing new,
// negative on failure.
int kova_pump_subs(kova_engine *engine);

// Subtitle bookkeeping after the demuxer moved: counts the seek in the
// handle's epoch.
void kova_more_on_seek(kova_engine *engine);
