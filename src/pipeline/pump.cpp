// The pump: one packet read per pass into the queue of the selected video or
// audio stream, then the audio, video and subtitle steps, pass after pass
// until nothing is due or the budget is spent. Three guards stop containers
// that would make the demuxer read forever. No interleaving may stall it:
// audio that is starved while another queue is full reads on past that
// queue's count (bounded by bytes), and a selection of subtitles alone reads
// paced by the clock.
#include <ctime>

#include "backend/backend.h"
#include "core/av_ptr.h"
#include "engine/adaptive.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int kPasses = 128;
constexpr int64_t kNapNs = KOVA_PUMP_NAP_NS;
constexpr int64_t kUnmatchedLimit = 100000;
constexpr int64_t kAudioAheadTicks = KOVA_AUDIO_AHEAD_TICKS;
constexpr int32_t kAudioQueueAllowance = 32;
// Bytes the queues may hold while reading on for starved audio: ten seconds
// of a 50 Mbit/s stream.
constexpr int64_t kStarvedReadBytes = 64 * 1024 * 1024;
// How far ahead of the clock subtitle packets are read when they alone pace
// the reading: a remote source's cue is stored before it is due.
constexpr int64_t kSubtitleLeadTicks = KOVA_SUBTITLE_LEAD_TICKS;

// Bytes held in the queues of the selected streams and the pending packet.
int64_t queued_bytes(const kova_engine *e)
{
    int64_t bytes = e->pending_packet ? e->pending_packet->size : 0;
    if (const kova_stream *v = kova_selected_stream(e, e->sel_video)) bytes += kova_q_bytes(&v->queue);
    if (const kova_stream *a = kova_selected_stream(e, e->sel_audio)) bytes += kova_q_bytes(&a->queue);
    return bytes;
}

bool audio_pending(const kova_engine *e, const kova_stream *audio)
{
    return e->pending_packet && e->pending_packet->stream_index == audio->index;
}

// The audio has nothing to decode and the source may hold more of it: the
// pump reads on past full queues of other streams until audio comes or the
// byte budget is spent.
bool read_on(const kova_engine *e, const kova_stream *audio)
{
    return audio && !e->demux_eof && kova_q_depth(&audio->queue) == 0 && !audio_pending(e, audio) &&
           queued_bytes(e) < kStarvedReadBytes;
}

bool subtitle_slot(const kova_engine *e, int32_t index)
{
    return index >= 0 && (index == e->sel_sub_primary || index == e->sel_sub_secondary);
}

// Subtitles alone pace the reading: no video or audio plays.
bool subtitles_pace(const kova_engine *e)
{
    return !kova_playing_stream(e, e->sel_video) && !kova_playing_stream(e, e->sel_audio) &&
           (e->sel_sub_primary >= 0 || e->sel_sub_secondary >= 0);
}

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

// The media time a packet covers: from its pts (else dts) to that plus its
// duration; false when it carries no time.
bool packet_span(const kova_engine *e, const kova_stream *s, const AVPacket *pkt, int64_t *start, int64_t *end)
{
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return false;
    *start = kova_pts(e, s->st->time_base, ts);
    *end = pkt->duration > 0 ? kova_add_sat(*start, kova_ts(s->st->time_base, pkt->duration)) : *start;
    return true;
}

// A frame step writes no audio, and the audio goes on from the picture it
// shows: what ends before the picture on screen can never play. Dropped, so
// that a run of steps does not fill the audio queue and stop the reading.
void drop_stepped_audio(const kova_engine *e, kova_stream *audio)
{
    if (e->shown_pts < 0) return;
    while (const AVPacket *head = kova_q_peek(&audio->queue)) {
        int64_t start = 0, end = 0;
        if (!packet_span(e, audio, head, &start, &end) || end > e->shown_pts) return;
        AVPacket *stale = kova_q_pop(&audio->queue);
        av_packet_free(&stale);
    }
}

// A subtitle packet when subtitles pace the reading: it waits (0) while it
// lies beyond the lead, else it is taken (1): a remote source stores its
// cue, a local one has its cues from the one-time scan.
int take_subtitle(kova_engine *e, kova_stream *s, AVPacket *pkt)
{
    int64_t start = 0, end = 0;
    if (subtitles_pace(e) && packet_span(e, s, pkt, &start, &end)) {
        if (start > kova_add_sat(kova_clock_now(e), kSubtitleLeadTicks)) return 0;
        if (end > e->subs_read_until) e->subs_read_until = end;
    }
    kova_subs_offer_packet(e, pkt);
    e->unmatched_packets = 0;
    return 1;
}

