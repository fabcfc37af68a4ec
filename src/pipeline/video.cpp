// The video step: keeps at most one decoded picture waiting for its time,
// decodes on demand from the stream's queue (in software or through the
// host's decoder), drops pictures that are too late for the clock and
// presents the one that is due.
#include "backend/backend.h"
#include "core/decode.h"
#include "describe/describe.h"
#include "pipeline/pipeline.h"

namespace {

// Packets fed or pictures dropped per call.
constexpr int kSteps = 32;
// After the audio has ended, a stretch longer than this with no picture is
// not waited out (the video's times may come from another time line).
constexpr int64_t kGapTicks = KOVA_VIDEO_GAP_TICKS;

// Drift statistics, then the video-driven clock moves to the end of the
// picture so that the next one is due at once. Any other clock is left
// alone: the system clock adds the time since its anchor to the base, so
// moving the base there would run the clock ahead by that much again at
// every picture.
void presented(kova_engine *e, kova_stream *s, bool host, bool video_clock)
{
    e->shown_pts = s->held_pts;
    e->present_next = 0;
    const int64_t diff = kova_sub_sat(kova_clock_now(e), s->held_pts);
    const int64_t d = diff == INT64_MIN ? INT64_MAX : diff < 0 ? -diff : diff;
    if (d > e->max_drift_ticks) e->max_drift_ticks = d;
    e->drift_sum_ticks = kova_add_sat(e->drift_sum_ticks, d);
    e->drift_count++;
    e->presented++;
    if (host) e->hw_frames++;
    else e->sw_frames++;
    if (video_clock) e->clock_base_ticks = kova_add_sat(s->held_pts, s->held_duration);
}

void hold_software(kova_engine *e, kova_stream *s, AVFrame *f)
{
    kova_video_hdr_update(e, s, f);
    s->held_frame = f;
    s->held_pts = kova_pts(e, s->st->time_base, kova::frame_time(f));
    s->held_duration = kova_picture_duration(s, f);
}

// When the pictures themselves drive the clock, the clock only moves when
// one is presented: a picture beyond the window (a gap in the stream, video
// starting after the source start, software taking over at the next key
// frame) would wait for ever. It is due at once instead.
struct timing {
    int64_t now;
    int64_t period;
    int64_t late;
    bool video_clock;
    bool after_audio; // the audio has ended and the clock has passed its end
    bool early(int64_t pts) const { return !video_clock && pts > kova_add_sat(now, period); }
};

// The held picture waits for the clock; after the audio's end, a gap
// longer than kGapTicks before it moves the clock to it instead. Returns
// whether it must wait.
bool wait_for(kova_engine *e, timing &t, int64_t pts)
{
    if (e->present_next || !t.early(pts)) return false;
    if (!t.after_audio || pts - t.now <= kGapTicks) return true;
    e->clock_base_ticks = kova_sub_sat(pts, t.period);
    e->clock_base_ns = kova_clock_ns(e);
    t.now = kova_clock_now(e);
    t.late = kova_sub_sat(t.now, kova_ticks_from_ms(e->cfg.drop_ms));
    return t.early(pts);
}

int pump_software(kova_engine *e, kova_stream *s, timing &t)
{
    if (!s->dec) return KOVA_E_UNAVAILABLE;
    for (int step = 0; step < kSteps;) {
        if (!s->held_frame) {
            AVFrame *f = kova_frame_take(s);
            if (!f) return KOVA_E_NOMEM;
            int32_t failed = 0;
            const int r = kova_decode_step(s->dec, &s->queue, e->demux_eof != 0, &s->input_drained, f, &failed);
            if (r != KOVA_DECODE_FRAME) kova_frame_give_back(s, f);
            if (r == KOVA_DECODE_FED) {
                step++;
                continue;
            }
            if (r == KOVA_DECODE_NEEDS_INPUT) return 1;
            if (r == KOVA_DECODE_DRAINED) return 2;
            if (r < 0) return kova_decode_failed(e, r, failed, "avcodec_send_packet", "avcodec_receive_frame");
            hold_software(e, s, f);
        }
        if (s->held_pts < t.late && !e->present_next) {
            e->dropped++;
            kova_frame_give_back(s, s->held_frame);
            s->held_frame = nullptr;
            step++;
            continue;
        }
        if (wait_for(e, t, s->held_pts)) return 1;

        AVFrame *f = s->held_frame;
        s->held_frame = nullptr;
        if (auto present = KOVA_SLOT(e, video_present)) {
            kova_video_frame vf{};
            vf.width = f->width;
            vf.height = f->height;
            vf.format = f->format;
            vf.reserved = 0;
            for (int i = 0; i < 4; i++) {
                vf.data[i] = f->data[i];
                vf.linesize[i] = f->linesize[i];
            }
            present(e->backend->ctx, nullptr, &vf, s->held_pts, s->held_duration);
        }
        presented(e, s, false, t.video_clock);
        kova_frame_give_back(s, f);
        return 0;
    }
    return 1;
}

// A host decoder that fails while playing is replaced by the software one
// on the spot; the failed packet is gone, software starts with the next.
int host_failed(kova_engine *e, kova_stream *s)
{
    return kova_use_fallback(e, s, KOVA_FALLBACK_DECODE);
}

int pump_host(kova_engine *e, kova_stream *s, timing &t)
{
    for (int step = 0; step < kSteps;) {
        if (!s->hw_frame_held) {
            // The table may have been replaced by one that cannot feed this
            // decoder: that is a failure like any other, not a null call.
            const kova_backend *b = kova_backend_of(e);
            if (!b || !b->hw_submit || !b->hw_receive) return host_failed(e, s);
            // A host that answers 0 without writing must not bring back the
            // picture freed last time.
            s->hw_frame = kova_hw_frame{};
            // The first packet of a new setup (an adaptive source's switch):
            // the decoder gives out what it holds, then one for the new
            // setup takes over.
            AVPacket *head = kova_q_peek(&s->queue);
            const bool changing = head && kova_decode_marked(head);
            if (AVPacket *pkt = changing ? nullptr : kova_q_pop(&s->queue)) {
                int r = b->hw_submit(b->ctx, s->hw_dec, pkt->data, pkt->size, pkt->pts, pkt->dts,
                                     (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
                av_packet_free(&pkt);
                if (r < 0) return host_failed(e, s);
                r = b->hw_receive(b->ctx, s->hw_dec, &s->hw_frame);
                if (r < 0) return host_failed(e, s);
                if (r > 0) {
                    step++;
                    continue;
                }
            } else {
                if (!changing && !e->demux_eof) return 1;
                bool drained = false;
                if (!s->input_drained) {
                    if (!kova_backend_hw_flush(e, s->hw_dec)) {
                        if (!changing) return 2;
                        drained = true; // nothing to drain it with
                    }
                    s->input_drained = 1;
                }
                if (!drained && b->hw_receive(b->ctx, s->hw_dec, &s->hw_frame) != 0) drained = true;
                if (drained && changing) {
                    kova_decode_unmark(head);
                    const int r = kova_decoder_reopen_host(e, s, kova_variant_setup(e, s, head));
                    if (r < 0) return r;
                    // Software took over: its own step goes on from the packet.
                    if (s->dec_software) return 0;
                    step++;
                    continue;
                }
                if (drained) {
                    kova_backend_hw_close(e, s->hw_dec);
                    s->hw_dec = nullptr;
                    s->dec_open = 0;
                    s->dec_ended = 1;
                    return 2;
                }
            }
            s->hw_frame_held = 1;
            s->hw_frame.pts = kova_pts_ticks(e, s->hw_frame.pts);
            s->held_pts = s->hw_frame.pts;
            s->held_duration = t.period;
            // After an accurate seek the host decodes from the key frame
            // before the landing: what lies before the landing window is
            // released unseen, as the software landing drops it.
            if (e->floor_video) {
                if (s->held_pts < e->landing_floor_ticks) {
                    kova_backend_hw_frame_free(e, &s->hw_frame);
                    s->hw_frame_held = 0;
                    step++;
                    continue;
                }
                e->floor_video = 0;
            }
        }
        if (s->held_pts < t.late && !e->present_next) {
            e->dropped++;
            kova_backend_hw_frame_free(e, &s->hw_frame);
            s->hw_frame_held = 0;
            step++;
            continue;
        }
        if (wait_for(e, t, s->held_pts)) return 1;

        kova_hw_frame copy = s->hw_frame;
        s->hw_frame_held = 0;
        if (auto present = KOVA_SLOT(e, video_present)) present(e->backend->ctx, &copy, nullptr, s->held_pts, s->held_duration);
        kova_backend_hw_frame_free(e, &copy);
        presented(e, s, true, t.video_clock);
        return 0;
    }
    return 1;
}

} // namespace

void kova_video_hdr_update(kova_engine *e, kova_stream *s, const AVFrame *f)
{
    if (kova_hdr_from_frame(s, f)) kova_backend_video_set_hdr(e, &s->hdr);
}

int kova_pump_video(kova_engine *e)
{
    kova_stream *s = e ? kova_selected_stream(e, e->sel_video) : nullptr;
    if (!s) return 1;
    // A step presents one picture and no more.
    if (e->stepping && !e->present_next) return 1;
    if (!s->dec_open) {
        if (s->dec_ended) return 2;
        const int r = kova_decoder_open(e, s, 0);
        if (r < 0) return r;
    }
    timing t;
    t.now = kova_clock_now(e);
    t.period = kova_frame_period(s);
    t.late = kova_sub_sat(t.now, kova_ticks_from_ms(e->cfg.drop_ms));
    // Same condition as the clock reading itself: video only, no forced
    // system clock.
    const kova_stream *audio = kova_playing_stream(e, e->sel_audio);
    t.video_clock = !e->cfg.clock_system && !audio;
    t.after_audio = audio && kova_audio_exhausted(e, audio) && t.now >= e->audio_written_until;
    return s->dec_software ? pump_software(e, s, t) : pump_host(e, s, t);
}
