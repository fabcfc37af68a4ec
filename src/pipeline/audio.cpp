// The audio step: one decoded frame per call, converted to interleaved float
// at the stream's nominal rate and channel count and written to the host
// with its time; bitstream streams go to the passthrough pump instead.
#include <climits>

#include "backend/backend.h"
#include "core/decode.h"
#include "passthrough/passthrough.h"
#include "pipeline/pipeline.h"

namespace {

// Packets fed without a frame before the call gives up.
constexpr int kFeeds = 8;

// Receives one frame: 0 a frame, 1 nothing (queue empty or the feed limit
// reached), 2 the decoder ended, negative on failure. The end of input is
// never signalled here: the audio decoder is not drained.
int receive(kova_engine *e, kova_stream *s, AVFrame *f)
{
    int fed = 0;
    for (;;) {
        int32_t failed = 0;
        const int r = kova_decode_step(s->dec, &s->queue, false, &s->input_drained, f, &failed);
        if (r == KOVA_DECODE_FRAME) return 0;
        if (r == KOVA_DECODE_DRAINED) return 2;
        if (r == KOVA_DECODE_NEEDS_INPUT) return 1;
        if (r < 0) return kova_decode_failed(e, r, failed, "audio send_packet", "audio receive_frame");
        if (++fed >= kFeeds) return 1;
    }
}

// Makes sure the resampler converts this frame. Besides what the output
// needs, the input's rate and layout count too: a resampler built for other
// input would read planes the frame does not have or play it at the wrong
// speed.
int ensure_resampler(kova_engine *e, kova_stream *s, const AVFrame *f, int out_rate, int out_channels)
{
    AVChannelLayout fallback{};
    const AVChannelLayout *in_layout = &f->ch_layout;
    if (f->ch_layout.nb_channels <= 0) {
        av_channel_layout_default(&fallback, out_channels);
        in_layout = &fallback;
    }
    if (s->swr && (s->swr_rate != out_rate || s->swr_channels != out_channels || s->swr_in_format != f->format ||
                   s->swr_in_rate != f->sample_rate || av_channel_layout_compare(&s->swr_in_layout, in_layout) != 0))
        swr_free(&s->swr);
    if (s->swr) return 0;

    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext *swr = nullptr;
    // Older libswresample takes the layouts as non-const; it only reads them.
    int r = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, out_rate, const_cast<AVChannelLayout *>(in_layout),
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(swr);
    if (r >= 0) r = av_channel_layout_copy(&s->swr_in_layout, in_layout);
    av_channel_layout_uninit(&out_layout);
    av_channel_layout_uninit(&fallback);
    if (r < 0) {
        swr_free(&swr);
        return kova_set_err(e, KOVA_E_CODEC, "swr init failed");
    }
    s->swr = swr;
    s->swr_rate = out_rate;
    s->swr_in_format = f->format;
    s->swr_channels = out_channels;
    s->swr_in_rate = f->sample_rate;
    return 0;
}

int write_frame(kova_engine *e, kova_stream *s, const AVFrame *f)
{
    const AVCodecParameters *par = s->st->codecpar;
    const int out_rate = par->sample_rate >= 1 ? par->sample_rate : 48000;
    const int out_channels = par->ch_layout.nb_channels >= 1 ? par->ch_layout.nb_channels : 2;
    const int r = ensure_resampler(e, s, f, out_rate, out_channels);
    if (r < 0) return r;

    const int64_t n = av_rescale_rnd(swr_get_delay(s->swr, f->sample_rate) + f->nb_samples, out_rate,
                                     f->sample_rate, AV_ROUND_UP);
    if (n <= 0) return 0;
    const int size = n <= INT_MAX ? av_samples_get_buffer_size(nullptr, out_channels, static_cast<int>(n),
                                                               AV_SAMPLE_FMT_FLT, 1)
                                  : -1;
    if (size > 0) av_fast_malloc(&s->pcm_buf, &s->pcm_cap, static_cast<size_t>(size));
    if (size <= 0 || !s->pcm_buf) return kova_set_err(e, KOVA_E_NOMEM, "av_samples_alloc");

    uint8_t *out = s->pcm_buf;
    const int m = swr_convert(s->swr, &out, static_cast<int>(n), (const uint8_t **)f->extended_data, f->nb_samples);
    if (m <= 0) return 0;
    // -1 means "no time" to the host: samples before the source's start
    // (AAC priming, a start time taken from another stream) are written at
    // the start instead of at a negative time that could read as none.
    int64_t pts =
        f->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : kova_pts(e, s->st->time_base, f->best_effort_timestamp);
    if (f->best_effort_timestamp != AV_NOPTS_VALUE && pts < 0) pts = 0;
    if (e->floor_audio && pts >= 0) {
        // After an accurate seek, audio that ends before the landing is not
        // written: the first audio is at the landing, as the first picture.
        if (kova_add_sat(pts, kova_rate_ticks(m, out_rate)) <= e->landing_audio_ticks) return 0;
        e->floor_audio = 0;
    }
    if (const int t = kova_tempo_write(e, s, out, m, out_rate, out_channels, pts); t != 0) return t < 0 ? t : 0;
    const uint8_t *const planes[1] = {out};
    const int32_t bytes = size;
    if (auto write = KOVA_SLOT(e, audio_write)) write(e->backend->ctx, planes, &bytes, m, pts);
    if (pts >= 0) e->audio_written_until = kova_add_sat(pts, kova_rate_ticks(m, out_rate));
    return 0;
}

} // namespace

int kova_pump_audio(kova_engine *e)
{
    kova_stream *s = e ? kova_selected_stream(e, e->sel_audio) : nullptr;
    if (!s) return 1;
    if (s->pt.mode == KOVA_PT_UNDECIDED) kova_pt_decide(e, s);
    if (const int r = kova_pt_follow_rate(e, s); r < 0) return r;
    if (s->pt.mode == KOVA_PT_BITSTREAM) return kova_pt_pump(e, s);

    if (kova_decoder_open(e, s, 1) < 0 || !s->dec) return KOVA_E_CODEC;
    if (!s->swr && KOVA_SLOT(e, audio_configure)) kova_backend_audio_configure(e, s);

    AVFrame *f = kova_frame_take(s);
    if (!f) return KOVA_E_NOMEM;
    int r = receive(e, s, f);
    if (r == 0 && KOVA_SLOT(e, audio_write)) r = write_frame(e, s, f);
    kova_frame_give_back(s, f);
    // The stretch holds back a window of sound: at the end of input it is written.
    if (r == 1 && s->tempo && e->demux_eof && kova_q_depth(&s->queue) == 0) {
        const int d = kova_tempo_drain(e, s);
        if (d < 0) return d;
    }
    return r;
}
