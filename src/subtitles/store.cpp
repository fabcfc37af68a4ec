// The cue store: every decoded cue of every subtitle stream, kept in its
// stream record. Local sources fill it with one scan of the whole source;
// remote ones with the packets the pump hands over while it reads.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/av_ptr.h"
#include "core/rewind.h"
#include "core/ticks.h"
#include "pipeline/pipeline.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int32_t kFirstCapacity = 64;
constexpr int kMaxScanDecoders = 64;
constexpr int kMaxScanPackets = 200000;
constexpr int64_t kScanDeadlineNs = 4 * KOVA_NS_PER_SECOND;
constexpr int64_t kScanDefaultTicks = KOVA_TICKS;        // cue without a length, scan
constexpr int64_t kIngestDefaultTicks = 3 * KOVA_TICKS;  // cue without a length, ingest
constexpr int32_t kDuplicateWindow = 64;

// A decoded subtitle, released when it goes out of scope.
struct subtitle {
    AVSubtitle sub{};
    subtitle() = default;
    subtitle(const subtitle &) = delete;
    subtitle &operator=(const subtitle &) = delete;
    ~subtitle() { avsubtitle_free(&sub); }
};

char *copy_bytes(const void *bytes, size_t n)
{
    if (n == SIZE_MAX) return nullptr;
    auto *p = static_cast<char *>(malloc(n + 1));
    if (!p) return nullptr;
    if (n) memcpy(p, bytes, n);
    p[n] = '\0';
    return p;
}

char *copy_text(const char *text)
{
    return text ? copy_bytes(text, strlen(text)) : nullptr;
}

bool image_stream(const kova_stream *s)
{
    return s->st && s->st->codecpar && kova_image_subtitle_codec(s->st->codecpar->codec_id);
}

// Decodes one packet; true when a subtitle came out.
bool decode(AVCodecContext *dec, AVPacket *pkt, subtitle *out)
{
    int got = 0;
    const int r = avcodec_decode_subtitle2(dec, &out->sub, &got, pkt);
    return r >= 0 && got;
}

// The cue times of a decoded subtitle: from the packet's pts, else from the
// subtitle's own pts (FFmpeg's microsecond base); false when neither exists.
// The subtitle shows from its start delay on (XSUB packets sit at the start
// of an AVI file and carry their display times in that delay), for
// end - start display milliseconds. default_ticks is the length of a cue that
// has none of its own.
bool cue_times(const kova_engine *e, const kova_stream *s, const AVPacket *pkt, const AVSubtitle *sub,
               int64_t default_ticks, int64_t *start_out, int64_t *end_out)
{
    int64_t start;
    if (pkt->pts != AV_NOPTS_VALUE) start = kova_pts(e, s->st->time_base, pkt->pts);
    else if (sub->pts != AV_NOPTS_VALUE) start = kova_pts(e, AVRational{1, AV_TIME_BASE}, sub->pts);
    else return false;
    start = kova_add_sat(start, kova_ticks_from_ms(sub->start_display_time));
    const int64_t dur = sub->end_display_time > sub->start_display_time
                            ? kova_ticks_from_ms(sub->end_display_time - sub->start_display_time)
                            : 0;
    int64_t end = kova_add_sat(start, dur);
    if (start < 0) start = 0;
    if (end <= start) end = kova_add_sat(start, default_ticks);
    if (end <= start) start = end - 1;  // only at the very end of the tick range
    *start_out = start;
    *end_out = end;
    return true;
}

// Fills a cue from a decoded subtitle. Pictures keep no pixels: the cue
// names the kept packets (`kept`, from kova_bitmap_keep) to decode again.
// copy_empty: the payload is copied even when the packet has none (an empty
// text). False when the cue must be dropped (a picture outside its plane).
bool build_cue(kova_engine *e, const kova_stream *s, const AVCodecContext *dec, const AVPacket *pkt,
               const AVSubtitle *sub, bool image, int32_t kept, bool copy_empty, kova_cue *out)
{
    kova_cue cue{};
    if (image) {
        // No picture: an event that clears the screen, an empty text cue.
        if (kova_bitmap_cue(e, s, dec, sub, kept, &cue) < 0) return false;
        *out = cue;
        return true;
    }
    const AVSubtitleRect *rect = sub->num_rects >= 1 && sub->rects ? sub->rects[0] : nullptr;
    cue.kind = KOVA_CUE_TEXT;
    if (pkt->data && pkt->size > 0) cue.text = copy_bytes(pkt->data, static_cast<size_t>(pkt->size));
    else if (copy_empty) cue.text = copy_bytes(nullptr, 0);
    if (rect) cue.ass = copy_text(rect->ass ? rect->ass : rect->text);
    *out = cue;
    return true;
}

