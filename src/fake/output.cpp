// The fake host's outputs: presented pictures and overlays are logged, the
// audio clock is simulated from what was written, bitstream output is
// accepted for the configured codecs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/fake.h"

namespace {

// Appends one entry to a growable log, starting at first_capacity entries
// and doubling. An entry that cannot be stored is skipped; the caller's
// counters still count it.
template <typename Log, typename Entry>
void log_append(Log *log, const Entry &entry, int32_t first_capacity)
{
    if (log->count == log->capacity) {
        if (log->capacity > INT32_MAX / 2) return;
        int32_t capacity = log->capacity ? log->capacity * 2 : first_capacity;
        void *p = realloc(log->items, static_cast<size_t>(capacity) * sizeof(Entry));
        if (!p) return;
        log->items = static_cast<Entry *>(p);
        log->capacity = capacity;
    }
    log->items[log->count++] = entry;
}

constexpr uint32_t fnv_basis = 2166136261u;
constexpr uint32_t fnv_prime = 16777619u;

// IEC 61937 Pa = 0xF872 and Pb = 0x4E1F as little-endian words.
constexpr uint8_t iec_sync[4] = {0x72, 0xF8, 0x1F, 0x4E};

} // namespace

int32_t fake_video_present(void *ctx, const kova_hw_frame *hw, const kova_video_frame *, int64_t pts,
                           int64_t duration_ticks)
{
    auto *f = static_cast<kova_fake *>(ctx);
    log_append(&f->frame_log, kova_fake_frame_entry{pts, duration_ticks, hw ? 1 : 0}, 256);
    f->presented++;
    f->shown_until = kova_add_sat(pts, duration_ticks > 0 ? duration_ticks : 0);
    f->shown_valid = 1;
    f->waited_ticks = 0;
    return 0;
}

int32_t fake_video_set_hdr(void *, const kova_hdr *)
{
    return 0;
}

namespace {

// PCM from now on, at this rate and channel count.
void configure_pcm(kova_fake *f, int32_t rate, int32_t channels)
{
    f->spdif_codec[0] = '\0';
    f->pcm_configures++;
    f->pcm_rate = rate;
    f->pcm_channels = channels;
}

} // namespace

int32_t fake_audio_configure(void *ctx, int32_t rate, int32_t channels, int32_t, const char *)
{
    configure_pcm(static_cast<kova_fake *>(ctx), rate, channels);
    return 0;
}

int32_t fake_audio_write(void *ctx, const uint8_t *const *planes, const int32_t *bytes, int32_t frames, int64_t pts)
{
    auto *f = static_cast<kova_fake *>(ctx);
    f->audio_writes++;
    // PCM plays at the announced rate (48000 Hz when none was announced):
    // counted at any other rate the clock would drift from the audio the
    // engine believes written, and an 8 kHz source would never be asked for
    // more audio.
    int64_t rate = f->pcm_rate > 0 ? f->pcm_rate : 48000;
    if (f->spdif_codec[0]) {
        const uint8_t *plane = planes ? planes[0] : nullptr;
        int32_t count = bytes ? *bytes : 0;
        if (plane && count >= 8 && memcmp(plane, iec_sync, sizeof iec_sync) == 0) f->preamble_ok++;
        else f->preamble_bad++;
        f->bursts++;
        f->burst_bytes += count;
        rate = f->transport_rate > 0 ? f->transport_rate : 48000;
    }
    int64_t d = kova_rate_ticks(frames, rate);
    f->audio_clock_ticks = pts >= 0 ? kova_add_sat(pts, d) : kova_add_sat(f->audio_clock_ticks, d);
    f->audio_clock_valid = 1;
    return 0;
}

namespace {

// How far the simulated device may play past the last presented picture,
// and how much further it plays at each pump pass with nothing to do that
// finds it there (the engine waiting: a real device would play on
// meanwhile).
constexpr int64_t kShownLeadTicks = 500000;   // 50 ms
constexpr int64_t kWaitStepTicks = 50000;     // 5 ms

} // namespace

int64_t fake_audio_clock(void *ctx)
{
    auto *f = static_cast<kova_fake *>(ctx);
    if (!f->audio_clock_valid) return -1;
    // Without pictures the clock is the end of what was written. With
    // pictures it runs no further ahead of them than a real device paced by
    // a real screen would: an instant device would leave the pictures behind
    // and see them dropped as late, which no paced host does.
    if (!f->shown_valid) return f->audio_clock_ticks;
    int64_t cap = kova_add_sat(kova_add_sat(f->shown_until, kShownLeadTicks), f->waited_ticks);
    if (f->audio_clock_ticks <= cap) return f->audio_clock_ticks;
    // Asked again within the same work (packets read, audio decoded), no
    // time has passed for a real device.
    const int64_t idle = f->engine ? f->engine->idle_passes : f->idle_seen + 1;
    if (idle != f->idle_seen) {
        f->idle_seen = idle;
        f->waited_ticks = kova_add_sat(f->waited_ticks, kWaitStepTicks);
        cap = kova_add_sat(cap, kWaitStepTicks);
    }
    return cap < f->audio_clock_ticks ? cap : f->audio_clock_ticks;
}

int32_t fake_audio_flush(void *ctx)
{
    auto *f = static_cast<kova_fake *>(ctx);
    f->audio_clock_valid = 0;
    f->shown_valid = 0;
    f->waited_ticks = 0;
    return 0;
}

int32_t fake_subtitle_overlay(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride,
                              int32_t x, int32_t y, int64_t start_ticks, int64_t)
{
    auto *f = static_cast<kova_fake *>(ctx);
    uint32_t hash = fnv_basis;
    if (rgba && height > 0 && width > 0) {
        const size_t row_bytes = static_cast<size_t>(width) * 4;
        for (int32_t r = 0; r < height; r++) {
            const uint8_t *row = rgba + static_cast<ptrdiff_t>(r) * stride;
            for (size_t i = 0; i < row_bytes; i++) hash = (hash ^ row[i]) * fnv_prime;
        }
    }
    f->last_overlay = kova_fake_overlay{hash, width, height, x, y};
    log_append(&f->subtitle_log, kova_fake_sub_entry{start_ticks, width, height}, 64);
    f->sub_overlays++;
    return 0;
}

int32_t fake_subtitle_clear(void *)
{
    return 0;
}

int32_t fake_audio_configure_ex(void *ctx, int32_t rate, int32_t channels, int32_t mode, const char *,
                                const char *codec, const uint8_t *, int32_t)
{
    auto *f = static_cast<kova_fake *>(ctx);
    f->configure_ex++;
    if (!codec) {
        configure_pcm(f, rate, channels);
        return 0;
    }
    if (!f->spdif_list[0]) {
        f->refused++;
        return KOVA_E_UNSUPPORTED;
    }
    char list[sizeof f->spdif_list];
    memcpy(list, f->spdif_list, sizeof list);
    char *save = nullptr;
    for (char *token = strtok_r(list, ", ", &save); token; token = strtok_r(nullptr, ", ", &save)) {
        if (strcmp(token, codec) != 0 && strcmp(token, "all") != 0) continue;
        // The first matching name decides: a mode other than IEC 61937 is
        // refused, not searched on.
        if (mode != 1) break;
        snprintf(f->spdif_codec, sizeof f->spdif_codec, "%s", codec);
        f->transport_rate = rate;
        f->transport_channels = channels;
        return 0;
    }
    f->refused++;
    return KOVA_E_UNSUPPORTED;
}

int32_t fake_audio_discontinuity(void *ctx, int64_t)
{
    static_cast<kova_fake *>(ctx)->discontinuities++;
    return 0;
}
