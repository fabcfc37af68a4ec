// External subtitle files, by path or URL and through the host's callbacks:
// opened, decoded completely into cues at the add, and joined to the stream
// table as one more subtitle stream each.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/av_ptr.h"
#include "core/decode.h"
#include "core/url.h"
#include "engine/engine.h"
#include "subtitles/charset.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int kPacketLimit = 200000;            // packets read from one source (the last is not decoded)
constexpr int64_t kNetworkDeadlineMs = 10000;   // an URL's reading without a configured open timeout

// Monotonic deadline for an add's reading: the open timeout when one is
// configured; URLs get a fixed one otherwise so that a stalled server cannot
// hold the call for ever.
void arm_deadline(const kova_engine *e, kova_ext_source *src, bool network)
{
    const int64_t ms = e->cfg.open_timeout_ms > 0 ? e->cfg.open_timeout_ms : network ? kNetworkDeadlineMs : 0;
    src->deadline_ms = ms;
    src->deadline_ns = ms > 0 ? kova_now_ns() + ms * 1000000 : 0;
}

// Records a failed open, with what the guard refused when it refused.
int ext_open_failed(kova_engine *e, const kova_ext_source *src, int error, const char *what)
{
    const char *reason = kova_net_guard_reason(&src->guard);
    if (!reason) return kova_set_err_av(e, KOVA_E_OPEN, error, what);
    char text[700];
    snprintf(text, sizeof text, "%s: %s", what, reason);
    return kova_set_err_av(e, KOVA_E_OPEN, error, text);
}

// Position FFmpeg's own I/O has read up to (path and URL sources): the
// demuxer asks the interrupt callback before every read of it.
int64_t url_position(const kova_ext_source *src)
{
    return src->fmt && src->fmt->pb && !src->avio ? src->fmt->pb->pos : 0;
}

int ext_interrupt(void *opaque)
{
    auto *src = static_cast<kova_ext_source *>(opaque);
    if (!src) return 0;
    if (src->cut) return 1;
    if (src->deadline_ns && kova_now_ns() > src->deadline_ns) {
        src->cut = 1;
        return 1;
    }
    if (src->bytes_read > KOVA_EXT_MAX_BYTES || url_position(src) > KOVA_EXT_MAX_BYTES) {
        src->cut = 2;
        return 1;
    }
    if (src->io.interrupt && src->io.interrupt(src->io.opaque)) return 1;
    return 0;
}

int ext_read(void *opaque, uint8_t *buf, int size)
{
    auto *src = static_cast<kova_ext_source *>(opaque);
    // libavformat does not ask the interrupt callback between the reads of a
    // custom I/O context.
    if (ext_interrupt(src)) return AVERROR_EXIT;
    const int n = src->io.read(src->io.opaque, buf, size);
    if (n > 0) {
        const int got = n > size ? size : n;
        src->bytes_read += got;
        return got;
    }
    if (n == 0) return kova::compat::io_end_of_data;
    return AVERROR(EIO);
}

int64_t ext_seek(void *opaque, int64_t offset, int whence)
{
    auto *src = static_cast<kova_ext_source *>(opaque);
    if (whence == AVSEEK_SIZE) return src->io.size ? src->io.size(src->io.opaque) : -1;
    return src->io.seek(src->io.opaque, offset, whence & ~AVSEEK_FORCE);
}

// Releases an I/O context and its current buffer (libavformat may have
// replaced the one it was made with).
void free_avio(AVIOContext **avio)
{
    if (!*avio) return;
    av_freep(&(*avio)->buffer);
    avio_context_free(avio);
}

// The packets of one stream, all read before any is decoded: a reading that
// is cut off leaves no stream behind.
struct packet_list {
    AVPacket **items = nullptr;
    size_t count = 0, cap = 0;
    packet_list() = default;
    packet_list(const packet_list &) = delete;
    packet_list &operator=(const packet_list &) = delete;
    ~packet_list()
    {
        for (size_t i = 0; i < count; i++) av_packet_free(&items[i]);
        free(items);
    }
    // Takes the packet's reference over; false (packet left to the caller)
    // when memory runs out.
    bool take(AVPacket *pkt)
    {
        if (count == cap) {
            const size_t n = cap ? cap * 2 : 256;
            auto *p = static_cast<AVPacket **>(realloc(items, n * sizeof *items));
            if (!p) return false;
            items = p;
            cap = n;
        }
        AVPacket *own = av_packet_alloc();
        if (!own) return false;
        av_packet_move_ref(own, pkt);
        items[count++] = own;
        return true;
    }
    std::span<AVPacket *const> all() const { return {items, count}; }
};

