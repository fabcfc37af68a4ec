// The configuration record: defaults, the JSON configuration text and the
// configuration document. The record belongs to the engine handle; the keys,
// their defaults and ranges are listed with kova_set_config in the public
// header.
#pragma once

#include <cstdint>

#include "core/buf.h"

// How text cues without styling of their own are drawn ("sub_style"). Sizes
// are relative to the default look, which is FFmpeg's for such cues: text
// 16/288 of the picture height, an outline of 1/288, margins of 10/288.
struct kova_sub_style {
    int32_t scale_percent;   // text size, percent of the default; 10..1000
    char font[128];          // family; "" is the default (Arial)
    uint32_t color;          // text, 0xRRGGBBAA with AA the opacity
    uint32_t outline_color;
    int32_t outline_percent; // outline width, percent of the default; 0..1000
    int32_t box;             // a box behind each line instead of an outline
    uint32_t box_color;
    int32_t margin_permille; // distance from the picture's edge; -1 the default (10/288)
    int32_t position;        // KOVA_SUB_BOTTOM, KOVA_SUB_TOP, KOVA_SUB_MIDDLE
    int32_t force;           // applied over a script's own styles too
};

constexpr int32_t KOVA_SUB_BOTTOM = 0;
constexpr int32_t KOVA_SUB_TOP = 1;
constexpr int32_t KOVA_SUB_MIDDLE = 2;

struct kova_cfg {
    int32_t read_size;
    int32_t drop_ms;
    int32_t clock_system;
    int32_t force_sw;
    int32_t video_queue;
    char fonts_dir[512];
    char ca_file[512];
    int32_t tls_verify;
    int32_t sub_render;
    int32_t accurate_seek;
    int32_t chapters_min;
    int32_t open_timeout_ms;
    int32_t read_timeout_ms;
    char passthrough[64];
    char http_headers[1024];
    int32_t remote;
    // Threads of a software video decoder: 1 decodes on the calling thread,
    // 0 gives one per core (at most 16); read when a decoder opens.
    int32_t sw_threads;
    // "open_timeout_ms" was given by the host (a 0 then means no limit, also
    // for network sources, which otherwise get KOVA_NETWORK_OPEN_TIMEOUT_MS).
    int32_t open_timeout_set;
    // A host-callback source may make FFmpeg open further URLs (http, https,
    // tls, tcp, crypto and data only); read while opening.
    int32_t io_nested_open;
    kova_sub_style sub_style;
    // Largest picture (width x height) any decoder of the handle may make,
    // and the bytes one packet queue may hold beside its packet count.
    int32_t max_pixels;
    int32_t queue_bytes;
    // Written PCM is time-stretched to the rate with the pitch kept.
    int32_t audio_tempo;
    // Language preferences of the default selection: ISO 639 codes
    // separated by commas, the most wanted first; read at open.
    char audio_lang[64];
    char sub_lang[64];
    // Caps of the variant an adaptive source plays (picture height, declared
    // bits per second); 0 for none.
    int32_t max_height;
    int32_t max_bitrate;
};

// Defaults of "max_pixels" (8192 x 8192: every 8K format) and
// "queue_bytes" (64 MiB), with their ranges.
constexpr int32_t KOVA_MAX_PIXELS_DEFAULT = 8192 * 8192;
constexpr int32_t KOVA_MAX_PIXELS_MIN = 64 * 64;
constexpr int32_t KOVA_QUEUE_BYTES_DEFAULT = 64 << 20;
constexpr int32_t KOVA_QUEUE_BYTES_MIN = 64 << 10;
constexpr int32_t KOVA_QUEUE_BYTES_MAX = 1 << 30;

// Largest accepted "video_queue": larger values would let the pump read
// the whole source into memory.
constexpr int32_t KOVA_QUEUE_MAX = 4096;

// The most threads "sw_threads" gives a decoder, also for 0 (one per core).
constexpr int32_t kova_cfg_max_sw_threads = 16;

void kova_cfg_defaults(kova_cfg *cfg);
void kova_sub_style_defaults(kova_sub_style *style);
// Applies a configuration text: 0, -1 when it cannot be read, -2 when memory
// ran out while reading it (nothing changes on failure).
int kova_cfg_parse(kova_cfg *cfg, const char *json);
// The members of a configuration text that no key reads, their names
// appended to names separated by commas ("sub_style.x" inside an object
// key). Returns their number, -1 when the text cannot be read, -2 when
// memory ran out; a null or empty text has none.
int kova_cfg_unknown(const char *json, kova_buf *names);
void kova_cfg_json(const kova_cfg *cfg, kova_buf *out);
