// Lazy decoder opening: the host's decoder when the backend takes the
// stream, FFmpeg's otherwise, with every switch to software logged.
#include <cstdio>
#include <cstring>

#include "backend/backend.h"
#include "core/av_ptr.h"
#include "core/decode.h"
#include "pipeline/pipeline.h"

namespace {

// The descriptor the host sees for a stream of these parameters whose
// packets come in time_base. name is the caller's 64-byte buffer the record
// points at; everything else is borrowed from par.
void fill_desc(kova_hw_desc *d, char (&name)[64], const AVCodecParameters *par, AVRational time_base)
{
    const AVCodecDescriptor *cd = avcodec_descriptor_get(par->codec_id);
    snprintf(name, sizeof name, "%s", cd && cd->name ? cd->name : "unknown");
    memset(d, 0, sizeof *d);
    d->codec_name = name;
    d->extradata = par->extradata;
    d->extradata_size = par->extradata_size;
    d->width = par->width;
    d->height = par->height;
    d->profile = par->profile;
    d->level = par->level;
    d->format = par->format;
    d->bits_per_sample = par->bits_per_raw_sample < 1 ? 8 : par->bits_per_raw_sample;
    d->sample_rate = par->sample_rate;
    d->channels = par->ch_layout.nb_channels;
    d->color_primaries = kova::enum_value(par->color_primaries);
    d->color_trc = kova::enum_value(par->color_trc);
    d->color_space = kova::enum_value(par->color_space);
    d->color_range = kova::enum_value(par->color_range);
    d->time_base_num = time_base.num;
    d->time_base_den = time_base.den;
    d->reserved = 0;
    d->codecpar = par;
}

int open_software(kova_engine *e, kova_stream *s)
{
    const AVCodecParameters *par = s->st->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        s->dec_failed = 1;
        return kova_set_err(e, KOVA_E_CODEC, "no decoder for codec_id %d", static_cast<int>(par->codec_id));
    }
    // A context left from an earlier opening would otherwise leak here.
    avcodec_free_context(&s->dec);
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec) return kova_set_err(e, KOVA_E_NOMEM, "avcodec_alloc_context3");
    if (avcodec_parameters_to_context(dec.get(), par) < 0) {
        s->dec_failed = 1;
        return kova_set_err(e, KOVA_E_CODEC, "avcodec_parameters_to_context");
    }
    dec->pkt_timebase = s->st->time_base;
    // Decoding stays on the host's thread unless the host asked for more
    // video decoding threads ("sw_threads"). Those are FFmpeg's: they decode
    // in the background between the engine's calls, but they never see the
    // engine or the host (no callback of the context is set), so every host
    // callback still runs on the calling thread. Audio always decodes here.
    if (s->kind == KOVA_KIND_VIDEO)
        kova_use_sw_threads(dec.get(), &e->cfg);
    else
        dec->thread_count = 1;
    kova_limit_pixels(dec.get(), e->cfg.max_pixels);
    const int r = avcodec_open2(dec.get(), codec, nullptr);
    if (r < 0) {
        if (r != AVERROR(ENOMEM)) s->dec_failed = 1;
        return kova_set_err_av(e, KOVA_E_CODEC, r, "avcodec_open2");
    }
    s->dec = dec.release();
    s->dec_open = 1;
    s->dec_software = 1;
    return 0;
}

} // namespace

int kova_sw_thread_count(const kova_cfg *cfg)
{
    const int n = cfg->sw_threads;
    if (n >= 1) return n < kova_cfg_max_sw_threads ? n : kova_cfg_max_sw_threads;
    const int cores = av_cpu_count();
    return cores < 1 ? 1 : cores < kova_cfg_max_sw_threads ? cores : kova_cfg_max_sw_threads;
}

void kova_use_sw_threads(AVCodecContext *dec, const kova_cfg *cfg)
{
    dec->thread_count = kova_sw_thread_count(cfg);
    if (dec->thread_count > 1) dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
}

int kova_decoder_open(kova_engine *e, kova_stream *s, int force_software)
{
    if (!e || !s || !s->st || !s->st->codecpar) return KOVA_E_ARG;
    if (s->dec_open) return 0;
    // A stream whose software decoder cannot be opened was marked so once;
    // trying again on every pass would only fail again.
    if (s->dec_failed) return KOVA_E_CODEC;
    // A stream that fell back stays in software, also when reopening the
    // software decoder failed: otherwise every pass would ask the host again
    // and log another fallback.
    if (s->fallback_reason) force_software = 1;
    const kova_backend *b = kova_backend_of(e);
    if (!force_software && b && b->hw_probe && !e->cfg.force_sw) {
        kova_hw_desc desc;
        char name[64];
        fill_desc(&desc, name, s->st->codecpar, s->st->time_base);
        if (b->hw_probe(b->ctx, &desc) == 0) return kova_use_fallback(e, s, KOVA_FALLBACK_PROBE);
        // A decoder the engine could never feed is not opened: the host
        // would otherwise be called through absent submit or receive slots.
        if (b->hw_open && b->hw_submit && b->hw_receive) {
            if (void *dec = b->hw_open(b->ctx, &desc)) {
                s->hw_dec = dec;
                s->dec_open = 1;
                s->dec_software = 0;
                return 0;
            }
        }
        return kova_use_fallback(e, s, KOVA_FALLBACK_OPEN);
    }
    return open_software(e, s);
}