// Queues a packet of the selected video or audio stream: past the queue's
// count when reading on for starved audio.
int32_t enqueue(kova_stream *s, AVPacket *pkt, bool over)
{
    return over ? kova_q_push_over(&s->queue, pkt) : kova_q_push_owned(&s->queue, pkt);
}

int place_pending(kova_engine *e, bool over)
{
    kova_stream *s = stream_of(e, e->pending_packet);
    if (!s) {
        av_packet_free(&e->pending_packet);
        return 1;
    }
    const int32_t index = e->pending_packet->stream_index;
    if (subtitle_slot(e, index)) {
        if (!take_subtitle(e, s, e->pending_packet)) return 0;
        av_packet_free(&e->pending_packet);
        return 1;
    }
    // A packet of a stream that is no longer selected (or can no longer
    // play) would wait for its full queue for ever, and nothing read after
    // it would reach the streams that do play.
    if ((index != e->sel_video && index != e->sel_audio) || s->dec_failed) {
        av_packet_free(&e->pending_packet);
        return 1;
    }
    if (enqueue(s, e->pending_packet, over) < 0) return 0;
    e->pending_packet = nullptr;
    return 1;
}

// How far the packets read reach into the source.
void note_read(kova_engine *e, const kova_stream *s, const AVPacket *pkt)
{
    int64_t start = 0, end = 0;
    if (packet_span(e, s, pkt, &start, &end) && end > e->read_end_ticks) e->read_end_ticks = end;
}

// A source that ends more than 1 s and more than 5 % of its stated duration
// before that duration was cut short (a file copied in part, say).
void note_end(kova_engine *e)
{
    const int64_t d = e->duration_ticks;
    const int64_t slack = d / 20 > KOVA_TICKS ? d / 20 : KOVA_TICKS;
    e->cut_short = d > 0 && e->read_end_ticks < d - slack ? 1 : 0;
}

void trip(kova_engine *e)
{
    e->guard_tripped = 1;
    e->demux_eof = 1;
}