char *copy_text(const uint8_t *data, int size)
{
    const size_t n = data && size > 0 ? static_cast<size_t>(size) : 0;
    char *t = static_cast<char *>(malloc(n + 1));
    if (!t) return nullptr;
    if (n) memcpy(t, data, n);
    t[n] = '\0';
    return t;
}

// The packet's time in the stream's time base; without a pts its dts, else
// the decoder's own time (microseconds), else 0.
int64_t packet_time(const AVPacket *pkt, const AVSubtitle *sub, AVRational tb)
{
    if (pkt->pts != AV_NOPTS_VALUE) return pkt->pts;
    if (pkt->dts != AV_NOPTS_VALUE) return pkt->dts;
    if (sub->pts != AV_NOPTS_VALUE) return av_rescale_q(sub->pts, AV_TIME_BASE_Q, tb);
    return 0;
}

void decode_packet(kova_engine *e, kova_stream *s, AVCodecContext *dec, AVPacket *pkt)
{
    // Picture files (.sup, VobSub) keep their packets and give picture cues.
    const bool image = kova_image_subtitle_codec(s->st->codecpar->codec_id);
    const int32_t kept = image ? kova_bitmap_keep(e, s, pkt) : -1;
    if (kept == -2) return;
    AVSubtitle sub{};
    int got = 0;
    // Text that is not UTF-8 is decoded from its fallback code page, cue by
    // cue; the payload stays as read.
    kova::packet_ptr recoded = kova::make_packet();
    const bool use = recoded && kova_sub_recode(s->st->codecpar, pkt, recoded.get());
    if (avcodec_decode_subtitle2(dec, &sub, &got, use ? recoded.get() : pkt) < 0 || !got) return;
    const AVRational tb = s->st->time_base;
    kova_cue cue{};
    cue.kind = KOVA_CUE_TEXT;
    cue.start_ticks = kova_ts(tb, packet_time(pkt, &sub, tb));
    int64_t duration = 0;
    // A cue whose end lies before its start (a negative packet duration)
    // has no length: FFmpeg turns it into a display end 49 days on.
    if (pkt->duration > 0) duration = kova_ts(tb, pkt->duration);
    else if (pkt->duration == 0 && sub.end_display_time > sub.start_display_time)
        duration = static_cast<int64_t>(sub.end_display_time - sub.start_display_time) * 10000;
    if (duration <= 0) duration = 30000000;
    cue.end_ticks = kova_add_sat(cue.start_ticks, duration);
    if (cue.end_ticks <= cue.start_ticks) cue.start_ticks = cue.end_ticks - 1; // a start at the very end of time
    if (image) {
        const int r = kova_bitmap_cue(e, s, dec, &sub, kept, &cue);
        avsubtitle_free(&sub);
        if (r < 0) return;
        kova_bitmap_clamp_end(e, s, &cue);
        kova_cue_append(s, &cue);
        return;
    }
    cue.text = copy_text(pkt->data, pkt->size);
    if (sub.num_rects > 0 && sub.rects[0] && sub.rects[0]->ass) cue.ass = strdup(sub.rects[0]->ass);
    avsubtitle_free(&sub);
    kova_cue_append(s, &cue);
}

// The failure of an add whose reading was cut off, recorded; 0 when it was
// not. What was read in time is not kept: a stream with part of its cues
// would pass for the whole file.
int cut_error(kova_engine *e, const kova_ext_source *src)
{
    if (src->cut == 1)
        return kova_set_err(e, KOVA_E_DEMUX, "external subtitle: reading cut off at the deadline (%lld ms)",
                            static_cast<long long>(src->deadline_ms));
    if (src->cut == 2)
        return kova_set_err(e, KOVA_E_NOMEM, "external subtitle: more than %lld MiB to read",
                            static_cast<long long>(KOVA_EXT_MAX_BYTES >> 20));
    return 0;
}

