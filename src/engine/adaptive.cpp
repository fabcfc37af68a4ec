// Adaptive sources: the manifest read beside FFmpeg's reader (adaptive.h).
#include "engine/adaptive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/av.h"
#include "core/decode.h"
#include "core/nested_open.h"
#include "core/playlist.h"
#include "engine/engine.h"
#include "subtitles/subtitles.h"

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

// --- WebVTT renditions -------------------------------------------------------

// Segments of one rendition fetched at most; a longer one is left out.
constexpr size_t kMaxCueSegments = 20000;

// "[hh:]mm:ss.ttt" in ticks; false when it is not one.
bool vtt_time(const char *p, const char **end, int64_t *ticks)
{
    long long part[3] = {0, 0, 0};
    int n = 0;
    const char *q = p;
    for (;;) {
        if (*q < '0' || *q > '9') return false;
        long long v = 0;
        for (int digits = 0; *q >= '0' && *q <= '9'; digits++) {
            if (digits == 8) return false;  // keeps the sum below in range
            v = v * 10 + (*q++ - '0');
        }
        if (n == 3) return false;
        part[n++] = v;
        if (*q != ':') break;
        q++;
    }
    if (*q != '.' || n < 2) return false;
    q++;
    long long ms = 0;
    for (int i = 0; i < 3; i++) {
        if (*q < '0' || *q > '9') return false;
        ms = ms * 10 + (*q++ - '0');
    }
    const long long h = n == 3 ? part[0] : 0, m = n == 3 ? part[1] : part[0], sec = n == 3 ? part[2] : part[1];
    *ticks = ((h * 3600 + m * 60 + sec) * 1000 + ms) * KOVA_TICKS_PER_MS;
    *end = q;
    return true;
}

void put_vtt_time(std::string *out, int64_t ticks)
{
    if (ticks < 0) ticks = 0;
    const long long ms = ticks / KOVA_TICKS_PER_MS;
    char t[40];
    snprintf(t, sizeof t, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    *out += t;
}

// The cues of one WebVTT segment, their times moved to the engine's
// timeline, appended to out. With an X-TIMESTAMP-MAP the segment's time
// LOCAL is the MPEG-TS time MPEGTS (90 kHz); without one its times are the
// presentation's own, from its start.
void append_segment(const std::string &text, int64_t start_ticks, std::string *out)
{
    int64_t shift = 0;
    size_t at = 0;
    bool header = true;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header) {
            // The header block runs to the first blank line.
            if (line.rfind("X-TIMESTAMP-MAP=", 0) == 0) {
                const size_t mpegts = line.find("MPEGTS:"), local = line.find("LOCAL:");
                int64_t local_ticks = 0;
                const char *end = nullptr;
                if (mpegts != std::string::npos && local != std::string::npos &&
                    vtt_time(line.c_str() + local + 6, &end, &local_ticks)) {
                    const long long ts = strtoll(line.c_str() + mpegts + 7, nullptr, 10);
                    shift = kova_sub_sat(kova_sub_sat(av_rescale(ts, KOVA_TICKS, 90000), local_ticks), start_ticks);
                }
            }
            if (line.empty()) header = false;
            continue;
        }
        const size_t arrow = line.find("-->");
        int64_t a = 0, b = 0;
        const char *end_a = nullptr, *end_b = nullptr;
        const char *p = line.c_str();
        while (*p == ' ') p++;
        if (arrow != std::string::npos && vtt_time(p, &end_a, &a)) {
            const char *q = line.c_str() + arrow + 3;
            while (*q == ' ') q++;
            if (vtt_time(q, &end_b, &b)) {
                put_vtt_time(out, kova_add_sat(a, shift));
                *out += " --> ";
                put_vtt_time(out, kova_add_sat(b, shift));
                *out += end_b;
                *out += "\n";
                continue;
            }
        }
        *out += line;
        *out += "\n";
    }
    // A cue block ends with a blank line, also the segment's last.
    *out += "\n";
}

struct text_source {
    const std::string *text;
    size_t pos;
};

int text_read(void *opaque, uint8_t *buf, int size)
{
    auto *t = static_cast<text_source *>(opaque);
    const size_t left = t->text->size() - t->pos;
    const size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    memcpy(buf, t->text->data() + t->pos, n);
    t->pos += n;
    return static_cast<int>(n);
}

