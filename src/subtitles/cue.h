// One decoded subtitle event, kept in its stream's cue array.
#pragma once

#include <cstdint>

// Every pointer is owned by the cue (C allocator) and may be null. A text cue
// has every picture field zero; an image cue has text, ass and override
// null. An image cue read from a stream keeps no pixels: it names the
// packets its pictures are decoded from when shown (bitmap.h); pixels and
// palette hold a single picture only for cues made in memory. A text cue with neither text nor ass is an
// empty cue: it occupies its time range and shows nothing (image streams use
// it for the events that clear the picture).
struct kova_cue {
    int32_t kind;         // 0 text cue, 1 image cue
    int64_t start_ticks;  // display start on the source timeline
    int64_t end_ticks;    // display end, exclusive; always > start_ticks
    char *text;           // packet payload, byte for byte, NUL-terminated (text cues)
    char *ass;            // decoder's ASS event line, else its plain text (text cues)
    uint8_t *pixels;      // image cue: w x h palette indices, w bytes per row
    uint32_t *palette;    // image cue: nb_colors entries, 0xAARRGGBB as FFmpeg gives them
    int32_t nb_colors;    // entries in palette; an index at or above it is transparent
    int32_t w, h;         // image: size of the box around all its pictures
    int32_t x, y;         // top-left corner of that box on the subtitle plane
    int32_t plane_w, plane_h; // image: the plane its pictures are placed on; 0 = the frame
    int32_t rects;        // image: pictures in the box
    int32_t packet_first, packet_last; // image read from a stream: kept packets to decode
    char *override;       // replacement text set by the host (text cues); null when none
    int32_t forced;       // the decoder marked the subtitle forced (PGS, VobSub)
};

constexpr int32_t KOVA_CUE_TEXT = 0;
constexpr int32_t KOVA_CUE_IMAGE = 1;

// Limits of one subtitle stream's store; what lies beyond one is dropped
// and reported (the stream document's "cues_dropped", the last error).
// Most subtitles a stream keeps: cues that show something. The empty cues
// that clear a picture do not count; a stream holds at most twice as many
// entries in all.
constexpr int32_t KOVA_MAX_CUES = 65536;
// Longest payload and longest event line of one text cue, in bytes.
constexpr int32_t KOVA_MAX_CUE_TEXT = 65536;
// Memory the cues of one stream may hold: entries, texts and pictures.
constexpr int64_t KOVA_MAX_STREAM_CUE_BYTES = 64LL << 20;

// Releases what the cue owns and zeroes every field. Null is ignored.
void kova_cue_free(kova_cue *cue);