// Decodes the best subtitle stream of an opened source into a new stream
// record. The new index, or a negative code with the last error recorded.
int ext_decode_all(kova_engine *e, kova_ext_source *src, const char *name)
{
    AVFormatContext *fmt = src->fmt;
    int r = kova_find_stream_info(fmt, e->cfg.max_pixels);
    if (const int cut = cut_error(e, src)) return cut;
    if (r < 0) return kova_set_err(e, KOVA_E_OPEN, "external subtitle: no stream info");
    const int best = av_find_best_stream(fmt, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (best < 0) return kova_set_err(e, KOVA_E_OPEN, "external subtitle: no subtitle stream");
    if (e->nb_streams >= KOVA_MAX_STREAMS) return kova_set_err(e, KOVA_E_NOMEM, "external subtitle: stream table full");
    AVStream *st = fmt->streams[best];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return kova_set_err(e, KOVA_E_CODEC, "external subtitle: no decoder");
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec) return KOVA_E_NOMEM;
    if (avcodec_parameters_to_context(dec.get(), st->codecpar) < 0)
        return kova_set_err(e, KOVA_E_CODEC, "external subtitle: decoder open failed");
    dec->pkt_timebase = st->time_base;

    packet_list packets;
    if (kova::packet_ptr pkt = kova::make_packet()) {
        for (int n = 1; n < kPacketLimit && av_read_frame(fmt, pkt.get()) >= 0; n++) {
            if (pkt->stream_index != best || !packets.take(pkt.get())) av_packet_unref(pkt.get());
        }
    }
    if (const int cut = cut_error(e, src)) return cut;
    kova_limit_pixels(dec.get(), e->cfg.max_pixels);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        return kova_set_err(e, KOVA_E_CODEC, "external subtitle: decoder open failed");

    const int index = e->nb_streams;
    kova_stream *s = &e->streams[index];
    memset(s, 0, sizeof *s);
    s->index = index;
    s->kind = KOVA_KIND_SUBTITLE;
    s->st = st;
    s->external = 1;
    snprintf(s->file, sizeof s->file, "%s", name ? name : "external");
    // Cues of bitmap codecs are cut at the next event as they are stored.
    for (AVPacket *pkt : packets.all()) decode_packet(e, s, dec.get(), pkt);
    if (s->cues_dropped) {
        kova_cues_release(s);
        kova_bitmap_forget(e, index);
        memset(s, 0, sizeof *s);
        return kova_set_err(e, KOVA_E_NOMEM, "external subtitle: cues beyond the store's limits (%d subtitles, "
                            "%lld MiB, %d bytes of text per cue)", KOVA_MAX_CUES,
                            static_cast<long long>(KOVA_MAX_STREAM_CUE_BYTES >> 20), KOVA_MAX_CUE_TEXT);
    }
    e->subs.next_cursor[index] = -1;
    e->nb_streams++;
    return index;
}

// Files the opened source as the next external record, or closes it again.
int finish_add(kova_engine *e, kova_ext_source *src, const char *name)
{
    const int r = ext_decode_all(e, src, name);
    src->deadline_ns = 0;
    if (r < 0) {
        avformat_close_input(&src->fmt);
        free_avio(&src->avio);
        *src = kova_ext_source{};
        return r;
    }
    src->stream = r;
    // Decoding is complete: the source is never read again and the host's
    // callbacks are not called after the add.
    src->fmt->interrupt_callback.callback = nullptr;
    e->subs.ext_count++;
    return r;
}

} // namespace

