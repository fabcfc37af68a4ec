// The pump: one packet read per pass into the queue of the selected video or
// audio stream, then the audio, video and subtitle steps, pass after pass
// until nothing is due or the budget is spent. Three guards stop containers
// that would make the demuxer read forever.
#include <ctime>

#include "backend/backend.h"
#include "core/av_ptr.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int kPasses = 128;
constexpr int64_t kNapNs = 5 * KOVA_NS_PER_MS;
constexpr int64_t kUnmatchedLimit = 100000;
constexpr int64_t kAudioAheadTicks = kova_ticks_from_ms(300);
constexpr int32_t kAudioQueueAllowance = 32;

// The record of a container packet. Slot i describes container stream i;
// a stream the demuxer added after the probe may have an index that belongs
// to an external subtitle record, which must never receive it.
kova_stream *stream_of(kova_engine *e, const AVPacket *pkt)
{
    const int i = pkt->stream_index;
    if (i < 0 || i >= e->nb_streams || static_cast<unsigned>(i) >= e->fmt->nb_streams) return nullptr;
    kova_stream *s = &e->streams[i];
    return s->st == e->fmt->streams[i] ? s : nullptr;
}

int place_pending(kova_engine *e)
{
    kova_stream *s = stream_of(e, e->pending_packet);
    if (!s) {
        av_packet_free(&e->pending_packet);
        return 1;
    }
    // A packet of a stream that is no longer selected (or can no longer
    // play) would wait for its full queue for ever, and nothing read after
    // it would reach the streams that do play.
    const int32_t index = e->pending_packet->stream_index;
    if ((index != e->sel_video && index != e->sel_audio) || s->dec_failed) {
        av_packet_free(&e->pending_packet);
        return 1;
    }
    if (kova_q_push_owned(&s->queue, e->pending_packet) < 0) return 0;
    e->pending_packet = nullptr;
    return 1;
}

void trip(kova_engine *e)
{
    e->guard_tripped = 1;
    e->demux_eof = 1;
}

// Reads and routes at most one packet: 1 when that counts as work, 0 when
// not, negative when the source stalled.
int demux_step(kova_engine *e)
{
    if (e->pending_packet) return place_pending(e);

    if (e->byte_limit > 0 && e->bytes_read > e->byte_limit && !e->guard_tripped) {
        trip(e);
        kova_set_err(e, KOVA_E_DEMUX,
                     "demux guard tripped: read %lld bytes of a %lld byte source (the container is looping)",
                     static_cast<long long>(e->bytes_read), static_cast<long long>(e->source_size));
        return 0;
    }

    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return 0;
    const int32_t timeout_ms = kova_arm_read_deadline(e);

    const int r = av_read_frame(e->fmt, pkt.get());
    // The limit was for this read: left armed, it would cut off whatever
    // FFmpeg reads next outside the pump once it has passed.
    e->read_deadline_ns = 0;
    if (r == AVERROR_EOF) {
        e->demux_eof = 1;
        return 0;
    }
    if (r == AVERROR_EXIT && !e->avio) {
        // FFmpeg reads this source itself (a network URL) and its interrupt
        // callback cut the read off at the limit: the server stopped
        // sending. That is no looping container; the source has not ended,
        // and the next call may read again.
        kova_io_clear_error(e);
        return kova_set_err(e, KOVA_E_DEMUX, "av_read_frame exceeded %lld ms (the source stalled)",
                            static_cast<long long>(timeout_ms));
    }
    if (r == AVERROR_EXIT) {
        trip(e);
        kova_set_err(e, KOVA_E_DEMUX,
                     "demux guard tripped: av_read_frame exceeded %lld ms (the container is looping at its end)",
                     static_cast<long long>(timeout_ms));
        return 0;
    }
    if (r < 0) {
        kova_set_err_av(e, KOVA_E_DEMUX, r, "av_read_frame");
        // FFmpeg's I/O context keeps a read error and stays at its end:
        // without clearing both the retry in the next pass would never ask
        // the source again.
        kova_io_clear_error(e);
        return 0;
    }

    kova_note_read(e, pkt.get());
    kova_stream *s = stream_of(e, pkt.get());
    const int64_t unmatched = e->unmatched_packets++;
    if (unmatched >= kUnmatchedLimit) {
        trip(e);
        kova_set_err(e, KOVA_E_DEMUX,
                     "demux guard tripped: 100000 consecutive packets matched no selected stream (the container "
                     "is looping)");
        return 0;
    }
    if (!s) return 1;
    const int32_t index = pkt->stream_index;
    if (index == e->sel_sub_primary || index == e->sel_sub_secondary) {
        kova_subs_offer_packet(e, pkt.get());
        e->unmatched_packets = 0;
        return 1;
    }
    if (index == e->sel_video || index == e->sel_audio) {
        e->unmatched_packets = 0;
        if (s->dec_failed) return 1;
        // The queue takes the packet itself; a full one leaves it pending.
        if (kova_q_push_owned(&s->queue, pkt.get()) < 0) {
            e->pending_packet = pkt.release();
            return 0;
        }
        pkt.release();
        return 1;
    }
    return 1;
}