// A stored cue of an image stream that the new one repeats: the same start,
// and an end no later than the new one's (the stored end may have been cut
// at the next cue). Other streams compare both times exactly.
bool duplicate(const kova_stream *s, int64_t start, int64_t end, bool image)
{
    const int32_t lowest = s->nb_cues > kDuplicateWindow ? s->nb_cues - kDuplicateWindow : 0;
    for (int32_t i = s->nb_cues - 1; i >= lowest; i--) {
        const kova_cue &c = s->cues[i];
        if (c.start_ticks != start) continue;
        if (c.end_ticks == end || (image && c.end_ticks < end)) return true;
    }
    return false;
}

// Whether the demuxer has left the start since open: something was read,
// shown, written or sought.
struct scan_decoder {
    kova_stream *stream;
    kova::codec_ctx_ptr dec;
    bool image;
};

// Opens a subtitle decoder for the stream with its packet time base; null
// when the codec has no decoder or it does not open.
AVCodecContext *open_decoder(const kova_stream *s)
{
    return kova_bitmap_open_decoder(s);
}

// Reads the whole source once from its start and stores the cues of the
// streams that have a decoder. Packets of every other stream are discarded
// by the demuxer, so the packet cap counts subtitle packets only.
void read_all(kova_engine *e, AVPacket *pkt, scan_decoder *decs, int count)
{
    AVFormatContext *fmt = e->fmt;
    const unsigned nb = fmt->nb_streams;
    std::unique_ptr<AVDiscard[]> saved(new (std::nothrow) AVDiscard[nb ? nb : 1]);
    if (saved) {
        for (unsigned i = 0; i < nb; i++) {
            saved[i] = fmt->streams[i]->discard;
            bool scanned = false;
            for (int d = 0; d < count; d++) scanned = scanned || decs[d].stream->st == fmt->streams[i];
            if (!scanned) fmt->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    e->read_deadline_ns = kova_add_sat(kova_now_ns(), kScanDeadlineNs);
    e->eof_latched = 0;
    kova_rewind_source(e->fmt, e->start_time_us, -1, kova_rewind_to::first_packet, kova_av_seek_frame);
    e->demux_eof = 0;
    e->unmatched_packets = 0;

    for (int n = 0; n < kMaxScanPackets && av_read_frame(fmt, pkt) >= 0; n++) {
        scan_decoder *d = nullptr;
        for (int i = 0; i < count && !d; i++)
            if (decs[i].stream->st->index == pkt->stream_index) d = &decs[i];
        // Pictures are kept as their packets; one that declares a size past
        // the limit is not decoded at all.
        const int32_t kept = d && d->image ? kova_bitmap_keep(e, d->stream, pkt) : -1;
        if (d && kept != -2) {
            subtitle sub;
            if (decode(d->dec.get(), pkt, &sub) && d->stream->nb_cues < KOVA_MAX_CUES) {
                int64_t start, end;
                kova_cue cue{};
                if (cue_times(e, d->stream, pkt, &sub.sub, kScanDefaultTicks, &start, &end) &&
                    build_cue(e, d->stream, d->dec.get(), pkt, &sub.sub, d->image, kept, true, &cue)) {
                    cue.start_ticks = start;
                    cue.end_ticks = end;
                    kova_bitmap_clamp_end(e, d->stream, &cue);
                    kova_cue_append(d->stream, &cue);
                }
            }
        }
        av_packet_unref(pkt);
    }
    e->read_deadline_ns = 0;

    if (saved)
        for (unsigned i = 0; i < nb && i < fmt->nb_streams; i++) fmt->streams[i]->discard = saved[i];
}

// Leaves the demuxer where playback needs it after a scan: at the start
// with every queue and decoder empty, or, when playback had already begun,
// back at the clock as an accurate seek puts it.
void restore_position(kova_engine *e, bool resume, int64_t clock)
{
    av_packet_free(&e->pending_packet);
    if (resume) {
        // The iterators are not moved by this reposition.
        int32_t cursors[sizeof e->subs.next_cursor / sizeof e->subs.next_cursor[0]];
        memcpy(cursors, e->subs.next_cursor, sizeof cursors);
        const int r = kova_seek_common(e, clock, 0, nullptr);
        memcpy(e->subs.next_cursor, cursors, sizeof cursors);
        if (r == 0) return;
    }
    kova_rewind_source(e->fmt, e->start_time_us, -1, kova_rewind_to::first_packet, kova_av_seek_frame);
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        kova_q_clear(&s->queue);
        if (s->dec) avcodec_flush_buffers(s->dec);
    }
    e->demux_eof = 0;
}

} // namespace

bool kova_image_subtitle_codec(int codec_id)
{
    return kova_bitmap_codec(codec_id);
}

void kova_cue_free(kova_cue *cue)
{
    if (!cue) return;
    free(cue->text);
    free(cue->ass);
    free(cue->pixels);
    free(cue->palette);
    free(cue->override);
    *cue = kova_cue{};
}

void kova_cues_cut(kova_stream *s, kova_cue *cue)
{
    if (!s || !cue) return;
    for (int32_t i = 0; i < s->nb_cues; i++) {
        kova_cue &c = s->cues[i];
        if (c.start_ticks < cue->start_ticks && c.end_ticks > cue->start_ticks) c.end_ticks = cue->start_ticks;
        if (c.start_ticks > cue->start_ticks && c.start_ticks < cue->end_ticks) cue->end_ticks = c.start_ticks;
    }
}

