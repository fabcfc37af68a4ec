// The built-in fake backend: a host played by the library itself, so that
// the pipeline runs and can be observed without one. Each handle gets its
// own state and its own copy of the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/av.h"
#include "engine/engine.h"

struct kova_fake_frame_entry {
    int64_t pts;
    int64_t duration;
    int32_t hw;  // 1 when video_present got a host picture
};

struct kova_fake_sub_entry {
    int64_t start;
    int32_t w;
    int32_t h;
};

struct kova_fake_frame_log {
    kova_fake_frame_entry *items;
    int32_t count;
    int32_t capacity;
};

struct kova_fake_sub_log {
    kova_fake_sub_entry *items;
    int32_t count;
    int32_t capacity;
};

struct kova_fake_overlay {
    uint32_t hash;
    int32_t w;
    int32_t h;
    int32_t x;
    int32_t y;
};

// Zero-filled at creation; every field is valid when zero.
struct kova_fake {
    int32_t hw_h264;
    int32_t hw_hevc;
    int32_t hw_av1;
    int32_t hw_vp9;
    int32_t hw_mpeg2video;
    int32_t hw_all;
    int32_t hw_fail_frame;  // N > 0: the N-th counted hw_receive fails, once
    int32_t fail_armed;
    int32_t presented;
    int32_t dropped;        // reported, never changed
    int32_t repeated;       // reported, never changed
    int32_t sub_overlays;
    int32_t audio_writes;
    int64_t audio_clock_ticks;
    int32_t audio_clock_valid;
    kova_fake_frame_log frame_log;
    kova_fake_sub_log subtitle_log;
    int32_t hw_receive_calls;
    kova_fake_overlay last_overlay;
    char spdif_list[64];
    char spdif_codec[16];   // empty while the audio is PCM
    int32_t transport_rate;
    int32_t transport_channels;
    int32_t configure_ex;
    int32_t refused;
    int32_t pcm_configures;
    int64_t bursts;
    int64_t burst_bytes;
    int32_t preamble_ok;
    int32_t preamble_bad;
    int32_t discontinuities;
    int32_t abi_option;
    // The simulated device plays no faster than the pictures are shown:
    // the end of the last presented picture since the last flush, and what
    // the device played on while the engine only asked for the time.
    int64_t shown_until;
    int32_t shown_valid;
    int64_t waited_ticks;
    // The handle's count of idle pump passes when the clock last played on:
    // it plays on only while the engine waits, not while it reads its way
    // through audio that comes before the next picture in the file.
    const kova_engine *engine;
    int64_t idle_seen;
    int32_t pcm_rate;       // rate of the last PCM configuration, 0 none
    int32_t pcm_channels;   // its channel count
    kova_buf log;
};

// A fake host decoder: FFmpeg's decoder and the time base its pictures'
// times are converted from.
struct kova_fake_dec {
    AVCodecContext *ctx;
    int32_t tb_num;
    int32_t tb_den;
};

// The constant version 2 table; ctx is null in it and set in each handle's
// copy.
extern const kova_backend g_fake;

// A new state from the options text, or null when memory runs out.
kova_fake *kova_fake_open(const char *options);
// Frees the state with its logs and text; nothing for null.
void kova_fake_free(kova_fake *fake);

// Releases the handle's attached fake state (nothing when none); the last
// step of kova_close before the handle's memory goes.
void kova_fake_release(kova_engine *engine);

// Allocates the zero-filled state (calloc's contract). Tests replace it to
// make the allocation fail.
extern void *(*kova_fake_calloc)(size_t count, size_t size);

// The slots of g_fake; ctx is the kova_fake.
int32_t fake_hw_probe(void *ctx, const kova_hw_desc *desc);
void *fake_hw_open(void *ctx, const kova_hw_desc *desc);
int32_t fake_hw_submit(void *ctx, void *dec, const uint8_t *data, int32_t size, int64_t pts, int64_t dts,
                       int32_t keyframe);
int32_t fake_hw_receive(void *ctx, void *dec, kova_hw_frame *out);
int32_t fake_hw_flush(void *ctx, void *dec);
void fake_hw_close(void *ctx, void *dec);
void fake_hw_frame_free(void *ctx, kova_hw_frame *frame);
int32_t fake_video_present(void *ctx, const kova_hw_frame *hw, const kova_video_frame *sw, int64_t pts,
                           int64_t duration_ticks);
int32_t fake_video_set_hdr(void *ctx, const kova_hdr *hdr);
int32_t fake_audio_configure(void *ctx, int32_t sample_rate, int32_t channels, int32_t sample_format,
                             const char *layout);
int32_t fake_audio_write(void *ctx, const uint8_t *const *planes, const int32_t *bytes, int32_t frames,
                         int64_t pts);
int64_t fake_audio_clock(void *ctx);
int32_t fake_audio_flush(void *ctx);
int32_t fake_subtitle_overlay(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride,
                              int32_t x, int32_t y, int64_t start_ticks, int64_t duration_ticks);
int32_t fake_subtitle_clear(void *ctx);
int32_t fake_audio_configure_ex(void *ctx, int32_t rate, int32_t channels, int32_t mode, const char *layout,
                                const char *codec, const uint8_t *extradata, int32_t extradata_size);
int32_t fake_audio_discontinuity(void *ctx, int64_t position_ticks);
