// Seek and flush. A seek moves the demuxer, empties every queue, decoder and
// the host's buffers, re-anchors the clock and, for software video, decodes
// forward to the picture to show first so that an accurate seek shows the
// target and not the key frame before it.
#include <algorithm>

#include "backend/backend.h"
#include "core/av_ptr.h"
#include "core/decode.h"
#include "core/rewind.h"
#include "passthrough/passthrough.h"
#include "engine/adaptive.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

int (*kova_av_seek_frame)(AVFormatContext *, int, int64_t, int) = av_seek_frame;

namespace {

constexpr int64_t kLandingSteps = 20000;
constexpr int64_t kLandingIntervals = 4;
constexpr int kBackoffRetries = 4;

// The next, earlier reposition's distance from the target. Where the stream
// has shown its key-frame interval, one interval before the target holds the
// key frame the target needs (a demuxer that lands on the first key frame
// after a time, as MPEG-TS does, lands on it); else 1 s. Each further back-off
// doubles the distance.
int64_t next_backoff(const kova_stream *v, int64_t backoff)
{
    if (backoff > 0) return kova_add_sat(backoff, backoff);
    return v->key_gap_max_ticks > 0 ? v->key_gap_max_ticks : KOVA_TICKS;
}

// A demuxer's time for a packet: its pts, else its dts, in relative ticks.
int64_t packet_ticks(const kova_engine *e, const kova_stream *s, const AVPacket *pkt)
{
    return kova_pts(e, s->st->time_base, pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts);
}

// Drops what the stream has buffered: queued packets, what its decoder holds
// (the host's too) and the picture waiting for its time.
void discard_buffered(kova_engine *e, kova_stream *s)
{
    kova_q_clear(&s->queue);
    if (s->dec) avcodec_flush_buffers(s->dec);
    kova_tempo_reset(s);
    if (!s->dec_software && s->hw_dec) kova_backend_hw_flush(e, s->hw_dec);
    av_frame_free(&s->held_frame);
    if (s->hw_frame_held) {
        kova_backend_hw_frame_free(e, &s->hw_frame);
        s->hw_frame_held = 0;
    }
    s->input_drained = 0;
}

// After a reposition the stream also starts over: a host decoder that had
// ended decodes again and no held time remains.
void reset_stream(kova_engine *e, kova_stream *s)
{
    discard_buffered(e, s);
    s->dec_ended = 0;
    s->held_pts = 0;
    s->held_duration = 0;
}

// Moves the demuxer to the key frame at or before t - backoff and resets
// every stream. 0, or -7 with the demuxer's reason; a refusal resets nothing.
int reposition(kova_engine *e, int64_t t, int64_t backoff)
{
    int64_t x = kova_sub_sat(t, backoff);
    if (x < 0) x = 0;
    // The seek's own reads get the pump's read time limit, armed afresh. The
    // limit armed by the pump's last read has long passed when the host
    // paused before seeking, and a host-I/O read past it is cut off: the seek
    // would land nowhere, and the cut-off left in the demuxer's I/O state
    // would end playback at the pump's next read.
    kova_arm_read_deadline(e);
    kova_variants_repositioned(e);
    // The start itself is reached by a rewind: a timestamp seek there can
    // land after the first group of pictures. Audio played without pictures
    // starts at its own first packet, which can come before the video's.
    // FFmpeg seeks in no live playlist: the source is opened again there.
    if (kova_live_seek_by_reopening(e)) {
        const int lr = kova_live_reposition(e, x);
        if (lr < 0) return lr;
        for (int i = 0; i < e->nb_streams; i++) {
            reset_stream(e, &e->streams[i]);
            e->streams[i].key_since_seek = 0;
        }
        return 0;
    }
    const kova_rewind_to to = !kova_selected_stream(e, e->sel_video) && kova_selected_stream(e, e->sel_audio)
                                  ? kova_rewind_to::first_packet
                                  : kova_rewind_to::first_time;
    int r = x == 0 ? kova_rewind_source(e->fmt, e->start_time_us, -1, to, kova_av_seek_frame)
                   : kova_av_seek_frame(e->fmt, -1, kova_add_sat(kova_ticks_to_us(x), e->start_time_us),
                                        AVSEEK_FLAG_BACKWARD);
    if (r < 0) {
        kova_stream *video = kova_selected_stream(e, e->sel_video);
        if (!video) return kova_set_err_av(e, KOVA_E_SEEK, r, "av_seek_frame");
        const AVRational tb = video->st->time_base;
        const int64_t ts = av_rescale_rnd(x, tb.den, KOVA_TICKS * tb.num, AV_ROUND_ZERO);
        kova_arm_read_deadline(e);
        r = kova_av_seek_frame(e->fmt, video->index, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) return kova_set_err_av(e, KOVA_E_SEEK, r, "av_seek_frame");
    }
    for (int i = 0; i < e->nb_streams; i++) {
        reset_stream(e, &e->streams[i]);
        // Key packets read after the reposition do not follow those before.
        e->streams[i].key_since_seek = 0;
    }
    return 0;
}

} // namespace

