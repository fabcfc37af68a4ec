// Bitstream (IEC 61937) output of compressed audio: the per-stream state
// record and what the audio pump, seek, status and close reach.
#pragma once

#include <cstdint>

struct kova_engine;
struct kova_stream;

constexpr int32_t KOVA_PT_UNDECIDED = 0;
constexpr int32_t KOVA_PT_PCM = 1;
constexpr int32_t KOVA_PT_BITSTREAM = 2;

// Passthrough state of one stream record, zero-filled with it; freed by
// kova_pt_release.
struct kova_pt {
    int32_t mode;  // KOVA_PT_*: 0 undecided, 1 PCM, 2 bitstream
};

// Closes the stream's passthrough state and sets its mode back to undecided.
// Called by the close for every stream record.
void kova_pt_release(kova_stream *stream);

// Decides once per stream between PCM and bitstream output; the stream's
// pt.mode afterwards (1 or 2). An already decided stream is left as it is.
int kova_pt_decide(kova_engine *engine, kova_stream *stream);

// One packet of a bitstream stream: 0 handled, 1 none queued, 2 none queued
// and the source has ended.
int kova_pt_pump(kova_engine *engine, kova_stream *stream);

// On seek and flush, for the selected audio stream: restarts bitstream
// output at the new position. Nothing for a PCM or undecided stream.
void kova_pt_reset(kova_engine *engine, kova_stream *stream);

// What the status document reports of a bitstream stream's transport.
struct kova_pt_report {
    const char *codec;  // never null
    int32_t rate;
    int32_t channels;
    int64_t bursts;
    int64_t bytes;
};
kova_pt_report kova_pt_transport(const kova_stream *stream);
