// "audio_tempo": the PCM the audio step writes is time-stretched to the
// playback rate with the pitch kept, through a chain of atempo filters.
// Each written chunk carries the media time of its first sample; its samples
// cover rate times their own duration of media.
#include <cmath>
#include <cstdio>

#include "backend/backend.h"
#include "pipeline/pipeline.h"

struct kova_tempo {
    AVFilterGraph *graph;
    AVFilterContext *src;
    AVFilterContext *sink;
    AVFrame *frame;
    int32_t stages;       // atempo instances in the chain
    double rate;          // the rate the chain stretches to
    int32_t sample_rate;
    int32_t channels;
    int64_t in_samples;   // samples fed, the input's timestamps
    int64_t media_ticks;  // media time of the next sample out, -1 unknown
};

namespace {

// One atempo takes 0.5..100: slower rates are split into equal stages.
constexpr int kMaxStages = 8;

int stages_for(double rate)
{
    int n = 1;
    while (n < kMaxStages && std::pow(rate, 1.0 / n) < 0.5) n++;
    return n;
}

void free_graph(kova_tempo *t)
{
    avfilter_graph_free(&t->graph);
    t->src = t->sink = nullptr;
    t->stages = 0;
}

int build(kova_tempo *t, double rate, int sample_rate, int channels)
{
    free_graph(t);
    t->graph = avfilter_graph_alloc();
    if (!t->graph) return AVERROR(ENOMEM);
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    char layout_name[64] = "";
    av_channel_layout_describe(&layout, layout_name, sizeof layout_name);
    av_channel_layout_uninit(&layout);
    char args[160];
    snprintf(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=flt:channel_layout=%s", sample_rate,
             sample_rate, layout_name);
    int r = avfilter_graph_create_filter(&t->src, avfilter_get_by_name("abuffer"), "in", args, nullptr, t->graph);
    if (r >= 0)
        r = avfilter_graph_create_filter(&t->sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         t->graph);
    const enum AVSampleFormat fmts[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
    if (r >= 0) r = av_opt_set_int_list(t->sink, "sample_fmts", fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    const int n = stages_for(rate);
    char tempo[32];
    snprintf(tempo, sizeof tempo, "tempo=%.9g", std::pow(rate, 1.0 / n));
    AVFilterContext *prev = t->src;
    for (int i = 0; i < n && r >= 0; i++) {
        AVFilterContext *stage = nullptr;
        char name[16];
        snprintf(name, sizeof name, "tempo%d", i);
        r = avfilter_graph_create_filter(&stage, avfilter_get_by_name("atempo"), name, tempo, nullptr, t->graph);
        if (r >= 0) r = avfilter_link(prev, 0, stage, 0);
        prev = stage;
    }
    if (r >= 0) r = avfilter_link(prev, 0, t->sink, 0);
    if (r >= 0) r = avfilter_graph_config(t->graph, nullptr);
    if (r < 0) {
        free_graph(t);
        return r;
    }
    t->stages = n;
    t->rate = rate;
    t->sample_rate = sample_rate;
    t->channels = channels;
    t->in_samples = 0;
    return 0;
}

// Writes what the chain has ready.
int emit(kova_engine *e, kova_tempo *t)
{
    for (;;) {
        const int r = av_buffersink_get_frame(t->sink, t->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return kova_set_err_av(e, KOVA_E_CODEC, r, "atempo");
        const int m = t->frame->nb_samples;
        const uint8_t *const planes[1] = {t->frame->data[0]};
        const int32_t bytes = m * t->channels * static_cast<int32_t>(sizeof(float));
        const int64_t pts = t->media_ticks;
        if (auto write = KOVA_SLOT(e, audio_write)) write(e->backend->ctx, planes, &bytes, m, pts);
        av_frame_unref(t->frame);
        if (pts >= 0) {
            t->media_ticks = kova_add_sat(pts, kova_ticks_sat(static_cast<double>(kova_rate_ticks(m, t->sample_rate)) *
                                                             t->rate));
            e->audio_written_until = t->media_ticks;
        }
    }
}

// Ends the chain's input and writes its tail; the chain is gone afterwards.
int drain(kova_engine *e, kova_tempo *t)
{
    if (!t->graph) return 0;
    int r = av_buffersrc_add_frame(t->src, nullptr);
    if (r >= 0) r = emit(e, t);
    free_graph(t);
    return r < 0 ? r : 0;
}

} // namespace

int kova_tempo_write(kova_engine *e, kova_stream *s, const uint8_t *pcm, int frames, int sample_rate, int channels,
                     int64_t pts)
{
    const double rate = e->rate;
    kova_tempo *t = s->tempo;
    const bool stretch = e->cfg.audio_tempo && rate != 1.0;
    if (!stretch) {
        // Back at 1 (or switched off): what the chain holds comes first.
        if (t && t->graph) {
            const int r = drain(e, t);
            if (r < 0) return r;
        }
        return 0;
    }
    if (!t) {
        t = static_cast<kova_tempo *>(av_mallocz(sizeof(kova_tempo)));
        if (t) t->frame = av_frame_alloc();
        if (!t || !t->frame) {
            if (t) av_free(t);
            return kova_set_err(e, KOVA_E_NOMEM, "atempo");
        }
        s->tempo = t;
    }
    if (t->graph && (t->sample_rate != sample_rate || t->channels != channels || t->stages != stages_for(rate))) {
        // Another chain is needed: the old one's tail is written first, so
        // no sound goes missing between them.
        const int r = drain(e, t);
        if (r < 0) return r;
    }
    if (!t->graph) {
        const int r = build(t, rate, sample_rate, channels);
        if (r < 0) return kova_set_err_av(e, KOVA_E_CODEC, r, "atempo init");
        t->media_ticks = pts;
    } else if (t->rate != rate) {
        // Reconfigured in place: the stretch continues without a gap.
        char arg[32];
        snprintf(arg, sizeof arg, "%.9g", std::pow(rate, 1.0 / t->stages));
        const int r = avfilter_graph_send_command(t->graph, "atempo", "tempo", arg, nullptr, 0, 0);
        if (r < 0) return kova_set_err_av(e, KOVA_E_CODEC, r, "atempo tempo");
        t->rate = rate;
    }
    if (t->media_ticks < 0) t->media_ticks = pts;

    AVFrame *in = t->frame;
    in->format = AV_SAMPLE_FMT_FLT;
    in->sample_rate = sample_rate;
    in->nb_samples = frames;
    av_channel_layout_default(&in->ch_layout, channels);
    int r = av_frame_get_buffer(in, 0);
    if (r >= 0) {
        memcpy(in->data[0], pcm, static_cast<size_t>(frames) * channels * sizeof(float));
        in->pts = t->in_samples;
        t->in_samples += frames;
        r = av_buffersrc_add_frame(t->src, in);
    }
    av_frame_unref(in);
    if (r < 0) return kova_set_err_av(e, KOVA_E_CODEC, r, "atempo feed");
    r = emit(e, t);
    return r < 0 ? r : 1;
}

int kova_tempo_drain(kova_engine *e, kova_stream *s)
{
    return s->tempo ? drain(e, s->tempo) : 0;
}

bool kova_tempo_holds(const kova_stream *s)
{
    return s->tempo && s->tempo->graph;
}

void kova_tempo_reset(kova_stream *s)
{
    if (s->tempo) free_graph(s->tempo);
}

void kova_tempo_free(kova_stream *s)
{
    if (!s->tempo) return;
    free_graph(s->tempo);
    av_frame_free(&s->tempo->frame);
    av_freep(&s->tempo);
}