// Reads and routes at most one packet: 1 when that counts as work, 0 when
// not, negative when the source stalled.
int demux_step(kova_engine *e, bool over)
{
    if (e->pending_packet) return place_pending(e, over);

    if (e->byte_limit > 0 && e->bytes_read > e->byte_limit && !e->guard_tripped) {
        trip(e);
        kova_set_err(e, KOVA_E_DEMUX,
                     "demux guard tripped: read %lld bytes of a %lld byte source (the container is looping)",
                     static_cast<long long>(e->bytes_read), static_cast<long long>(e->source_size));
        return 0;
    }

    // A live DASH stretch that ended is not read again while the manifest
    // is awaited: FFmpeg's reader would retry its last segment each time.
    if (kova_live_awaiting(e)) {
        kova_arm_read_deadline(e);
        const int more = kova_live_next_stretch(e);
        e->read_deadline_ns = 0;
        if (more != 2) return more;
    }

    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return 0;
    const int32_t timeout_ms = kova_arm_read_deadline(e);

    const int r = kova_read_packet(e, pkt.get());
    // The limit was for this read: left armed, it would cut off whatever
    // FFmpeg reads next outside the pump once it has passed.
    e->read_deadline_ns = 0;
    if (r == AVERROR_EOF) {
        // A live DASH source goes on with the segments its manifest added.
        kova_arm_read_deadline(e);
        const int more = kova_live_next_stretch(e);
        e->read_deadline_ns = 0;
        if (more != 2) return more;
        e->demux_eof = 1;
        // A live source that ends without its end tag stalled; the
        // playlist's fetch has a read's limit.
        kova_arm_read_deadline(e);
        const bool stalled = kova_live_stalled_at_end(e);
        e->read_deadline_ns = 0;
        if (!stalled) note_end(e);
        return 0;
    }
    if (r == AVERROR_EXIT && !e->avio && kova_live(e)) {
        kova_io_clear_error(e);
        return kova_live_not_refreshed(e, timeout_ms);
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

    if (!kova_live_note_packet(e, pkt.get())) return 1;
    kova_note_read(e, pkt.get());
    kova_stream *s = stream_of(e, pkt.get());
    if (s) note_read(e, s, pkt.get());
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
    if (subtitle_slot(e, index)) {
        if (take_subtitle(e, s, pkt.get())) return 1;
        e->pending_packet = pkt.release();
        return 0;
    }
    if (index == e->sel_video || index == e->sel_audio) {
        e->unmatched_packets = 0;
        if (s->dec_failed) return 1;
        // The queue takes the packet itself; a full one leaves it pending.
        if (enqueue(s, pkt.get(), over) < 0) {
            e->pending_packet = pkt.release();
            return 0;
        }
        pkt.release();
        return 1;
    }
    return 1;
}

// The pass reads a packet: while the selected streams hold fewer than
// their allowance, audio is starved, or subtitles alone pace the reading.
bool wants_read(const kova_engine *e, const kova_stream *video, const kova_stream *audio, bool over)
{
    int64_t buffered = 0, threshold = 0;
    if (video) {
        buffered += kova_q_depth(&video->queue) + (video->held_frame ? 1 : 0);
        threshold += e->cfg.video_queue;
    }
    if (audio) {
        buffered += kova_q_depth(&audio->queue);
        threshold += kAudioQueueAllowance;
    }
    return (buffered < threshold || over || subtitles_pace(e)) && !e->demux_eof && e->fmt;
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
    e->pump_cut = 0;
    e->read_failed = 0;
    const int64_t deadline = has_deadline ? kova_clock_ns(e) + kova_ns_from_ms(budget_ms) : 0;

    // Nothing to play: the source ends at once, and nothing is read.
    if (!kova_playing_stream(e, e->sel_video) && !kova_playing_stream(e, e->sel_audio) && e->sel_sub_primary < 0 &&
        e->sel_sub_secondary < 0)
        return 2;

    bool did_work = false;
    for (int pass = 0; pass < kPasses; pass++) {
        bool work = false;
        kova_stream *video = kova_playing_stream(e, e->sel_video);
        kova_stream *audio = kova_playing_stream(e, e->sel_audio);

        const bool over = read_on(e, audio);
        e->read_failed = 0;
        if (wants_read(e, video, audio, over)) {
            const int r = demux_step(e, over);
            if (r < 0) return r;
            if (r > 0) work = true;
            // Nothing read, nothing waiting, no end: the read failed and is
            // tried again.
            e->read_failed = r == 0 && !e->pending_packet && !e->demux_eof;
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
        // A frame step writes no audio: the host's is flushed once the
        // picture is shown, and the audio goes on from that picture.
        if (audio && !e->stepping && (e->audio_written_until <= 0 ||
                      e->audio_written_until <= kova_add_sat(now, kAudioAheadTicks)))
            step(kova_pump_audio(e), audio);
        else if (audio && e->stepping)
            drop_stepped_audio(e, audio);
        if (video) step(kova_pump_video(e), video);
        if (e->sel_sub_primary >= 0 || e->sel_sub_secondary >= 0) step(kova_pump_subs(e), nullptr);
        if (failure) {
            e->pump_cut = 1;
            return failure;
        }

        if (work) {
            did_work = true;
            e->pump_cut = 1; // until a pass finds nothing to do
            if (has_deadline && kova_clock_ns(e) >= deadline) return 0;
            continue;
        }
        e->pump_cut = 0;
        e->idle_passes++;
        if (!has_deadline) break;
        const int64_t remaining = deadline - kova_clock_ns(e);
        if (remaining <= 0) break;
        nap(remaining < kNapNs ? remaining : kNapNs);
    }
    if (did_work) return 0;
    if (!e->demux_eof || !queues_empty(e)) return 1;
    // Subtitles alone end once the last cue read has ended.
    if (subtitles_pace(e) && kova_clock_now(e) < e->subs_read_until) return 1;
    return 2;
}

bool kova_pump_would_read(const kova_engine *e)
{
    const kova_stream *audio = kova_playing_stream(e, e->sel_audio);
    return wants_read(e, kova_playing_stream(e, e->sel_video), audio, read_on(e, audio));
}

KOVA_EXPORT int kova_audio_ended(kova_engine *e) noexcept
{
    if (!e) return 0;
    const kova_stream *audio = kova_playing_stream(e, e->sel_audio);
    return audio && kova_audio_exhausted(e, audio) ? 1 : 0;
}

bool kova_audio_exhausted(const kova_engine *e, const kova_stream *audio)
{
    if (kova_q_depth(&audio->queue) > 0 || audio_pending(e, audio)) return false;
    return e->demux_eof || queued_bytes(e) >= kStarvedReadBytes;
}