int64_t text_seek(void *opaque, int64_t offset, int whence)
{
    auto *t = static_cast<text_source *>(opaque);
    const int64_t size = static_cast<int64_t>(t->text->size());
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(t->pos) : size;
    const int64_t to = base + offset;
    if (to < 0 || to > size) return -1;
    t->pos = static_cast<size_t>(to);
    return to;
}

int64_t text_size(void *opaque)
{
    return static_cast<int64_t>(static_cast<text_source *>(opaque)->text->size());
}

// Fetches one subtitle rendition's segments and adds them as one external
// subtitle stream; false when it cannot be had whole.
bool add_rendition(kova_engine *e, const std::string &master_url, const kova_manifest_rendition &r)
{
    const std::string list_url = kova_url_resolve(master_url, r.uri);
    std::string text;
    if (kova_fetch_text(e->fmt, list_url.c_str(), kManifestLimit, &text) < 0) return false;
    kova_hls_media media;
    kova_hls_parse_media(text.c_str(), &media);
    if (media.segments.empty() || media.segments.size() > kMaxCueSegments) return false;
    std::string joined = "WEBVTT\n\n";
    for (const kova_hls_segment &seg : media.segments) {
        const std::string url = kova_url_resolve(list_url, seg.uri);
        if (kova_fetch_text(e->fmt, url.c_str(), KOVA_EXT_MAX_BYTES, &text) < 0) return false;
        if (text.rfind("WEBVTT", 0) != 0 && text.rfind("\xEF\xBB\xBFWEBVTT", 0) != 0) return false;
        append_segment(text, e->start_time_ticks, &joined);
        if (joined.size() > static_cast<size_t>(KOVA_EXT_MAX_BYTES)) return false;
    }
    text_source src{&joined, 0};
    kova_io io{};
    io.opaque = &src;
    io.read = text_read;
    io.seek = text_seek;
    io.size = text_size;
    const std::string name = (r.name.empty() ? std::string("subtitles") : r.name) + ".vtt";
    const int index = kova_add_external_subtitle_io(e, &io, name.c_str());
    if (index < 0) return false;
    AVStream *st = e->streams[index].st;
    if (st && !r.language.empty()) av_dict_set(&st->metadata, "language", r.language.c_str(), 0);
    if (st && !r.name.empty()) av_dict_set(&st->metadata, "title", r.name.c_str(), 0);
    return true;
}

// FFmpeg's HLS reader leaves subtitle renditions out: each WebVTT one of
// the master playlist becomes an external subtitle stream, in the
// playlist's order.
void add_subtitle_renditions(kova_engine *e, const kova_hls_master &master)
{
    std::vector<std::string> done;
    for (const kova_manifest_rendition &r : master.renditions) {
        if (r.type != "SUBTITLES" || r.uri.empty()) continue;
        bool seen = false;
        for (const std::string &u : done) seen = seen || u == r.uri;
        if (seen) continue;
        done.push_back(r.uri);
        // A rendition that cannot be read whole is left out; the open
        // does not fail for it, nor keeps its error.
        if (!add_rendition(e, e->fmt->url, r)) {
            kova_buf_reset(&e->err_buf);
            e->err_code = 0;
        }
    }
}

// --- live windows -------------------------------------------------------------

// Durations from a playlist are unchecked: out-of-range ones saturate.
int64_t ticks_of(double seconds)
{
    return seconds > 0 ? kova_ticks_sat(seconds * KOVA_TICKS) : 0;
}

// The segment of media that the guard saw opened first (where FFmpeg's
// reader started); -1 when none of its opens is one of them.
int64_t first_opened(const kova_engine *e, const std::string &list_url, const kova_hls_media &media)
{
    const kova_net_guard &g = e->net_guard;
    for (int32_t i = 0; i < g.nb_opened; i++)
        for (size_t j = 0; j < media.segments.size(); j++)
            if (kova_url_resolve(list_url, media.segments[j].uri) == g.opened[i])
                return kova_add_sat(media.sequence, static_cast<int64_t>(j));
    return -1;
}