int kova_decoder_reopen_host(kova_engine *e, kova_stream *s, const AVCodecParameters *par)
{
    if (!e || !s || !s->st) return KOVA_E_ARG;
    if (s->hw_dec) kova_backend_hw_close(e, s->hw_dec);
    s->hw_dec = nullptr;
    s->dec_open = 0;
    s->input_drained = 0;
    const kova_backend *b = kova_backend_of(e);
    if (!b || !b->hw_probe || !b->hw_open || !b->hw_submit || !b->hw_receive)
        return kova_use_fallback(e, s, KOVA_FALLBACK_OPEN);
    kova_hw_desc desc;
    char name[64];
    fill_desc(&desc, name, par ? par : s->st->codecpar, s->st->time_base);
    if (b->hw_probe(b->ctx, &desc) == 0) return kova_use_fallback(e, s, KOVA_FALLBACK_PROBE);
    void *dec = b->hw_open(b->ctx, &desc);
    if (!dec) return kova_use_fallback(e, s, KOVA_FALLBACK_OPEN);
    s->hw_dec = dec;
    s->dec_open = 1;
    s->dec_software = 0;
    return 0;
}

void kova_fallback_record(kova_engine *e, int32_t stream_index, int32_t reason)
{
    if (!e || e->fallback_count >= KOVA_FALLBACK_LOG) return;
    kova_fallback *f = &e->fallback_log[e->fallback_count];
    f->stream = stream_index;
    f->reason = reason;
    f->at_ticks = kova_clock_now(e);
    e->fallback_count++;
}

int kova_use_fallback(kova_engine *e, kova_stream *s, int reason)
{
    if (!s) return KOVA_E_ARG;
    if (s->dec_software && s->dec_open) return 0;
    if (s->hw_dec) kova_backend_hw_close(e, s->hw_dec);
    s->hw_dec = nullptr;
    s->fallback_reason = reason;
    s->dec_open = 0;
    s->dec_software = 1;
    kova_fallback_record(e, s->index, reason);
    return kova_decoder_open(e, s, 1);
}

int kova_decode_video_frame(kova_engine *e, kova_stream *s, AVFrame *frame)
{
    if (!e || !s || !frame) return KOVA_E_ARG;
    if (!s->dec_open) {
        int r = kova_decoder_open(e, s, 0);
        if (r < 0) return r;
    }
    if (!s->dec_software || !s->dec) return KOVA_E_UNAVAILABLE;
    int32_t failed = 0;
    const int r = kova_decode_step(s->dec, nullptr, false, nullptr, frame, &failed);
    if (r < 0) return kova_decode_failed(e, r, failed, "avcodec_send_packet", "avcodec_receive_frame");
    return r;
}

int kova_decode_failed(kova_engine *e, int error, int32_t failed_call, const char *send_name,
                       const char *receive_name)
{
    return kova_set_err_av(e, KOVA_E_CODEC, error, failed_call == KOVA_DECODE_CALL_SEND ? send_name : receive_name);
}

AVFrame *kova_frame_take(kova_stream *s)
{
    if (AVFrame *f = s->spare_frame) {
        s->spare_frame = nullptr;
        return f;
    }
    return av_frame_alloc();
}

void kova_frame_give_back(kova_stream *s, AVFrame *f)
{
    if (!f) return;
    av_frame_unref(f);
    if (!s->spare_frame) s->spare_frame = f;
    else av_frame_free(&f);
}

void kova_stream_release_decoders(kova_engine *e, kova_stream *s)
{
    if (!s) return;
    if (s->hw_frame_held) {
        kova_backend_hw_frame_free(e, &s->hw_frame);
        s->hw_frame_held = 0;
    }
    av_frame_free(&s->held_frame);
    if (s->hw_dec) kova_backend_hw_close(e, s->hw_dec);
    s->hw_dec = nullptr;
    avcodec_free_context(&s->dec);
    s->dec_open = 0;
    swr_free(&s->swr);
    // A custom-order layout owns its channel map.
    av_channel_layout_uninit(&s->swr_in_layout);
    av_freep(&s->pcm_buf);
    s->pcm_cap = 0;
    kova_tempo_free(s);
    av_frame_free(&s->spare_frame);
}

KOVA_EXPORT int kova_codec_supported(kova_engine *e, const char *codec) noexcept
{
    if (!codec || !*codec) return 0;
    const AVCodecDescriptor *cd = avcodec_descriptor_get_by_name(codec);
    const AVCodec *dec = cd ? avcodec_find_decoder(cd->id) : avcodec_find_decoder_by_name(codec);
    const kova_backend *b = kova_backend_of(e);
    if (cd && b && b->hw_probe) {
        kova_hw_desc desc;
        memset(&desc, 0, sizeof desc);
        desc.codec_name = cd->name;
        if (b->hw_probe(b->ctx, &desc) != 0) return 2;
    }
    return dec ? 1 : 0;
}
