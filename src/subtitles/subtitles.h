// The subtitle subsystem: its state record inside the engine handle and the
// entry points the pump, selection, seek and close reach.
#pragma once

#include <cstdint>

struct AVPacket;
struct kova_engine;
struct kova_stream;

// Everything the subtitle subsystem keeps per handle: cue bookkeeping,
// delivery, the overlay on screen (and, as they come, the libass objects and
// external sources). Zero-filled at open; freed by kova_subs_release.
struct kova_subs {
    // cue store
    int32_t scanned;            // the one-time scan has started; blocks ingestion

    // overlay bookkeeping, reset by selection and seek
    int32_t overlay_visible;    // the host shows an overlay given by subtitle_overlay
    int32_t last_cue[2];        // per rendering slot: cue presented last, -1 none
    int64_t last_cue_time[2];   // render time of that presentation
};

// Frees what the subsystem holds for the handle: the cues of every stream
// record in use, the external sources and libass. Called once by kova_close,
// after the streams' decoders and queues are gone.
void kova_subs_release(kova_engine *engine);

// Hands one packet of a selected embedded subtitle stream of a remote source
// to the cue store. The packet is borrowed: the caller frees it. 0, or -5 when
// a decoder context cannot be had.
int kova_subs_ingest_packet(kova_engine *engine, kova_stream *stream, AVPacket *pkt);

// The pump's subtitle step: 0 an overlay was presented, 1 nothing new,
// negative on failure.
int kova_pump_subs(kova_engine *engine);

// Takes the overlay off the screen (subtitle_clear when the backend has it)
// and forgets which cue each slot showed; forget_times also forgets when
// (stream selection does, a seek keeps the times).
void kova_subs_overlay_reset(kova_engine *engine, bool forget_times);

// Subtitle bookkeeping after the demuxer moved: counts the seek in the
// handle's epoch and resets the overlay, keeping the slots' times.
void kova_more_on_seek(kova_engine *engine);