int kova_land_picture(kova_engine *e, kova_stream *v, const kova_landing &l, int64_t t, AVFrame *out, int64_t *pts)
{
    const int64_t period = kova_frame_period(v);
    const int64_t lo = l.lo;
    e->landing_packets = 0;

    kova::packet_ptr pkt = kova::make_packet();
    kova::frame_ptr frame = kova::make_frame();
    if (!pkt || !frame || !l.dec) return 1;

    // Work bounds the landing; the clock only guards against a source that
    // stalls far beyond any decoding work.
    const int64_t step_limit = kova_landing_step_limit(v);
    const int64_t guard = kova_add_sat(kova_clock_ns(e), KOVA_LANDING_GUARD_NS);
    bool first = true;
    int64_t backoff = 0;
    int retries = 0;
    // A step counts each packet read and each picture looked at; feeding the
    // packet just read belongs to its read.
    int64_t steps = 0;
    bool feeding = false;
    bool seen = false;   // a picture came since the last reposition
    // At the end of the source the decoder still holds its last pictures
    // (reordering, and one more per extra decoding thread): the end of input
    // is signalled so that they come out and a target among them is reached.
    bool ended = false;
    // Video packets before the first key packet after a reposition give no
    // picture (a demuxer may land between key frames: MPEG-TS does). Once the
    // stream has shown that its key packets are flagged they are dropped
    // undecoded; until then they wait in the queue and are decoded after all
    // when it fills up or the source ends first. Decoding from the source's
    // first packet takes every packet.
    bool want_key = !l.from_start;
    auto hand_over_held = [&]() {
        want_key = false;
        e->landing_packets += kova_q_depth(l.queue);
    };
    // Repositions earlier (see next_backoff); false when that is not possible
    // or not worth it: the demuxer was already sent to the start (nothing
    // earlier exists), or the retries are used up.
    auto back_off = [&]() {
        if (l.from_start || kova_sub_sat(t, backoff) <= 0 || retries >= kBackoffRetries) return false;
        backoff = next_backoff(v, backoff);
        if (reposition(e, t, backoff) < 0) return false;
        retries++;
        first = want_key = true;
        seen = ended = false;
        // The reposition emptied the engine's streams; a private decoder's
        // queue and end flag start over too.
        kova_q_clear(l.queue);
        *l.end_sent = 0;
        avcodec_flush_buffers(l.dec);
        return true;
    };
    for (;;) {
        if (!feeding) {
            if (steps >= step_limit || kova_clock_ns(e) >= guard) break;
            steps++;
        }
        int32_t failed = 0;
        int r = KOVA_DECODE_NEEDS_INPUT;
        if (!want_key) {
            r = kova_decode_step(l.dec, l.queue, ended, l.end_sent, frame.get(), &failed);
            // A packet the decoder refuses is gone; the landing goes on with
            // the next one, as the pump does.
            feeding = r == KOVA_DECODE_FED || (r < 0 && failed == KOVA_DECODE_CALL_SEND);
            if (feeding) continue;
        }
        if (r == KOVA_DECODE_NEEDS_INPUT) {
            kova_arm_read_deadline(e);
            if (const int rr = kova_read_packet(e, pkt.get()); rr < 0) {
                // A demuxer that seeks backward past the last key frame
                // (MPEG-TS near its end) leaves nothing to read: that too
                // landed after the window.
                if (rr == AVERROR_EOF && !seen && back_off()) continue;
                if (rr == AVERROR_EOF && want_key) {
                    hand_over_held();
                    ended = true;
                    continue;
                }
                // The last pictures come out of the decoder only once it is
                // told that the input has ended; left inside, the pump would
                // present them after the seek, before the landing picture.
                if (rr == AVERROR_EOF && !ended) {
                    ended = true;
                    continue;
                }
                break;
            }
            kova_note_read(e, pkt.get());
            // Packets of the other streams lie before the landing picture:
            // they are not queued (a remote source's cues are kept).
            kova_subs_offer_packet(e, pkt.get());
            if (pkt->stream_index != v->index) {
                av_packet_unref(pkt.get());
                continue;
            }
            if (want_key && !(pkt->flags & AV_PKT_FLAG_KEY)) {
                bool held = false;
                if (!v->keys_shown) {
                    held = kova_q_push(l.queue, pkt.get()) == 0;
                    if (!held || kova_q_depth(l.queue) >= l.queue->capacity) hand_over_held();
                }
                av_packet_unref(pkt.get());
                if (held || want_key) continue;
                break;
            }
            if (want_key) {
                // The packets held so far lie before this key frame. One
                // after the window (its picture's period included) means the
                // demuxer landed too late: start earlier before decoding it.
                kova_q_clear(l.queue);
                if (!l.fast && first && kova_sub_sat(packet_ticks(e, v, pkt.get()), period) >= lo && back_off()) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                want_key = false;
            }
            const bool queued = kova_q_push(l.queue, pkt.get()) == 0;
            av_packet_unref(pkt.get());
            if (!queued) break;
            e->landing_packets++;
            continue;
        }
        if (r < 0) {
            // A failed receive ends the landing; its message stays.
            kova_decode_failed(e, r, failed, "avcodec_send_packet", "avcodec_receive_frame");
            break;
        }
        if (r != KOVA_DECODE_FRAME) break;

        const int64_t p = kova_pts(e, v->st->time_base, kova::frame_time(frame.get()));
        // The first picture after the demuxer's seek lies so far into the
        // window (its upper edge included) that an earlier picture may lie
        // inside it too: start earlier. Accepting it would skip the picture
        // ffprobe lists first in the window.
        if (!l.fast && first && kova_sub_sat(p, period) >= lo && back_off()) {
            av_frame_unref(frame.get());
            continue;
        }
        seen = true;
        if (!l.fast) {
            first = false;
            if (p < lo) {
                av_frame_unref(frame.get());
                continue;
            }
        }
        av_frame_move_ref(out, frame.get());
        *pts = p;
        return 0;
    }
    return 1;
}

