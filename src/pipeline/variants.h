// The variants of an adaptive source (an HLS master playlist, the video
// representations of a DASH manifest): which one
// plays, the host's choice or the automatic one, and the switch from one to
// another at a key frame without a seek.
#pragma once

#include <cstdint>

#include "core/nested_open.h"
#include "core/queue.h"

constexpr int KOVA_MAX_VARIANTS = 32;

struct kova_abr_entry {
    int32_t program;    // the info document's "index": of the format context's programs (HLS), of
                        // its representations (DASH)
    int64_t bandwidth;  // declared bits per second
    int32_t height;     // of its video, 0 none
    int32_t video;      // container stream of its video, -1 none
    int32_t audio;      // container stream of its audio, -1 none
    int32_t compatible; // same codecs as the variant played first: it can be switched to
};

// Valid when zero-filled (no variants: nothing is routed); the packets held
// are freed by kova_variants_release.
struct kova_variants {
    int32_t count;
    int32_t dash;            // entries are DASH video representations: one stream each, no program
    kova_abr_entry list[KOVA_MAX_VARIANTS];
    int32_t playing;         // list entry that plays (both its streams have taken over)
    int32_t target;          // list entry being switched to; meaningful while switching
    int32_t switching;
    int32_t keep_old;        // the old variant is still read (its last picture has not come)
    int32_t chosen;          // the host's choice (list entry), -1 automatic; meaningful when count > 0
    int32_t video_from;      // container streams whose packets reach the selected video and audio
    int32_t audio_from;
    int32_t video_setup;     // streams whose setup the decoders were given last; -1 not known
    int32_t audio_setup;
    int64_t video_last_pts;  // ticks of the latest video packet routed; meaningful when video_seen
    int64_t audio_end;       // ticks where the audio routed so far ends; meaningful when audio_seen
    int32_t video_seen;
    int32_t audio_seen;
    int64_t switches;        // switches completed
    int64_t throughput_bps;  // the last estimate the choice was made on
    int64_t segments_seen;   // media fetches when the choice was last made
    int64_t segments_at_switch;
    // DASH switch: packets (already under the selected stream's identity)
    // held from one representation's key frame at hold_from until the
    // other's shows where the switch falls, and those given out next.
    kova_q held;
    kova_q out;
    int32_t holding;    // 0 nothing, 1 the new representation's, 2 the old one's
    int64_t hold_from;
    // The last setups switched to: from the packet at ticks on, the
    // decoder needs the codec parameters of stream (kova_variant_setup).
    struct setup {
        int64_t ticks;
        int32_t stream;
    } setups[8];
    int32_t nb_setups;
    // FFmpeg's DASH reader (with or without variants): the last packet time
    // of each of the first 64 streams, and the streams discarded because
    // they ended while the others had more.
    int32_t dash_reader;
    // Its reads, timed, for a reader that fetches its segments past the
    // source's guard (see kova_variants_stats): one measurement from each key
    // frame of the video that plays to the next.
    kova_fetch_stats reads;
    int64_t read_bytes;
    int64_t read_ns;
    int64_t read_stretches;  // key frame to key frame stretches closed (the first is not timed)
    uint64_t seen;
    uint64_t ended;
    int64_t last_ticks[64];
};

struct kova_engine;

// The program index (the info document's "index") of the variant that
// plays; -1 for a source without variants.
int kova_variant_playing(const kova_engine *engine);
// Frees the packets a switch holds (the lifecycle root's teardown).
void kova_variants_release(kova_engine *engine);
