// Bitstream (IEC 61937) output of compressed audio, as far as the audio pump
// reaches it.
#pragma once

#include "core/engine.h"

constexpr int32_t KOVA_PT_UNDECIDED = 0;
constexpr int32_t KOVA_PT_PCM = 1;
constexpr int32_t KOVA_PT_BITSTREAM = 2;

// Decides once per stream between PCM and bitstream output; the stream's
// pt_mode afterwards (1 or 2). An already decided stream is left as it is.
int kova_pt_decide(kova_engine *engine, kova_stream *stream);

// One packet of a bitstream stream: 0 handled, 1 none queued, 2 none queued
// and the source has ended.
int kova_pt_pump(kova_engine *engine, kova_stream *stream);