namespace {

// Decodes from the demuxer's new position up to the picture to show first
// and leaves it held for the video pump. Answers the landing time, or t when
// no picture was accepted.
int64_t land(kova_engine *e, kova_stream *v, int64_t t, bool fast)
{
    kova::frame_ptr frame = kova::make_frame();
    if (!frame || !v->dec) return t;
    const kova_landing l{v->dec, &v->queue, &v->input_drained, kova_sub_sat(t, kova_frame_period(v) / 2), fast,
                         false};
    int64_t p = t;
    if (kova_land_picture(e, v, l, t, frame.get(), &p) != 0) return t;
    av_frame_free(&v->held_frame);
    v->held_frame = frame.release();
    v->held_pts = p;
    v->held_duration = kova_picture_duration(v, v->held_frame);
    return p;
}

// The landing for a host-decoded video stream, which the engine cannot
// decode itself: it reads up to the stream's first key packet after the
// demuxer's seek, backs off as the software landing does when that packet
// lies after the window (an MPEG-TS seek lands on the key frame after the
// target), and keeps the packets read for playback. The pictures before the
// window that the host then decodes are released unseen by the video pump.
void land_host(kova_engine *e, kova_stream *v, int64_t t)
{
    const int64_t period = kova_frame_period(v);
    const int64_t lo = kova_sub_sat(t, period / 2);
    kova_stream *audio = kova_playing_stream(e, e->sel_audio);
    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return;
    const int64_t step_limit = kova_landing_step_limit(v);
    const int64_t guard = kova_add_sat(kova_clock_ns(e), KOVA_LANDING_GUARD_NS);
    int64_t backoff = 0;
    int retries = 0;
    for (int64_t step = 0; step < step_limit && kova_clock_ns(e) < guard; step++) {
        kova_arm_read_deadline(e);
        const int r = kova_read_packet(e, pkt.get());
        if (r >= 0) kova_note_read(e, pkt.get());
        // Pictures before the first key frame cannot be decoded: a demuxer
        // that lands on one of them (MPEG-TS lands on the packet before the
        // target) has its key frame judged instead.
        if (r >= 0 && pkt->stream_index == v->index && !(pkt->flags & AV_PKT_FLAG_KEY)) {
            av_packet_unref(pkt.get());
            continue;
        }
        const bool late = r == AVERROR_EOF ||
                          (r >= 0 && pkt->stream_index == v->index &&
                           kova_sub_sat(packet_ticks(e, v, pkt.get()), period) >= lo);
        if (late && kova_sub_sat(t, backoff) > 0 && retries < kBackoffRetries) {
            av_packet_unref(pkt.get());
            backoff = next_backoff(v, backoff);
            if (reposition(e, t, backoff) < 0) return;
            retries++;
            continue;
        }
        if (r < 0) return;
        kova_subs_offer_packet(e, pkt.get());
        const bool is_video = pkt->stream_index == v->index;
        bool kept = true;
        if (is_video) kept = kova_q_push(&v->queue, pkt.get()) == 0;
        else if (audio && pkt->stream_index == audio->index) kept = kova_q_push(&audio->queue, pkt.get()) == 0;
        av_packet_unref(pkt.get());
        if (is_video || !kept) return;
    }
}

} // namespace