// Time 0 of a live source is the start of the segment FFmpeg began with:
// three before the end of the playlist it read, unless the guard saw
// another.
void anchor_at_start(const kova_engine *e, kova_adaptive *a, const kova_hls_media &media)
{
    const int64_t n = static_cast<int64_t>(media.segments.size());
    const int64_t seen = first_opened(e, a->media_url, media);
    a->anchor_seq = seen >= 0 ? seen : kova_add_sat(media.sequence, n > 3 ? n - 3 : 0);
    a->anchor_ticks = 0;
}

// The starts of the playlist's segments on the engine's timeline, from the
// anchor; the anchor moves to the last of them. Segments between an anchor
// that slid out and the list count one target duration each.
void window_of(kova_adaptive *a, const kova_hls_media &media)
{
    const int64_t n = static_cast<int64_t>(media.segments.size());
    std::vector<int64_t> &st = a->window_starts;
    st.assign(static_cast<size_t>(n), 0);
    a->window_seq = media.sequence;
    if (n == 0) return;
    auto dur = [&](int64_t j) { return ticks_of(media.segments[static_cast<size_t>(j)].duration); };
    const int64_t target = ticks_of(media.target_duration > 0 ? media.target_duration : media.segments[0].duration);
    int64_t j0 = kova_sub_sat(a->anchor_seq, media.sequence);
    if (j0 < 0) {
        st[0] = kova_add_sat(a->anchor_ticks, kova_mul_sat(kova_sub_sat(media.sequence, a->anchor_seq), target));
        j0 = 0;
    } else if (j0 >= n) {
        st[static_cast<size_t>(n - 1)] = kova_sub_sat(a->anchor_ticks, kova_mul_sat(j0 - (n - 1), target));
        j0 = n - 1;
    } else {
        st[static_cast<size_t>(j0)] = a->anchor_ticks;
    }
    for (int64_t j = j0 + 1; j < n; j++)
        st[static_cast<size_t>(j)] = kova_add_sat(st[static_cast<size_t>(j - 1)], dur(j - 1));
    for (int64_t j = j0 - 1; j >= 0; j--) st[static_cast<size_t>(j)] = kova_sub_sat(st[static_cast<size_t>(j + 1)], dur(j));
    a->anchor_seq = kova_add_sat(media.sequence, n - 1);
    a->anchor_ticks = st[static_cast<size_t>(n - 1)];
}

// --- variants ---------------------------------------------------------------

// The source's own manifest into text; a failure is kept as the reason.
int fetch_manifest(kova_engine *e, kova_adaptive *a, std::string *text)
{
    const int r = kova_fetch_text(e->fmt, e->fmt->url, kManifestLimit, text);
    if (r < 0) {
        char why[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, why, sizeof why);
        a->manifest_error = why;
    }
    return r;
}

void hls_variants(kova_engine *e, kova_adaptive *a)
{
    AVFormatContext *fmt = e->fmt;
    std::string text;
    const int r = fetch_manifest(e, a, &text);
    kova_hls_master master;
    if (r >= 0) kova_hls_parse_master(text.c_str(), &master);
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
    a->media_url = master.is_master ? kova_url_resolve(fmt->url, master.variants[0].uri) : fmt->url;
    if (master.is_master && kova_fetch_text(fmt, a->media_url.c_str(), kManifestLimit, &text) < 0) return;
    kova_hls_media media;
    kova_hls_parse_media(text.c_str(), &media);
    a->live = !media.ended;
    if (a->live) anchor_at_start(e, a, media);
    if (master.is_master && !kova::compat::hls_reader_made_subtitles(fmt)) add_subtitle_renditions(e, master);
}