KOVA_EXPORT int kova_add_external_subtitle(kova_engine *e, const char *path) noexcept
{
    if (!e || !path || !*path) return KOVA_E_ARG;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_add_external_subtitle");
    if (e->subs.ext_count >= KOVA_EXT_MAX) return kova_set_err(e, KOVA_E_NOMEM, "external subtitle: 8 already added");
    kova_ext_source *src = &e->subs.ext_sources[e->subs.ext_count];
    *src = kova_ext_source{};
    src->fmt = avformat_alloc_context();
    if (!src->fmt) return KOVA_E_NOMEM;
    arm_deadline(e, src, kova_url_is_network(path));
    src->fmt->interrupt_callback.callback = ext_interrupt;
    src->fmt->interrupt_callback.opaque = src;
    // TLS settings reach every open of the source, redirects included, and
    // only subtitle formats are read: a ".srt" that is a playlist is not.
    kova_net_guard_init(&src->guard, &e->cfg, path);
    src->guard.subtitles = 1;
    if (kova_net_guard_install(src->fmt, &src->guard) < 0) {
        avformat_free_context(src->fmt);
        *src = kova_ext_source{};
        return KOVA_E_NOMEM;
    }
    const int r = avformat_open_input(&src->fmt, path, nullptr, nullptr);
    if (r < 0) {
        const kova_ext_source failed = *src;
        *src = kova_ext_source{}; // the context is freed by the failed open
        if (const int cut = cut_error(e, &failed)) return cut;
        return ext_open_failed(e, &failed, r, "external subtitle open");
    }
    // The stream's "file" is the last part of the name, without the
    // credentials and query a URL may carry.
    char shown[4096];
    kova_url_display(path, shown, sizeof shown);
    const char *slash = strrchr(shown, '/');
    return finish_add(e, src, slash ? slash + 1 : shown);
}

KOVA_EXPORT int kova_add_external_subtitle_io(kova_engine *e, const kova_io *io, const char *name) noexcept
{
    if (!e || !io || !io->read) return KOVA_E_ARG;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_add_external_subtitle_io");
    // The host's callbacks run only inside this call.
    const kova_callback_scope busy(e);
    if (e->subs.ext_count >= KOVA_EXT_MAX) return kova_set_err(e, KOVA_E_NOMEM, "external subtitle: 8 already added");
    kova_ext_source *src = &e->subs.ext_sources[e->subs.ext_count];
    *src = kova_ext_source{};
    src->io = *io;
    auto *buffer = static_cast<uint8_t *>(av_malloc(KOVA_EXT_IO_BUFFER));
    if (!buffer) return KOVA_E_NOMEM;
    src->avio = avio_alloc_context(buffer, KOVA_EXT_IO_BUFFER, 0, src, ext_read, nullptr, io->seek ? ext_seek : nullptr);
    if (!src->avio) {
        av_free(buffer);
        *src = kova_ext_source{};
        return KOVA_E_NOMEM;
    }
    if (!io->seek) src->avio->seekable = 0;
    src->fmt = avformat_alloc_context();
    if (!src->fmt) {
        free_avio(&src->avio);
        *src = kova_ext_source{};
        return KOVA_E_NOMEM;
    }
    src->fmt->pb = src->avio;
    src->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    src->fmt->interrupt_callback.callback = ext_interrupt;
    src->fmt->interrupt_callback.opaque = src;
    arm_deadline(e, src, false);
    kova_net_guard_init(&src->guard, &e->cfg, nullptr);
    src->guard.subtitles = 1;
    int r = kova_net_guard_install(src->fmt, &src->guard);
    if (r < 0) {
        avformat_free_context(src->fmt);
        free_avio(&src->avio);
        *src = kova_ext_source{};
        return KOVA_E_NOMEM;
    }
    r = avformat_open_input(&src->fmt, name && *name ? name : "sub.srt", nullptr, nullptr);
    if (r < 0) {
        free_avio(&src->avio);
        const kova_ext_source failed = *src;
        *src = kova_ext_source{};
        if (const int cut = cut_error(e, &failed)) return cut;
        return ext_open_failed(e, &failed, r, "external subtitle (io) open");
    }
    return finish_add(e, src, name);
}

void kova_more_close(kova_engine *e)
{
    if (!e) return;
    for (int i = 0; i < e->subs.ext_count && i < KOVA_EXT_MAX; i++) {
        kova_ext_source *src = &e->subs.ext_sources[i];
        avformat_close_input(&src->fmt);
        free_avio(&src->avio);
        *src = kova_ext_source{};
    }
    e->subs.ext_count = 0;
}
