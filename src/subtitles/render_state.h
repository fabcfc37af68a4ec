// State of subtitle rendering and of external subtitle sources, kept in the
// subtitle record of the handle (subtitles.h).
#pragma once

#include <cstdint>

#include <ass/ass.h>

#include "core/nested_open.h"
#include "kova.h"

struct AVFormatContext;
struct AVIOContext;

constexpr int KOVA_EXT_MAX = 8;              // external subtitle sources per handle
constexpr int KOVA_EXT_IO_BUFFER = 32768;    // bytes of a host-I/O source's read buffer
constexpr int KOVA_DEFAULT_FRAME_W = 1280;   // rendering frame without a usable video size
constexpr int KOVA_DEFAULT_FRAME_H = 720;

// What one slot contributes to the overlay on screen. Kept after it was
// presented: when the other slot changes, the host gets one overlay holding
// both (every subtitle_overlay call replaces the previous overlay).
struct kova_slot_view {
    uint8_t *rgba;           // straight-alpha RGBA, w * 4 bytes a row; owned; null when empty
    int32_t w, h, x, y;      // size and position on the frame
    int64_t start_ticks;     // delayed cue start (what the host is told)
    int64_t end_ticks;       // delayed cue end
    int32_t image;           // 1 for a bitmap cue's picture, 0 for a full-frame text canvas
    // Text slots: the current cues the canvas was rendered for, as a count
    // and a hash of their indexes, and the libass time (ms) it was rendered at.
    int32_t cue_set_count;
    uint64_t cue_set_hash;
    int64_t render_ms;
    int32_t set_valid;        // text: the fields above describe what was drawn (maybe nothing)
    int32_t animated;         // text: one of those cues changes with time
    int32_t frame_w, frame_h; // text: the frame it was rendered for
};

// Code points libass searched every font for and found in none: each search
// is repeated on every rendering (a second a time with many fonts), so they
// are replaced before libass sees them again.
constexpr int KOVA_GLYPH_GAPS = 64;
struct kova_glyph_gaps {
    uint32_t code[KOVA_GLYPH_GAPS];
    int32_t count;
    int32_t fresh; // a gap was added since the tracks were last cleaned
    int64_t misses; // failed searches libass reported, for tests
};

// One external subtitle source: opened at the add, decoded completely, kept
// until the handle closes because its stream record points into it.
struct kova_ext_source {
    AVFormatContext *fmt;  // owned
    AVIOContext *avio;     // custom I/O context of a host-I/O source, owned; null for a path
    kova_io io;            // the host's callbacks (host-I/O sources)
    int32_t stream;        // stream-table index of the record made for it
    int64_t deadline_ns;   // monotonic limit of the add's reading; 0 none (disarmed after the add)
    int64_t deadline_ms;   // its length, for the message of a cut
    int64_t bytes_read;    // host-I/O sources: bytes the host gave
    int32_t cut;           // why the reading was cut off: 0 not, 1 the deadline, 2 the byte limit
    kova_net_guard guard;  // what the source may make FFmpeg open
};

// Most bytes one external add reads; past them the add fails.
constexpr int64_t KOVA_EXT_MAX_BYTES = 64LL << 20;