void dash_variants(kova_engine *e, kova_adaptive *a)
{
    AVFormatContext *fmt = e->fmt;
    std::string text;
    kova_dash_manifest mpd;
    if (fetch_manifest(e, a, &text) >= 0) {
        kova_dash_parse(text.c_str(), &mpd);
        a->live = mpd.dynamic;
    }
    a->dash_stretches = a->live;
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

// --- live DASH ----------------------------------------------------------------

int64_t wall_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t us_of(const kova_dash_template &t, int64_t v)
{
    return av_rescale(v, AV_TIME_BASE, t.timescale);
}

int64_t in_scale(const kova_dash_template &t, int64_t us)
{
    return av_rescale(us, t.timescale, AV_TIME_BASE);
}

const kova_dash_template *template_of_stream(const kova_adaptive *a, const AVStream *st)
{
    return kova_dash_template_of(a->dash, tag_of(st->metadata, "id"));
}

// The template the window is measured on: the first video stream's, else
// the first one.
const kova_dash_template *reference(const kova_engine *e)
{
    const kova_adaptive *a = e->adaptive;
    for (unsigned i = 0; i < e->fmt->nb_streams; i++)
        if (e->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            if (const kova_dash_template *t = template_of_stream(a, e->fmt->streams[i])) return t;
    return a->dash.templates.empty() ? nullptr : &a->dash.templates[0];
}

// Fetches the manifest through the guard into a->dash, keeping the fetch
// open in *pb for a stretch. 0, or a negative FFmpeg error.
int dash_fetch(kova_engine *e, AVIOContext **pb)
{
    kova_adaptive *a = e->adaptive;
    *pb = nullptr;
    int r = e->fmt->io_open(e->fmt, pb, e->fmt->url, AVIO_FLAG_READ, nullptr);
    if (r < 0) return r;
    const uint8_t *data = nullptr;
    int64_t size = 0;
    if (!kova_fetched_body(*pb, &data, &size) || size > static_cast<int64_t>(kManifestLimit)) {
        kova_fetched_close(pb);
        return AVERROR_INVALIDDATA;
    }
    // The reader opens what a refreshed manifest names past the guard too.
    r = kova_net_guard_check_dash(&e->net_guard, e->fmt->url, reinterpret_cast<const char *>(data),
                                  static_cast<size_t>(size));
    if (r < 0) {
        kova_fetched_close(pb);
        return r;
    }
    try {
        a->dash_text.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(size));
        kova_dash_parse_live(a->dash_text, wall_ms(), &a->dash);
    } catch (...) {
        kova_fetched_close(pb);
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Of each template, the segment holding media time us.
std::vector<size_t> segments_at(const kova_dash_live &live, int64_t us)
{
    std::vector<size_t> first;
    for (const kova_dash_template &t : live.templates) first.push_back(kova_dash_segment_at(t, in_scale(t, us)));
    return first;
}

// A live manifest the stretches can follow: understood, and every template
// with a segment to start at.
bool followable(const kova_dash_live &live)
{
    if (!live.dynamic || !live.usable) return false;
    for (const kova_dash_template &t : live.templates)
        if (t.segments.empty()) return false;
    return true;
}

// The start of the third segment from the end of a template's window,
// where FFmpeg starts a live HLS playlist, and of its first, in media time.
void window_in(const kova_dash_template &t, int64_t *first_us, int64_t *edge_us)
{
    const size_t n = t.segments.size();
    *first_us = us_of(t, t.segments[0].t);
    *edge_us = us_of(t, t.segments[n > 3 ? n - 3 : 0].t);
}

// Opens in place of the context playing now the same streams of another
// context: the records, decoders and selections refer to them by their
// place and keep them. False (fresh closed) when its streams differ.
bool take_over(kova_engine *e, AVFormatContext **fresh)
{
    AVFormatContext *f = *fresh;
    bool same = true;
    for (int i = 0; same && i < e->nb_streams; i++) {
        const kova_stream &s = e->streams[i];
        if (s.external || !s.st) continue;
        if (s.index < 0 || static_cast<unsigned>(s.index) >= f->nb_streams) {
            same = false;
            break;
        }
        const AVStream *now = f->streams[s.index];
        same = s.st->codecpar->codec_type == now->codecpar->codec_type && s.st->codecpar->codec_id == now->codecpar->codec_id &&
               av_cmp_q(s.st->time_base, now->time_base) == 0;
    }
    if (!same) {
        avformat_close_input(fresh);
        return false;
    }
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream &s = e->streams[i];
        if (s.external || !s.st) continue;
        AVStream *st = f->streams[s.index];
        st->discard = s.st->discard;
        s.st = st;
    }
    avformat_close_input(&e->fmt);
    // The first context's manifest, which the guard holds for it.
    kova_net_guard_close_first(&e->net_guard);
    e->fmt = f;
    *fresh = nullptr;
    return true;
}

// The manifest in pb made static from segment first[k] of each template on,
// opened with FFmpeg's DASH reader in place of the context playing now.
// 0, or a negative FFmpeg error with pb closed and the old context kept.
int dash_play(kova_engine *e, AVIOContext *pb, const std::vector<size_t> &first)
{
    kova_adaptive *a = e->adaptive;
    int r = 0;
    try {
        const std::string text = kova_dash_snapshot(a->dash_text, a->dash, first);
        r = kova_fetched_replace(pb, text.data(), text.size());
    } catch (...) {
        r = AVERROR(ENOMEM);
    }
    AVFormatContext *fresh = r >= 0 ? avformat_alloc_context() : nullptr;
    if (r >= 0 && !fresh) r = AVERROR(ENOMEM);
    if (r >= 0) {
        fresh->interrupt_callback = e->fmt->interrupt_callback;
        r = kova_net_guard_install(fresh, &e->net_guard);
        if (r < 0) avformat_free_context(fresh);
    }
    if (r < 0) {
        kova_fetched_close(&pb);
        return r;
    }
    // The stretch is read from pb; its segments resolve against the
    // manifest's own address.
    fresh->pb = pb;
    fresh->flags |= AVFMT_FLAG_CUSTOM_IO;
    const std::string url = e->fmt->url;
    r = avformat_open_input(&fresh, url.c_str(), av_find_input_format("dash"), nullptr); // frees fresh on failure
    if (r >= 0) r = kova_find_stream_info(fresh, e->cfg.max_pixels);
    if (r >= 0 && !take_over(e, &fresh)) r = AVERROR(EINVAL);
    if (r < 0) {
        if (fresh) avformat_close_input(&fresh);
        kova_fetched_close(&pb);
        return r;
    }
    kova_fetched_close(&a->dash_pb);
    a->dash_pb = pb;
    return 0;
}

// Playback starts over at media time us: nothing given yet.
void dash_restart(kova_engine *e, int64_t us)
{
    kova_adaptive *a = e->adaptive;
    a->last_dts.assign(e->fmt->nb_streams, AV_NOPTS_VALUE);
    a->next_dts.assign(e->fmt->nb_streams, AV_NOPTS_VALUE);
    a->stretch_us = us;
    a->waiting_since_ns = 0;
}

// The window of the reference template (see window_in).
bool dash_window(const kova_engine *e, int64_t *first_us, int64_t *edge_us)
{
    const kova_dash_template *ref = reference(e);
    if (!ref || ref->segments.empty()) return false;
    window_in(*ref, first_us, edge_us);
    return true;
}

// FFmpeg's reader began the live manifest its own way: the engine starts
// it again at the live edge, playing a static stretch. False (FFmpeg's
// context kept) when the manifest is not one the stretches can follow.
bool dash_start_at_edge(kova_engine *e)
{
    kova_adaptive *a = e->adaptive;
    AVIOContext *pb = nullptr;
    int64_t first_us = 0, edge_us = 0;
    if (dash_fetch(e, &pb) < 0) return false;
    if (!followable(a->dash) || !dash_window(e, &first_us, &edge_us)) {
        kova_fetched_close(&pb);
        return false;
    }
    if (dash_play(e, pb, segments_at(a->dash, edge_us)) < 0) return false;
    dash_restart(e, edge_us);
    if (e->fmt->start_time != AV_NOPTS_VALUE) {
        e->start_time_us = e->fmt->start_time;
        e->start_time_ticks = kova_ticks_from_us(e->fmt->start_time);
    }
    return true;
}

// How long a live DASH manifest may go without a new segment: the read
// limit, else 10 s, and at least two of its longest segments.
int64_t stall_limit_ms(const kova_engine *e)
{
    int64_t ms = e->cfg.read_timeout_ms > 0 ? e->cfg.read_timeout_ms : 10000;
    for (const kova_dash_template &t : e->adaptive->dash.templates)
        for (const kova_dash_segment &s : t.segments) ms = std::max(ms, 2 * av_rescale(s.d, 1000, t.timescale));
    return ms;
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
    if (a->dash_stretches) {
        a->dash_stretches = dash_start_at_edge(e);
        // A manifest the stretches cannot follow plays as FFmpeg reads it.
        kova_buf_reset(&e->err_buf);
        e->err_code = 0;
    }
}

void kova_adaptive_first_manifest(void *, AVIOContext *pb)
{
    const uint8_t *data = nullptr;
    int64_t size = 0;
    if (!kova_fetched_body(pb, &data, &size) || size > static_cast<int64_t>(kManifestLimit)) return;
    try {
        const std::string text(reinterpret_cast<const char *>(data), static_cast<size_t>(size));
        if (text.find("dynamic") == std::string::npos) return;
        kova_dash_live live;
        kova_dash_parse_live(text, wall_ms(), &live);
        if (!followable(live)) return;
        int64_t first_us = 0, edge_us = 0;
        window_in(live.templates[0], &first_us, &edge_us);
        const std::string stretch = kova_dash_snapshot(text, live, segments_at(live, edge_us));
        kova_fetched_replace(pb, stretch.data(), stretch.size());
    } catch (...) {
        // Out of memory: FFmpeg's reader gets the manifest as it is.
    }
}

bool kova_live(const kova_engine *e)
{
    return e && e->adaptive && e->adaptive->live;
}

bool kova_live_seek_by_reopening(const kova_engine *e)
{
    if (!kova_live(e)) return false;
    // FFmpeg's DASH reader plays stretches of a live manifest that end
    // where they were made: a seek makes one of its own.
    return e->adaptive->kind == 1 ? kova::compat::reader_refuses_seek(e->fmt) : e->adaptive->dash_stretches;
}

bool kova_live_stalled_at_end(kova_engine *e)
{
    if (!kova_live(e) || e->adaptive->media_url.empty()) return false;
    kova_adaptive *a = e->adaptive;
    std::string text;
    int r = 0;
    try {
        r = kova_fetch_text(e->fmt, a->media_url.c_str(), kManifestLimit, &text);
        if (r >= 0) {
            kova_hls_media media;
            kova_hls_parse_media(text.c_str(), &media);
            if (media.ended) return false;
        }
    } catch (...) {
        r = AVERROR(ENOMEM);
    }
    if (r < 0) {
        a->stalled = 2;
        kova_set_err_av(e, KOVA_E_DEMUX, r, "live playlist refresh failed");
    } else {
        a->stalled = 1;
        kova_set_err(e, KOVA_E_DEMUX, "live playlist not refreshed: no new segment and no end (the source stalled)");
    }
    return true;
}

int kova_live_not_refreshed(kova_engine *e, int32_t timeout_ms)
{
    if (e->adaptive) e->adaptive->stalled = 1;
    return kova_set_err(e, KOVA_E_DEMUX, "live playlist not refreshed within %lld ms (the source stalled)",
                        static_cast<long long>(timeout_ms));
}

namespace {

bool dash_clamp(kova_engine *e, int64_t *t)
{
    kova_adaptive *a = e->adaptive;
    kova_fetched_close(&a->seek_pb);
    const int r = dash_fetch(e, &a->seek_pb);
    if (r < 0) {
        kova_set_err_av(e, KOVA_E_SEEK, r, "live seek: manifest");
        return false;
    }
    int64_t first_us = 0, edge_us = 0;
    if (!followable(a->dash) || !dash_window(e, &first_us, &edge_us)) {
        kova_fetched_close(&a->seek_pb);
        kova_set_err(e, KOVA_E_SEEK, "live seek: the manifest lists no segment");
        return false;
    }
    const int64_t us = std::clamp(kova_add_sat(kova_ticks_to_us(*t), e->start_time_us), first_us, edge_us);
    *t = kova_ticks_from_us(kova_sub_sat(us, e->start_time_us));
    return true;
}

int dash_reposition(kova_engine *e, int64_t t)
{
    kova_adaptive *a = e->adaptive;
    AVIOContext *pb = a->seek_pb;
    a->seek_pb = nullptr;
    int r = pb ? 0 : dash_fetch(e, &pb);
    if (r < 0) return kova_set_err_av(e, KOVA_E_SEEK, r, "live seek: manifest");
    const int64_t us = kova_add_sat(kova_ticks_to_us(t), e->start_time_us);
    r = dash_play(e, pb, segments_at(a->dash, us));
    if (r < 0) return kova_set_err_av(e, KOVA_E_SEEK, r, "live seek: reopening the manifest");
    dash_restart(e, us);
    return 0;
}

} // namespace

bool kova_live_clamp(kova_engine *e, int64_t *t)
{
    kova_adaptive *a = e->adaptive;
    if (kova_live(e) && a->kind == 2 && a->dash_stretches) return dash_clamp(e, t);
    if (!kova_live(e) || a->media_url.empty() || a->anchor_seq < 0) {
        kova_set_err(e, KOVA_E_SEEK, "live seek: the playlist's window is not known");
        return false;
    }
    try {
        std::string text;
        const int r = kova_fetch_text(e->fmt, a->media_url.c_str(), kManifestLimit, &text);
        if (r < 0) {
            kova_set_err_av(e, KOVA_E_SEEK, r, "live seek: playlist");
            return false;
        }
        kova_hls_media media;
        kova_hls_parse_media(text.c_str(), &media);
        if (media.segments.empty()) {
            kova_set_err(e, KOVA_E_SEEK, "live seek: the playlist lists no segment");
            return false;
        }
        window_of(a, media);
    } catch (...) {
        kova_set_err(e, KOVA_E_NOMEM, "live seek: out of memory");
        return false;
    }
    const std::vector<int64_t> &st = a->window_starts;
    const size_t n = st.size();
    const int64_t first = st[0], edge = st[n > 3 ? n - 3 : 0];
    if (*t < first) *t = first;
    if (*t > edge) *t = edge;
    return true;
}

int kova_live_reposition(kova_engine *e, int64_t t)
{
    kova_adaptive *a = e->adaptive;
    if (kova_live(e) && a->kind == 2 && a->dash_stretches) return dash_reposition(e, t);
    if (!kova_live(e) || a->window_starts.empty()) return kova_set_err(e, KOVA_E_SEEK, "live seek: no window");
    // The segment holding t.
    int64_t index = 0;
    for (size_t j = 0; j < a->window_starts.size(); j++)
        if (a->window_starts[j] <= t) index = static_cast<int64_t>(j);
    AVFormatContext *old = e->fmt;
    AVFormatContext *fresh = avformat_alloc_context();
    if (!fresh) return kova_set_err(e, KOVA_E_NOMEM, "live seek: out of memory");
    fresh->interrupt_callback = old->interrupt_callback;
    if (kova_net_guard_install(fresh, &e->net_guard) < 0) {
        avformat_free_context(fresh);
        return kova_set_err(e, KOVA_E_NOMEM, "live seek: out of memory");
    }
    const std::string url = old->url;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "live_start_index", index, 0);
    // As at the open: each segment a fetch of its own through the guard,
    // which reads it whole (a kept-alive connection cannot be reused there).
    av_dict_set(&opts, "http_persistent", "0", 0);
    av_dict_set(&opts, "http_multiple", "0", 0);
    if (e->net_guard.cls == KOVA_SOURCE_HTTP) {
        av_dict_set(&opts, "reconnect", "1", 0);
        av_dict_set(&opts, "reconnect_streamed", "1", 0);
        av_dict_set(&opts, "reconnect_delay_max", "5", 0);
    }
    kova_net_guard_forget_opens(&e->net_guard);
    int r = avformat_open_input(&fresh, url.c_str(), nullptr, &opts); // frees fresh on failure
    av_dict_free(&opts);
    if (r >= 0) r = kova_find_stream_info(fresh, e->cfg.max_pixels);
    if (r < 0) {
        if (fresh) avformat_close_input(&fresh);
        return kova_set_err_av(e, KOVA_E_SEEK, r, "live seek: reopening the playlist");
    }
    if (!take_over(e, &fresh)) return kova_set_err(e, KOVA_E_SEEK, "live seek: the playlist's streams changed");
    return 0;
}

int kova_live_next_stretch(kova_engine *e)
{
    kova_adaptive *a = e ? e->adaptive : nullptr;
    if (!kova_live(e) || a->kind != 2 || !a->dash_stretches) return 2;
    const int64_t now = kova_now_ns();
    if (!a->waiting_since_ns) a->waiting_since_ns = now;
    const int64_t poll_ms = a->dash.update_ms > 0 ? std::clamp<int64_t>(a->dash.update_ms / 4, 50, 500) : 250;
    if (a->polled_ns && now - a->polled_ns < kova_ns_from_ms(poll_ms)) return 0;
    a->polled_ns = now;
    AVIOContext *pb = nullptr;
    const int r = dash_fetch(e, &pb);
    if (r < 0) {
        if (a->stall_reported) return 0;
        a->stall_reported = true;
        a->stalled = 2;
        return kova_set_err_av(e, KOVA_E_DEMUX, r, "live manifest refresh failed");
    }
    // Where each template's playing streams go on: after the last packet
    // given, else where the stretch started. Templates without one follow.
    const size_t nt = a->dash.templates.size();
    std::vector<int64_t> at(nt, INT64_MIN);
    int64_t ahead_us = a->stretch_us;
    for (unsigned i = 0; i < e->fmt->nb_streams && i < a->next_dts.size(); i++) {
        const AVStream *st = e->fmt->streams[i];
        const kova_dash_template *t = template_of_stream(a, st);
        if (!t || st->discard >= AVDISCARD_ALL) continue;
        const size_t k = static_cast<size_t>(t - a->dash.templates.data());
        const int64_t next = a->next_dts[i];
        const int64_t us = next == AV_NOPTS_VALUE ? a->stretch_us : av_rescale_q(next, st->time_base, AVRational{1, AV_TIME_BASE});
        const int64_t v = in_scale(*t, us);
        at[k] = at[k] == INT64_MIN ? v : std::min(at[k], v);
        ahead_us = std::max(ahead_us, us);
    }
    bool grown = a->dash.usable && !a->dash.templates.empty();
    for (const kova_dash_template &t : a->dash.templates) grown = grown && !t.segments.empty();
    bool any = false;
    std::vector<size_t> first(nt, 0);
    for (size_t k = 0; grown && k < nt; k++) {
        const kova_dash_template &t = a->dash.templates[k];
        const bool playing = at[k] != INT64_MIN;
        const int64_t pos = playing ? at[k] : in_scale(t, ahead_us);
        const kova_dash_segment &last = t.segments.back();
        if (playing) {
            any = true;
            grown = kova_add_sat(last.t, last.d) > pos;
        }
        first[k] = kova_dash_segment_at(t, pos);
    }
    if (grown && any) {
        // A stretch whose segments cannot be had (a manifest placing them
        // by the clock lists some its writer never wrote) counts as no
        // growth: the next fetch tries again.
        if (dash_play(e, pb, first) >= 0) {
            a->waiting_since_ns = 0;
            a->polled_ns = 0;
            return 1;
        }
    } else {
        kova_fetched_close(&pb);
    }
    // A manifest made static has ended; what it lists has been played.
    if (!a->dash.dynamic) return 2;
    const int64_t limit = stall_limit_ms(e);
    if (a->stall_reported || now - a->waiting_since_ns < kova_ns_from_ms(limit)) return 0;
    a->stall_reported = true;
    a->stalled = 1;
    return kova_set_err(e, KOVA_E_DEMUX, "live manifest not refreshed within %lld ms (the source stalled)",
                        static_cast<long long>(limit));
}

bool kova_live_awaiting(const kova_engine *e)
{
    const kova_adaptive *a = e ? e->adaptive : nullptr;
    return a && a->live && a->dash_stretches && a->waiting_since_ns != 0;
}

bool kova_live_note_packet(kova_engine *e, const AVPacket *pkt)
{
    kova_adaptive *a = e->adaptive;
    if (!a) return true;
    const int i = pkt->stream_index;
    if (a->dash_stretches && i >= 0 && static_cast<size_t>(i) < a->last_dts.size() && pkt->dts != AV_NOPTS_VALUE) {
        int64_t &last = a->last_dts[static_cast<size_t>(i)];
        if (last != AV_NOPTS_VALUE && pkt->dts <= last) return false;
        last = pkt->dts;
        a->next_dts[static_cast<size_t>(i)] = kova_add_sat(pkt->dts, pkt->duration > 0 ? pkt->duration : 0);
    }
    a->stalled = 0;
    a->stall_reported = false;
    return true;
}

void kova_adaptive_release(kova_engine *e)
{
    if (!e) return;
    kova_net_guard_close_first(&e->net_guard);
    if (e->adaptive) {
        // After the context that read from it.
        kova_fetched_close(&e->adaptive->dash_pb);
        kova_fetched_close(&e->adaptive->seek_pb);
    }
    delete e->adaptive;
    e->adaptive = nullptr;
}
