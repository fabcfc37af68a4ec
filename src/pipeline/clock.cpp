// The playback clock and the transport calls. Three time sources: the host's
// audio clock (frozen at its last answer when it stops answering), the end
// of the last presented picture for video-only playback, and the monotonic
// system clock scaled by the rate.
#include "backend/backend.h"
#include "pipeline/pipeline.h"

namespace {

int64_t system_reading(const kova_engine *e)
{
    const double ns = static_cast<double>(kova_clock_ns(e) - e->clock_base_ns) * e->rate;
    return kova_add_sat(e->clock_base_ticks, kova_ticks_from_ns(ns));
}

// The audio clock at the end of the written audio stands still for good
// when the audio ends before the video: the pictures after it would never
// become due. The clock goes on from this reading on the system clock.
int64_t continue_on_system(kova_engine *e, int64_t reading)
{
    e->audio_clock_done = 1;
    e->clock_base_ticks = reading;
    e->clock_base_ns = kova_clock_ns(e);
    return reading;
}

} // namespace

int64_t kova_clock_ns(const kova_engine *e)
{
    return e && e->clock_ns ? e->clock_ns(e->clock_ns_opaque) : kova_now_ns();
}

KOVA_EXPORT int64_t kova_clock_now(kova_engine *e) noexcept
{
    if (!e) return 0;
    if (!e->cfg.clock_system) {
        // An audio stream that cannot be decoded plays no audio.
        const kova_stream *audio = kova_playing_stream(e, e->sel_audio);
        if (!audio && e->sel_video >= 0) return e->clock_base_ticks;
        if (audio && e->audio_clock_done) return system_reading(e);
        int64_t v;
        if (audio && kova_backend_audio_clock(e, &v) && v >= 0) {
            e->audio_clock_seen = 1;
            e->last_audio_clock = v;
            const int64_t reading = kova_sub_sat(v, e->audio_delay_ticks);
            if (v >= e->audio_written_until && kova_audio_exhausted(e, audio)) return continue_on_system(e, reading);
            return reading;
        }
        if (e->audio_clock_seen) {
            // A host that stops answering once its device has played all
            // there is to play need not reach the end of what was written
            // (its device may keep a buffer back).
            const int64_t reading = kova_sub_sat(e->last_audio_clock, e->audio_delay_ticks);
            if (audio && kova_audio_exhausted(e, audio)) return continue_on_system(e, reading);
            return reading;
        }
    }
    return system_reading(e);
}

KOVA_EXPORT int kova_play(kova_engine *e) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->playing) return 0;
    // Anchoring first makes the system branch read the base itself, so time
    // spent paused does not count.
    e->clock_base_ns = kova_clock_ns(e);
    e->clock_base_ticks = kova_clock_now(e);
    e->playing = 1;
    return 0;
}

KOVA_EXPORT int kova_pause(kova_engine *e) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (!e->playing) return 0;
    e->clock_base_ticks = kova_clock_now(e);
    e->clock_base_ns = kova_clock_ns(e);
    e->playing = 0;
    return 0;
}

KOVA_EXPORT int kova_is_playing(const kova_engine *e) noexcept
{
    return e ? e->playing : 0;
}

KOVA_EXPORT int kova_eof(const kova_engine *e) noexcept
{
    return e ? e->demux_eof : 0;
}

KOVA_EXPORT int kova_set_rate(kova_engine *e, double rate) noexcept
{
    if (!e) return KOVA_E_ARG;
    // Written so that NaN is refused too.
    if (!(rate > 0.0 && rate <= 8.0)) return KOVA_E_ARG;
    e->clock_base_ticks = kova_clock_now(e);
    e->clock_base_ns = kova_clock_ns(e);
    e->rate = rate;
    return 0;
}

KOVA_EXPORT int kova_set_audio_delay(kova_engine *e, int64_t ticks) noexcept
{
    if (!e) return KOVA_E_ARG;
    e->audio_delay_ticks = ticks;
    return 0;
}