void kova_note_read(kova_engine *e, const AVPacket *pkt)
{
    kova_stream *v = kova_selected_stream(e, e->sel_video);
    if (!v || v->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    if (v->key_since_seek) v->reads_since_key++;
    if (pkt->stream_index != v->index || !(pkt->flags & AV_PKT_FLAG_KEY)) return;
    if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) return;
    const int64_t k = packet_ticks(e, v, pkt);
    v->keys_shown = 1;
    if (v->key_since_seek && k > v->last_key_ticks) {
        v->key_gap_max_ticks = std::max(v->key_gap_max_ticks, k - v->last_key_ticks);
        v->key_gap_reads = std::max(v->key_gap_reads, v->reads_since_key);
    }
    v->last_key_ticks = k;
    v->reads_since_key = 0;
    v->key_since_seek = 1;
}

int64_t kova_landing_step_limit(const kova_stream *v)
{
    return std::max(kLandingSteps, kLandingIntervals * v->key_gap_reads);
}

int kova_seek_common(kova_engine *e, int64_t target, int32_t fast, int64_t *landed)
{
    if (!e || !e->fmt) return KOVA_E_ARG;
    int64_t t = target < 0 ? 0 : target;
    if (e->duration_ticks > 0 && target > e->duration_ticks) t = e->duration_ticks;
    // A live playlist's window bounds the seek.
    if (kova_live_seek_by_reopening(e)) {
        // The playlist's fetch has a read's limit.
        kova_arm_read_deadline(e);
        const bool clamped = kova_live_clamp(e, &t);
        e->read_deadline_ns = 0;
        if (!clamped) return KOVA_E_SEEK;
    }

    // An accurate seek asks the demuxer for the window's upper edge: a key
    // frame inside the window is the picture to land on, and a demuxer asked
    // for the target itself goes back to the key frame before it.
    kova_stream *video = kova_selected_stream(e, e->sel_video);
    int64_t ahead = t > 0 && !fast && video ? kova_frame_period(video) / 2 : 0;
    if (e->duration_ticks > 0) ahead = std::min(ahead, std::max<int64_t>(e->duration_ticks - t, 0));
    const int r = reposition(e, t, -ahead);
    if (r < 0) return r;

    e->demux_eof = 0;
    e->audio_clock_seen = 0;
    e->audio_clock_done = 0;
    e->audio_written_until = 0;
    e->subs_read_until = 0;
    e->read_end_ticks = 0;
    av_packet_free(&e->pending_packet);

    kova_backend_audio_flush(e);
    kova_backend_audio_discontinuity(e, t);
    if (kova_stream *audio = kova_selected_stream(e, e->sel_audio)) kova_pt_reset(e, audio);

    kova_more_on_seek(e);

    e->clock_base_ticks = t;
    e->clock_base_ns = kova_clock_ns(e);

    e->floor_video = e->floor_audio = 0;
    if (video && kova_decoder_open(e, video, 0) == 0) {
        if (video->dec_software) {
            t = land(e, video, t, fast != 0);
        } else if (!fast) {
            land_host(e, video, t);
            e->landing_floor_ticks = kova_sub_sat(t, kova_frame_period(video) / 2);
            e->floor_video = 1;
        }
        // The first audio after an accurate seek is at the landing, as the
        // first picture is.
        if (!fast) {
            e->landing_audio_ticks = t;
            e->floor_audio = 1;
        }
    }

    e->read_deadline_ns = 0;
    e->clock_base_ticks = t;
    e->clock_base_ns = kova_clock_ns(e);
    e->last_seek_landed_ticks = t;
    // The landing picture is shown by the next pump whatever the clock:
    // paused, or late after slow work.
    e->present_next = video ? 1 : 0;
    e->shown_pts = -1;
    if (landed) *landed = t;
    return 0;
}

