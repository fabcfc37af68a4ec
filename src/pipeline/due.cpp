// When the pump has work again: the next picture, audio write or subtitle
// change, read from the state the last kova_pump left, by the same rules the
// pump's steps wait by. A host sleeps until then instead of polling.
#include <cmath>

#include "backend/backend.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

// The earliest of the times offered; -1 while none was.
struct earliest {
    int64_t at = -1;
    void offer(int64_t t)
    {
        if (at < 0 || t < at) at = t < 0 ? 0 : t;
    }
};

bool holds_picture(const kova_stream *v)
{
    return v->dec_software ? v->held_frame != nullptr : v->hw_frame_held != 0;
}

// The selected video stream: its held picture from one frame period before
// its time on (the video step's rule), or now while it has packets to
// decode or a decoder to drain.
void video_due(kova_engine *e, const kova_stream *v, const kova_stream *audio, int64_t now, earliest *due)
{
    if (holds_picture(v)) {
        const bool video_clock = !e->cfg.clock_system && !audio;
        const bool after_audio = audio && kova_audio_exhausted(e, audio) && now >= e->audio_written_until;
        const int64_t pts = v->held_pts;
        if (e->present_next || video_clock || (after_audio && pts - now > KOVA_VIDEO_GAP_TICKS)) due->offer(now);
        else due->offer(kova_sub_sat(pts, kova_frame_period(v)));
        return;
    }
    if (v->dec_ended) return;
    const bool queued = kova_q_depth(&v->queue) > 0;
    const bool to_drain = e->demux_eof && (v->dec_software ? !v->input_drained : v->dec_open);
    if (!v->dec_open || queued || to_drain) due->offer(now);
}

// The selected audio stream: decoded and written while what was written
// reaches no further than KOVA_AUDIO_AHEAD_TICKS past the clock, when there
// is something to write.
void audio_due(kova_engine *e, const kova_stream *a, int64_t now, earliest *due)
{
    const bool pending = e->pending_packet && e->pending_packet->stream_index == a->index;
    if (kova_q_depth(&a->queue) == 0 && !pending && !kova_tempo_holds(a)) return;
    if (e->audio_written_until <= 0) due->offer(now);
    else due->offer(kova_sub_sat(e->audio_written_until, KOVA_AUDIO_AHEAD_TICKS));
}

// A subtitle packet waiting while subtitles alone pace the reading: taken
// KOVA_SUBTITLE_LEAD_TICKS before its time.
void subtitle_read_due(const kova_engine *e, earliest *due)
{
    const AVPacket *pkt = e->pending_packet;
    if (!pkt) return;
    const int32_t index = pkt->stream_index;
    if (index < 0 || index >= e->nb_streams || (index != e->sel_sub_primary && index != e->sel_sub_secondary)) return;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE || !e->streams[index].st) return;
    due->offer(kova_sub_sat(kova_pts(e, e->streams[index].st->time_base, ts), KOVA_SUBTITLE_LEAD_TICKS));
}

} // namespace

int64_t kova_due_ticks(kova_engine *e)
{
    if (!e || e->closed) return -1;
    kova_stream *video = kova_playing_stream(e, e->sel_video);
    kova_stream *audio = kova_playing_stream(e, e->sel_audio);
    const bool subs = e->sel_sub_primary >= 0 || e->sel_sub_secondary >= 0;
    if (!video && !audio && !subs) return -1;
    const int64_t now = kova_clock_now(e);
    earliest due;
    // A landing picture is presented by the next pump, paused or not.
    if (video && e->present_next && !e->stepping) due.offer(now);
    if (!e->playing) return due.at;
    if (e->pump_cut) due.offer(now);
    // A read the pump would make is due at once (before the first pump, after
    // a seek or a selection), a failed one again after the pump's nap.
    if (e->read_failed)
        due.offer(kova_add_sat(now, kova_ticks_sat(static_cast<double>(KOVA_PUMP_NAP_NS) / KOVA_NS_PER_TICK * e->rate)));
    else if (!e->pending_packet && kova_pump_would_read(e))
        due.offer(now);
    if (video) video_due(e, video, audio, now, &due);
    if (audio) audio_due(e, audio, now, &due);
    if (subs) {
        const int64_t change = kova_subs_next_change(e, now);
        if (change >= 0) due.offer(change);
        subtitle_read_due(e, &due);
    }
    return due.at;
}

KOVA_EXPORT int64_t kova_next_due_ticks(kova_engine *e) noexcept
{
    return kova_due_ticks(e);
}

KOVA_EXPORT int64_t kova_next_due_ns(kova_engine *e) noexcept
{
    const int64_t due = kova_due_ticks(e);
    if (due < 0) return -1;
    const int64_t now_ns = kova_clock_ns(e);
    const int64_t clock = kova_clock_now(e);
    if (due <= clock) return now_ns;
    const bool host_clock =
        !e->cfg.clock_system && kova_playing_stream(e, e->sel_audio) && !e->audio_clock_done && KOVA_SLOT(e, audio_clock);
    if (!host_clock) {
        // The system clock reads base + (ns - base_ns) x rate, truncated to
        // ticks: the first nanosecond at which that reaches the due time.
        const auto reading = [e](int64_t ns) {
            return kova_add_sat(e->clock_base_ticks,
                                kova_ticks_from_ns(static_cast<double>(ns - e->clock_base_ns) * e->rate));
        };
        const double span = static_cast<double>(kova_sub_sat(due, e->clock_base_ticks)) * KOVA_NS_PER_TICK / e->rate;
        // Saturating: a time far beyond any clock stays at the end of the range.
        int64_t ns = kova_add_sat(e->clock_base_ns, kova_ticks_sat(std::ceil(span)));
        for (int i = 0; i < 64 && ns > now_ns && reading(ns - 1) >= due; i++) ns--;
        for (int i = 0; i < 64 && ns < INT64_MAX && reading(ns) < due; i++) ns++;
        return ns > now_ns ? ns : now_ns;
    }
    // The host's audio clock is taken to run at the rate.
    const double span = static_cast<double>(due - clock) * KOVA_NS_PER_TICK / e->rate;
    return kova_add_sat(now_ns, kova_ticks_sat(std::ceil(span)));
}