int kova_cue_append(kova_stream *s, kova_cue *cue)
{
    if (!s || !cue) return 0;
    if (s->nb_cues < KOVA_MAX_CUES && s->nb_cues == s->cues_cap) {
        const int32_t cap = s->cues_cap ? s->cues_cap * 2 : kFirstCapacity;
        auto *grown = static_cast<kova_cue *>(realloc(s->cues, static_cast<size_t>(cap) * sizeof(kova_cue)));
        if (grown) {
            s->cues = grown;
            s->cues_cap = cap;
        }
    }
    if (s->nb_cues >= KOVA_MAX_CUES || s->nb_cues >= s->cues_cap) {
        kova_cue_free(cue);
        return 0;
    }
    if (image_stream(s)) kova_cues_cut(s, cue);
    s->cues[s->nb_cues++] = *cue;
    *cue = kova_cue{};
    return 1;
}

int kova_subs_load(kova_engine *e, kova_stream *s)
{
    if (!e || !s || s->kind != KOVA_KIND_SUBTITLE) return KOVA_E_ARG;
    if (e->subs.scanned) return 0;
    e->subs.scanned = 1;
    e->subs.last_cue[0] = e->subs.last_cue[1] = -1;
    if (!e->fmt) return 0;

    scan_decoder decs[kMaxScanDecoders];
    int count = 0;
    for (int i = 0; i < e->nb_streams && count < kMaxScanDecoders; i++) {
        kova_stream *t = &e->streams[i];
        if (t->kind != KOVA_KIND_SUBTITLE || t->external || !t->st) continue;
        AVCodecContext *dec = open_decoder(t);
        if (!dec) continue;
        decs[count].stream = t;
        decs[count].dec.reset(dec);
        decs[count].image = kova_image_subtitle_codec(t->st->codecpar->codec_id);
        count++;
    }
    if (count == 0) return 0;

    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return KOVA_E_NOMEM;

    const bool resume = kova_playback_started(e);
    const int64_t clock = resume ? kova_clock_now(e) : 0;
    read_all(e, pkt.get(), decs, count);
    pkt.reset();
    for (int i = 0; i < count; i++) decs[i].dec.reset();
    restore_position(e, resume, clock);
    return 0;
}

int kova_subs_ensure(kova_engine *e, kova_stream *s)
{
    if (!e || !s || s->kind != KOVA_KIND_SUBTITLE) return KOVA_E_ARG;
    if (s->external || e->remote) return 0;
    return kova_subs_load(e, s);
}

int kova_subs_ingest_packet(kova_engine *e, kova_stream *s, AVPacket *pkt)
{
    if (!e || !s || !pkt || s->kind != KOVA_KIND_SUBTITLE || s->external || !s->st) return 0;
    if (s->nb_cues >= KOVA_MAX_CUES) return 0;
    if (!s->dec) {
        if (!avcodec_find_decoder(s->st->codecpar->codec_id)) return 0;
        s->dec = open_decoder(s);
        if (!s->dec) return 0;
    }

    const bool image = kova_image_subtitle_codec(s->st->codecpar->codec_id);
    const int32_t kept = image ? kova_bitmap_keep(e, s, pkt) : -1;
    if (kept == -2) return 0;
    subtitle sub;
    if (!decode(s->dec, pkt, &sub)) return 0;
    int64_t default_ticks = kIngestDefaultTicks;
    if (pkt->duration > 0) {
        const int64_t d = kova_ts(s->st->time_base, pkt->duration);
        if (d > 0) default_ticks = d;
    }
    int64_t start, end;
    if (!cue_times(e, s, pkt, &sub.sub, default_ticks, &start, &end)) return 0;
    kova_cue clamped{};
    clamped.start_ticks = start;
    clamped.end_ticks = end;
    kova_bitmap_clamp_end(e, s, &clamped);
    end = clamped.end_ticks;
    if (duplicate(s, start, end, image)) return 0;

    kova_cue cue{};
    if (!build_cue(e, s, s->dec, pkt, &sub.sub, image, kept, false, &cue)) return 0;
    cue.start_ticks = start;
    cue.end_ticks = end;
    if (kova_cue_append(s, &cue)) kova_subs_track_stale(e, s->index);
    return 0;
}

void kova_subs_release(kova_engine *e)
{
    if (!e) return;
    for (kova_stream &s : e->streams) {
        for (int32_t i = 0; i < s.nb_cues; i++) kova_cue_free(&s.cues[i]);
        free(s.cues);
        s.cues = nullptr;
        s.nb_cues = s.cues_cap = 0;
    }
    // External sources after the cues (their stream records point into
    // them), then libass and the overlay kept for the slots.
    kova_more_close(e);
    kova_bitmaps_release(e);
    kova_ass_close(e);
    kova_slot_views_release(e);
}