namespace {

// Pumps until one more picture is presented: 0, 1 when the stream has none
// left (or 3 s passed), negative on failure.
int present_one(kova_engine *e)
{
    const int64_t before = e->presented;
    const int64_t deadline = kova_now_ns() + 3 * KOVA_NS_PER_SECOND;
    const kova_stream *video = kova_selected_stream(e, e->sel_video);
    e->present_next = 1;
    e->stepping = 1;
    int r = 0;
    while (e->presented == before) {
        r = kova_pump(e, 0);
        if (r < 0 || (r == 2 && !video->held_frame && !video->hw_frame_held) || kova_now_ns() > deadline) break;
    }
    e->stepping = 0;
    e->present_next = 0;
    if (e->presented == before) return r < 0 ? r : 1;
    // Shown whatever the clock said: the clock now stands at it.
    e->clock_base_ticks = e->shown_pts;
    e->clock_base_ns = kova_clock_ns(e);
    return 0;
}

} // namespace

KOVA_EXPORT int kova_step(kova_engine *e, int32_t direction) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->closed) return KOVA_E_CLOSED;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_step");
    kova_stream *video = kova_playing_stream(e, e->sel_video);
    if (!video || !e->fmt) return kova_set_err(e, KOVA_E_UNAVAILABLE, "kova_step: no video stream plays");
    if (direction < 0) {
        // The picture before the one on screen: an accurate seek to it.
        if (e->shown_pts <= 0) return 1;
        const int r = kova_seek_common(e, kova_sub_sat(e->shown_pts, kova_frame_period(video)), 0, nullptr);
        if (r < 0) return r;
        return present_one(e);
    }
    const int r = present_one(e);
    if (r != 0 || !kova_playing_stream(e, e->sel_audio)) return r;
    // The audio goes on from the new picture: what the host holds belongs to
    // the time before it, and decoded audio that ends before it is skipped.
    kova_backend_audio_flush(e);
    kova_backend_audio_discontinuity(e, e->shown_pts);
    e->audio_clock_seen = 0;
    e->audio_clock_done = 0;
    e->audio_written_until = 0;
    e->landing_audio_ticks = e->shown_pts;
    e->floor_audio = 1;
    return 0;
}

KOVA_EXPORT int kova_seek(kova_engine *e, int64_t target_ticks, int32_t fast) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->closed) return KOVA_E_CLOSED;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_seek");
    return kova_seek_common(e, target_ticks, fast, nullptr);
}

KOVA_EXPORT int kova_flush(kova_engine *e) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_flush");
    // Held times and a host decoder's end stay: the source has not moved.
    for (int i = 0; i < e->nb_streams; i++) discard_buffered(e, &e->streams[i]);
    kova_backend_audio_flush(e);
    if (kova_backend_discontinuity_slot(e)) kova_backend_audio_discontinuity(e, kova_clock_now(e));
    if (kova_stream *audio = kova_selected_stream(e, e->sel_audio)) kova_pt_reset(e, audio);
    e->audio_clock_seen = 0;
    e->audio_clock_done = 0;
    e->audio_written_until = 0;
    av_packet_free(&e->pending_packet);
    e->floor_video = e->floor_audio = 0;
    e->epoch++;
    return 0;
}

KOVA_EXPORT int64_t kova_last_seek_landed_ticks(const kova_engine *e) noexcept
{
    return e ? e->last_seek_landed_ticks : 0;
}

KOVA_EXPORT uint32_t kova_source_epoch(const kova_engine *e) noexcept
{
    return e ? e->epoch : 0;
}

bool kova_playback_started(const kova_engine *e)
{
    if (e->epoch || e->presented || e->dropped || e->audio_written_until > 0 || e->pending_packet) return true;
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream &s = e->streams[i];
        if (s.external) continue;
        if (kova_q_depth(&s.queue) > 0 || s.held_frame || s.hw_frame_held || s.dec_open) return true;
    }
    return false;
}