bool queues_empty(const kova_engine *e)
{
    for (int i = 0; i < e->nb_streams; i++)
        if (kova_q_depth(&e->streams[i].queue) > 0) return false;
    return true;
}

void nap(int64_t ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / KOVA_NS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(ns % KOVA_NS_PER_SECOND);
    // An early wake-up (a signal) only shortens this nap; the caller
    // measures the time left itself.
    nanosleep(&ts, nullptr);
}

} // namespace

KOVA_EXPORT int kova_pump(kova_engine *e, int32_t budget_ms) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->closed) return KOVA_E_CLOSED;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_pump");
    const bool has_deadline = budget_ms > 0;
    const int64_t deadline = has_deadline ? kova_clock_ns(e) + kova_ns_from_ms(budget_ms) : 0;

    bool did_work = false;
    for (int pass = 0; pass < kPasses; pass++) {
        bool work = false;
        kova_stream *video = kova_playing_stream(e, e->sel_video);
        kova_stream *audio = kova_playing_stream(e, e->sel_audio);

        int64_t buffered = 0, threshold = 0;
        if (video) {
            buffered += kova_q_depth(&video->queue) + (video->held_frame ? 1 : 0);
            threshold += e->cfg.video_queue;
        }
        if (audio) {
            buffered += kova_q_depth(&audio->queue);
            threshold += kAudioQueueAllowance;
        }
        if (buffered < threshold && !e->demux_eof && e->fmt) {
            const int r = demux_step(e);
            if (r < 0) return r;
            if (r > 0) work = true;
        }

        // A failing step does not keep the others from running: the pass
        // goes on and the call answers the first failure at its end.
        int failure = 0;
        auto step = [&](int r, kova_stream *s) {
            if (r == 0) work = true;
            if (r >= 0) return;
            if (!failure) failure = r;
            // A stream whose decoder cannot open says so once and then
            // counts as not selected: what it queued is dropped, or the
            // source would never be reported finished.
            if (s && s->dec_failed) kova_q_clear(&s->queue);
        };
        const int64_t now = kova_clock_now(e);
        if (audio && (e->audio_written_until <= 0 ||
                      e->audio_written_until <= kova_add_sat(now, kAudioAheadTicks)))
            step(kova_pump_audio(e), audio);
        if (video) step(kova_pump_video(e), video);
        if (e->sel_sub_primary >= 0 || e->sel_sub_secondary >= 0) step(kova_pump_subs(e), nullptr);
        if (failure) return failure;

        if (work) {
            did_work = true;
            if (has_deadline && kova_clock_ns(e) >= deadline) return 0;
            continue;
        }
        if (!has_deadline) break;
        const int64_t remaining = deadline - kova_clock_ns(e);
        if (remaining <= 0) break;
        nap(remaining < kNapNs ? remaining : kNapNs);
    }
    if (did_work) return 0;
    return e->demux_eof && queues_empty(e) ? 2 : 1;
}
