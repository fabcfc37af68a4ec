// Adaptive sources (HLS and DASH): what their manifests state beyond what
// FFmpeg's readers report, read once at the open through the source's
// guard: the variants with codecs, audio groups and languages, whether the
// presentation is live, and the WebVTT renditions, which FFmpeg's HLS reader
// leaves out and the engine adds as external subtitle streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct kova_engine;

// One variant of the info document: an HLS variant (FFmpeg's program of the
// same number) or a DASH representation (one stream).
struct kova_variant {
    int32_t index = 0;
    std::string type;  // DASH: "video", "audio" or "text"; HLS: empty
    int64_t bandwidth = 0;
    int32_t width = 0, height = 0;
    double frame_rate = 0;
    std::string codecs;          // as the manifest states them; empty when it does not
    std::string audio_group;     // HLS AUDIO group; empty when none
    std::string audio_language;  // language of the audio that plays with it
    std::vector<int32_t> streams;  // FFmpeg stream indices of the variant
};

struct kova_adaptive {
    int32_t kind = 0;  // 0 none, 1 HLS, 2 DASH
    bool live = false;
    std::vector<kova_variant> variants;
    std::string manifest_error;  // why the manifest could not be read; empty when it was
};

// Reads the manifest of an HLS or DASH source just opened and probed (a
// no-op for any other source), and adds its WebVTT renditions. Never fails
// the open: what cannot be read is left out.
void kova_adaptive_probe(kova_engine *engine);
void kova_adaptive_release(kova_engine *engine);
