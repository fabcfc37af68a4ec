// The status and buffer documents: what the running pipeline looks like, for
// the host's diagnostics.
#include "backend/backend.h"
#include "engine/adaptive.h"
#include "passthrough/passthrough.h"
#include "pipeline/pipeline.h"

namespace {

long long ll(int64_t v)
{
    return static_cast<long long>(v);
}

// Newest queued packet of the stream, or null when its queue is empty.
const AVPacket *newest(const kova_stream *s)
{
    const kova_q &q = s->queue;
    return kova_q_depth(&q) > 0 ? q.items[q.tail - 1] : nullptr;
}

} // namespace

KOVA_EXPORT const char *kova_status_json(kova_engine *e) noexcept
{
    if (!e) return "{}";
    kova_buf *b = &e->doc_buf;
    kova_buf_reset(b);
    const int64_t clock = kova_clock_now(e);
    // The mean is taken in whole ticks first.
    const double mean_ms = e->drift_count ? kova_ticks_to_ms(e->drift_sum_ticks / e->drift_count) : 0.0;
    kova_buf_printf(b,
                    "{\"playing\":%d,\"eof\":%d,\"rate\":%.3f,\"clock_ticks\":%lld,\"audio_delay_ticks\":%lld,"
                    "\"duration_ticks\":%lld,\"presented\":%lld,\"dropped\":%lld,\"repeated\":%lld,"
                    "\"hw_frames\":%lld,\"sw_frames\":%lld,\"max_drift_ms\":%.3f,\"mean_abs_drift_ms\":%.3f,"
                    "\"last_seek_landed_ticks\":%lld,\"bytes_read\":%lld,\"demux_guard_tripped\":%d,"
                    "\"remote\":%d,\"subs_scanned\":%d,\"backend\":",
                    e->playing, e->demux_eof, e->rate, ll(clock), ll(e->audio_delay_ticks), ll(e->duration_ticks),
                    ll(e->presented), ll(e->dropped), ll(e->repeated), ll(e->hw_frames), ll(e->sw_frames),
                    kova_ticks_to_ms(e->max_drift_ticks), mean_ms, ll(e->last_seek_landed_ticks),
                    ll(e->bytes_read), e->guard_tripped, e->remote, e->subs.scanned);
    kova_buf_json_str(b, kova_backend_name(e));
    kova_buf_printf(b, ",\"selected\":{\"video\":%d,\"audio\":%d,\"sub_primary\":%d,\"sub_secondary\":%d}",
                    e->sel_video, e->sel_audio, e->sel_sub_primary, e->sel_sub_secondary);
    kova_buf_puts(b, ",\"fallbacks\":[");
    const int32_t logged = e->fallback_count < KOVA_FALLBACK_LOG ? e->fallback_count : KOVA_FALLBACK_LOG;
    for (int32_t i = 0; i < logged; i++) {
        const kova_fallback &f = e->fallback_log[i];
        kova_buf_printf(b, "%s{\"stream\":%d,\"reason\":%d,\"at_ticks\":%lld}", i ? "," : "", f.stream, f.reason,
                        ll(f.at_ticks));
    }
    const kova_stream *audio = kova_selected_stream(e, e->sel_audio);
    if (audio && audio->pt.mode == KOVA_PT_BITSTREAM) {
        const kova_pt_report pt = kova_pt_transport(audio);
        kova_buf_printf(b,
                        "],\"audio_out\":\"bitstream:%s\",\"audio_transport\":{\"rate\":%d,\"channels\":%d,"
                        "\"bursts\":%lld,\"bytes\":%lld}",
                        pt.codec, pt.rate, pt.channels, ll(pt.bursts), ll(pt.bytes));
    } else {
        kova_buf_puts(b, "],\"audio_out\":\"pcm\"");
        // Why passthrough was not used, once the stream has decided.
        if (audio && audio->pt.mode == KOVA_PT_PCM && audio->pt.reason) {
            kova_buf_puts(b, ",\"audio_out_reason\":");
            kova_buf_json_str(b, audio->pt.reason);
        }
    }
    const kova_backend *backend = kova_backend_of(e);
    kova_buf_printf(b, ",\"backend_abi\":%d,\"decoders\":[", backend ? backend->abi : 0);
    bool any = false;
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream &s = e->streams[i];
        if (s.kind != KOVA_KIND_VIDEO && s.kind != KOVA_KIND_AUDIO) continue;
        kova_buf_printf(b, "%s{\"index\":%d,\"software\":%d,\"open\":%d,\"fallback_reason\":%d}", any ? "," : "",
                        s.index, s.dec_software, s.dec_open, s.fallback_reason);
        any = true;
    }
    // Unverified TLS peers are a risk the host should see beside the rest.
    kova_buf_printf(b, "],\"tls_verify\":%s,\"audio_ended\":%d,\"cut_short\":%d,\"read_end_ticks\":%lld",
                    e->cfg.tls_verify ? "true" : "false", kova_audio_ended(e), e->cut_short, ll(e->read_end_ticks));
    kova_buf_printf(b, ",\"live_stalled\":%d", e->adaptive ? e->adaptive->stalled : 0);
    kova_variants_status_into(e, b);
    kova_buf_printf(b, ",\"next_due_ticks\":%lld}", ll(kova_due_ticks(e)));
    return kova_buf_text(b, "{}");
}

KOVA_EXPORT const char *kova_buffer_status(kova_engine *e) noexcept
{
    if (!e) return "{}";
    kova_buf *b = &e->field_buf;
    kova_buf_reset(b);
    const kova_stream *video = kova_selected_stream(e, e->sel_video);
    const kova_stream *audio = kova_selected_stream(e, e->sel_audio);
    int64_t ahead = 0;
    if (video) {
        if (const AVPacket *pkt = newest(video); pkt && pkt->pts != AV_NOPTS_VALUE) {
            ahead = kova_sub_sat(kova_pts(e, video->st->time_base, pkt->pts), kova_clock_now(e));
            if (ahead < 0) ahead = 0;
        }
    }
    kova_buf_printf(b,
                    "{\"video_packets\":%d,\"video_capacity\":%d,\"audio_packets\":%d,\"audio_capacity\":%d,"
                    "\"ahead_ticks\":%lld,\"bytes_read\":%lld,\"source_size\":%lld,\"eof\":%d,"
                    "\"demux_guard_tripped\":%d,\"epoch\":%u}",
                    video ? kova_q_depth(&video->queue) : 0, video ? video->queue.capacity : 0,
                    audio ? kova_q_depth(&audio->queue) : 0, audio ? audio->queue.capacity : 0, ll(ahead),
                    ll(e->bytes_read), ll(e->source_size), e->demux_eof, e->guard_tripped, e->epoch);
    return kova_buf_text(b, "{}");
}
