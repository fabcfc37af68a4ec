// Adaptive sources: the manifest read beside FFmpeg's reader (adaptive.h).
#include "engine/adaptive.h"

#include <cstring>
#include <new>

#include "core/av.h"
#include "core/playlist.h"
#include "engine/engine.h"

namespace {

// Manifests and playlists are small; anything larger is not one.
constexpr size_t kManifestLimit = 4 << 20;

const char *tag_of(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *t = av_dict_get(d, key, nullptr, 0);
    return t && t->value ? t->value : "";
}

double stream_rate(const AVStream *st)
{
    return st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? av_q2d(st->avg_frame_rate) : 0;
}

// Size and rate of the first video stream among the variant's, where the
// manifest states none.
void fill_from_streams(const AVFormatContext *fmt, kova_variant *v)
{
    for (int32_t i : v->streams) {
        const AVStream *st = fmt->streams[i];
        const AVCodecParameters *par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (!v->width || !v->height) {
                v->width = par->width;
                v->height = par->height;
            }
            if (v->frame_rate <= 0) v->frame_rate = stream_rate(st);
            break;
        }
    }
    if (v->audio_language.empty()) {
        for (int32_t i : v->streams) {
            const AVStream *st = fmt->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && *tag_of(st->metadata, "language")) {
                v->audio_language = tag_of(st->metadata, "language");
                break;
            }
        }
    }
}

// The language of a group's audio: its default rendition's, else its first.
std::string group_language(const kova_hls_master &m, const std::string &group)
{
    const kova_manifest_rendition *first = nullptr;
    for (const kova_manifest_rendition &r : m.renditions) {
        if (r.type != "AUDIO" || r.group != group) continue;
        if (r.is_default) return r.language;
        if (!first) first = &r;
    }
    return first ? first->language : "";
}

void hls_variants(kova_engine *e, kova_adaptive *a)
{
    AVFormatContext *fmt = e->fmt;
    std::string text;
    const int r = kova_fetch_text(fmt, fmt->url, kManifestLimit, &text);
    kova_hls_master master;
    if (r < 0) {
        char why[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, why, sizeof why);
        a->manifest_error = why;
    } else {
        kova_hls_parse_master(text.c_str(), &master);
    }
    // FFmpeg makes one program of each EXT-X-STREAM-INF, numbered in the
    // playlist's order; a media playlist alone is one program.
    for (unsigned p = 0; p < fmt->nb_programs; p++) {
        const AVProgram *prog = fmt->programs[p];
        const char *rate = tag_of(prog->metadata, "variant_bitrate");
        if (!*rate) continue;
        kova_variant v;
        v.index = static_cast<int32_t>(p);
        v.bandwidth = strtoll(rate, nullptr, 10);
        for (unsigned k = 0; k < prog->nb_stream_indexes; k++)
            if (prog->stream_index[k] < fmt->nb_streams) v.streams.push_back(static_cast<int32_t>(prog->stream_index[k]));
        if (master.is_master && p < master.variants.size()) {
            const kova_manifest_variant &m = master.variants[p];
            v.width = m.width;
            v.height = m.height;
            v.frame_rate = m.frame_rate;
            v.codecs = m.codecs;
            v.audio_group = m.audio_group;
            if (!m.audio_group.empty()) v.audio_language = group_language(master, m.audio_group);
        }
        fill_from_streams(fmt, &v);
        a->variants.push_back(std::move(v));
    }
    // Live: the (first) media playlist does not end.
    if (r < 0) return;
    if (master.is_master) {
        const std::string media_url = kova_url_resolve(fmt->url, master.variants[0].uri);
        if (kova_fetch_text(fmt, media_url.c_str(), kManifestLimit, &text) < 0) return;
    }
    kova_hls_media media;
    kova_hls_parse_media(text.c_str(), &media);
    a->live = !media.ended;
}

void dash_variants(kova_engine *e, kova_adaptive *a)
{
    AVFormatContext *fmt = e->fmt;
    std::string text;
    const int r = kova_fetch_text(fmt, fmt->url, kManifestLimit, &text);
    kova_dash_manifest mpd;
    if (r < 0) {
        char why[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, why, sizeof why);
        a->manifest_error = why;
    } else {
        kova_dash_parse(text.c_str(), &mpd);
        a->live = mpd.dynamic;
    }
    // FFmpeg makes one stream of each representation, with its "id" and
    // "variant_bitrate".
    int32_t n = 0;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        const char *rate = tag_of(st->metadata, "variant_bitrate");
        if (!*rate) continue;
        kova_variant v;
        v.index = n++;
        v.bandwidth = strtoll(rate, nullptr, 10);
        v.streams.push_back(static_cast<int32_t>(i));
        const AVMediaType t = st->codecpar->codec_type;
        v.type = t == AVMEDIA_TYPE_VIDEO ? "video" : t == AVMEDIA_TYPE_AUDIO ? "audio" : t == AVMEDIA_TYPE_SUBTITLE ? "text" : "data";
        const char *id = tag_of(st->metadata, "id");
        for (const kova_manifest_variant &m : mpd.representations) {
            if (m.id != id) continue;
            v.width = m.width;
            v.height = m.height;
            v.frame_rate = m.frame_rate;
            v.codecs = m.codecs;
            if (t == AVMEDIA_TYPE_AUDIO) v.audio_language = m.language;
            break;
        }
        fill_from_streams(fmt, &v);
        a->variants.push_back(std::move(v));
    }
}

} // namespace

void kova_adaptive_probe(kova_engine *e)
{
    if (!e || !e->fmt || !e->fmt->iformat || !e->fmt->iformat->name || !e->fmt->url) return;
    const char *name = e->fmt->iformat->name;
    const int kind = strcmp(name, "hls") == 0 ? 1 : strcmp(name, "dash") == 0 ? 2 : 0;
    if (!kind) return;
    auto *a = new (std::nothrow) kova_adaptive;
    if (!a) return;
    a->kind = kind;
    try {
        if (kind == 1) hls_variants(e, a);
        else dash_variants(e, a);
    } catch (...) {
        // Out of memory part-way: no list rather than a cut one.
        a->variants.clear();
    }
    e->adaptive = a;
    // A live presentation has no duration yet.
    if (a->live) e->duration_ticks = 0;
}

void kova_adaptive_release(kova_engine *e)
{
    if (!e) return;
    delete e->adaptive;
    e->adaptive = nullptr;
}
