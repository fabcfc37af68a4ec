// The cue store: every decoded cue of every subtitle stream, kept in its
// stream record. Local sources fill it with one scan of the whole source;
// remote ones with the packets the pump hands over while it reads.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/av_ptr.h"
#include "core/nested_open.h"
#include "core/decode.h"
#include "core/rewind.h"
#include "core/ticks.h"
#include "pipeline/pipeline.h"
#include "subtitles/charset.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int32_t kFirstCapacity = 64;
constexpr int kMaxScanDecoders = 64;
constexpr int kMaxScanPackets = 200000;
constexpr int64_t kScanDeadlineNs = 4 * KOVA_NS_PER_SECOND;
constexpr int64_t kScanDefaultTicks = KOVA_TICKS;        // cue without a length, scan
constexpr int64_t kIngestDefaultTicks = 3 * KOVA_TICKS;  // cue without a length, ingest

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

// Decodes one packet; true when a subtitle came out. Text that is not UTF-8
// is decoded from its fallback code page (the cue's payload stays as read).
bool decode(AVCodecContext *dec, const AVCodecParameters *par, AVPacket *pkt, subtitle *out)
{
    int got = 0;
    kova::packet_ptr recoded = kova::make_packet();
    const bool use = recoded && kova_sub_recode(par, pkt, recoded.get());
    const int r = avcodec_decode_subtitle2(dec, &out->sub, &got, use ? recoded.get() : pkt);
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
    bool forced = false;
    for (unsigned i = 0; sub->rects && i < sub->num_rects; i++)
        if (sub->rects[i] && (sub->rects[i]->flags & AV_SUBTITLE_FLAG_FORCED)) forced = true;
    if (image) {
        // No picture: an event that clears the screen, an empty text cue.
        if (kova_bitmap_cue(e, s, dec, sub, kept, &cue) < 0) return false;
        if (cue.kind == KOVA_CUE_IMAGE) cue.forced = forced ? 1 : 0;
        *out = cue;
        return true;
    }
    const AVSubtitleRect *rect = sub->num_rects >= 1 && sub->rects ? sub->rects[0] : nullptr;
    cue.kind = KOVA_CUE_TEXT;
    cue.forced = forced ? 1 : 0;
    if (pkt->data && pkt->size > 0) cue.text = copy_bytes(pkt->data, static_cast<size_t>(pkt->size));
    else if (copy_empty) cue.text = copy_bytes(nullptr, 0);
    if (rect) cue.ass = copy_text(rect->ass ? rect->ass : rect->text);
    *out = cue;
    return true;
}

// Position in the stream's start order where a cue starting at `start`
// goes: after every stored cue that starts no later (equal starts keep their
// stored order).
int32_t order_upper(const kova_stream *s, int64_t start)
{
    int32_t lo = 0, hi = s->nb_cues;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (s->cues[s->cue_order[mid]].start_ticks <= start) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The first position in start order of a cue starting at `start` or later.
int32_t order_lower(const kova_stream *s, int64_t start)
{
    int32_t lo = 0, hi = s->nb_cues;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (s->cues[s->cue_order[mid]].start_ticks < start) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

bool same_text(const char *a, const char *b)
{
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

// An event line without its ReadOrder field: decoders of plain-text formats
// number their events as they decode them, so a packet met again gets a new
// number.
const char *without_read_order(const char *ass)
{
    const char *comma = ass ? strchr(ass, ',') : nullptr;
    return comma ? comma + 1 : ass;
}

// A stored cue that the new one repeats (the same packet met again after a
// seek), looked up in the whole stream. Text cues match in start, end,
// payload and event line: two events of a script may share their times. A
// cue of an image stream matches a stored one with the same start and an end
// no later than its own (the stored end may have been cut at the next cue).
bool duplicate(const kova_stream *s, const kova_cue &cue, bool image)
{
    if (!s->cue_order) return false;
    for (int32_t k = order_lower(s, cue.start_ticks); k < s->nb_cues; k++) {
        const kova_cue &c = s->cues[s->cue_order[k]];
        if (c.start_ticks != cue.start_ticks) break;
        if (image) {
            if (c.end_ticks == cue.end_ticks || c.end_ticks < cue.end_ticks) return true;
            continue;
        }
        if (c.end_ticks == cue.end_ticks && c.kind == cue.kind && same_text(c.text, cue.text) &&
            same_text(without_read_order(c.ass), without_read_order(cue.ass)))
            return true;
    }
    return false;
}

// A cue that occupies its time and shows something (not an empty cue).
bool shows(const kova_cue &c)
{
    return c.kind == KOVA_CUE_IMAGE || c.text || c.ass;
}

size_t text_bytes(const char *t)
{
    return t ? strlen(t) + 1 : 0;
}

// The memory a cue holds, its entry in both arrays included.
int64_t cue_size(const kova_cue &c)
{
    size_t n = sizeof(kova_cue) + sizeof(int32_t) + text_bytes(c.text) + text_bytes(c.ass);
    if (c.pixels) n += static_cast<size_t>(c.w) * static_cast<size_t>(c.h);
    if (c.palette) n += static_cast<size_t>(c.nb_colors) * sizeof(uint32_t);
    return static_cast<int64_t>(n);
}

// Whether a limit of the stream refuses the cue.
bool over_limit(const kova_stream *s, const kova_cue &c, int64_t bytes)
{
    if (shows(c) && s->nb_subtitles >= KOVA_MAX_CUES) return true;
    if (s->nb_cues >= 2 * KOVA_MAX_CUES) return true;
    if (text_bytes(c.text) > static_cast<size_t>(KOVA_MAX_CUE_TEXT) + 1) return true;
    if (text_bytes(c.ass) > static_cast<size_t>(KOVA_MAX_CUE_TEXT) + 1) return true;
    return s->cue_bytes + bytes > KOVA_MAX_STREAM_CUE_BYTES;
}

// Room for one more entry in the cue array and the start order, both grown
// from 64 by doubling (each holds at least cues_cap entries). False when
// memory runs out.
bool make_room(kova_stream *s)
{
    if (s->nb_cues < s->cues_cap) return true;
    const int32_t cap = s->cues_cap ? s->cues_cap * 2 : kFirstCapacity;
    auto *grown = static_cast<kova_cue *>(realloc(s->cues, static_cast<size_t>(cap) * sizeof(kova_cue)));
    if (!grown) return false;
    s->cues = grown;
    auto *order = static_cast<int32_t *>(realloc(s->cue_order, static_cast<size_t>(cap) * sizeof(int32_t)));
    if (!order) return false;
    s->cue_order = order;
    s->cues_cap = cap;
    return true;
}

struct scan_decoder {
    kova_stream *stream;
    kova::codec_ctx_ptr dec;
    bool image;
    int32_t read_index;  // index of the stream in the demuxer read; -1 not (yet) found there
};

// Opens a subtitle decoder for the stream with its packet time base; null
// when the codec has no decoder or it does not open.
AVCodecContext *open_decoder(const kova_engine *e, const kova_stream *s)
{
    return kova_bitmap_open_decoder(e, s);
}

// What one pass of the scan reads from: the playback demuxer itself, or a
// second one opened on the same file.
struct scan_source {
    AVFormatContext *fmt;
    bool beside;             // a second demuxer: streams are found by index and id
    unsigned mapped = 0;     // streams of fmt looked at so far
};

// Finds the scanned streams among the demuxer's streams (a transport
// stream adds streams while it is read) and discards every other one, so
// that the packet cap counts subtitle packets only.
void map_streams(scan_source *src, scan_decoder *decs, int count)
{
    AVFormatContext *fmt = src->fmt;
    for (unsigned i = src->mapped; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        bool scanned = false;
        for (int d = 0; d < count; d++) {
            const AVStream *want = decs[d].stream->st;
            const bool same = src->beside ? want->index == st->index && want->id == st->id &&
                                                want->codecpar->codec_id == st->codecpar->codec_id
                                          : want == st;
            if (same && decs[d].read_index < 0) decs[d].read_index = static_cast<int32_t>(i);
            scanned = scanned || decs[d].read_index == static_cast<int32_t>(i);
        }
        if (!scanned) fmt->streams[i]->discard = AVDISCARD_ALL;
    }
    src->mapped = fmt->nb_streams;
}

// Reads from the demuxer's position on and stores the cues of the streams
// that have a decoder. dedupe: a cue already stored (read before, by a pass
// that was cut off) is not stored again. The result of the last read.
int read_cues(kova_engine *e, scan_source *src, AVPacket *pkt, scan_decoder *decs, int count, bool dedupe)
{
    int r = 0;
    map_streams(src, decs, count);
    for (int n = 0; n < kMaxScanPackets && (r = av_read_frame(src->fmt, pkt)) >= 0; n++) {
        if (src->fmt->nb_streams > src->mapped) map_streams(src, decs, count);
        scan_decoder *d = nullptr;
        for (int i = 0; i < count && !d; i++)
            if (decs[i].read_index == pkt->stream_index) d = &decs[i];
        if (d) {
            kova_stream *s = d->stream;
            if (src->beside) av_packet_rescale_ts(pkt, src->fmt->streams[pkt->stream_index]->time_base, s->st->time_base);
            const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            if (ts != AV_NOPTS_VALUE) e->subs.scan_resume_us = av_rescale_q(ts, s->st->time_base, AV_TIME_BASE_Q);
            // Pictures are kept as their packets; one that declares a size
            // past the limit is not decoded at all.
            const int32_t kept = d->image ? kova_bitmap_keep(e, s, pkt) : -1;
            subtitle sub;
            int64_t start, end;
            kova_cue cue{};
            if (kept != -2 && decode(d->dec.get(), s->st->codecpar, pkt, &sub) &&
                cue_times(e, s, pkt, &sub.sub, kScanDefaultTicks, &start, &end) &&
                build_cue(e, s, d->dec.get(), pkt, &sub.sub, d->image, kept, true, &cue)) {
                cue.start_ticks = start;
                cue.end_ticks = end;
                kova_bitmap_clamp_end(e, s, &cue);
                if (dedupe && duplicate(s, cue, d->image)) kova_cue_free(&cue);
                else kova_cue_append(s, &cue);
            }
        }
        av_packet_unref(pkt);
    }
    return r;
}

// The scan of a path source: a second demuxer opened on the same file reads
// it, so that playback's position, queues and decoders stay as they are.
// False when the source is no plain file or the file does not open again.
bool scan_beside(kova_engine *e, AVPacket *pkt, scan_decoder *decs, int count)
{
    const char *url = e->fmt->url;
    if (e->avio || !url || !*url) return false;
    const char *protocol = avio_find_protocol_name(url);
    if (!protocol || strcmp(protocol, "file") != 0) return false;
    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt) return false;
    // Nested opens (a playlist's segments) go through the same guard and
    // under the same rules as playback's.
    fmt->interrupt_callback = e->fmt->interrupt_callback;
    if (kova_net_guard_install(fmt, &e->net_guard) < 0) {
        avformat_free_context(fmt);
        return false;
    }
    if (avformat_open_input(&fmt, url, e->fmt->iformat, nullptr) < 0) return false;
    scan_source src{fmt, true};
    read_cues(e, &src, pkt, decs, count, false);
    avformat_close_input(&fmt);
    return true;
}

// The scan through playback's own demuxer (host-I/O sources), under the
// read deadline: from the start, or, resuming a pass the deadline cut off,
// from the last packet that pass read. Leaves the demuxer where the scan
// stopped, the host-I/O error state cleared.
void scan_in_place(kova_engine *e, AVPacket *pkt, scan_decoder *decs, int count, bool resuming)
{
    AVFormatContext *fmt = e->fmt;
    const unsigned nb = fmt->nb_streams;
    std::unique_ptr<AVDiscard[]> saved(new (std::nothrow) AVDiscard[nb ? nb : 1]);
    if (saved)
        for (unsigned i = 0; i < nb; i++) saved[i] = fmt->streams[i]->discard;

    e->read_deadline_ns = kova_add_sat(kova_now_ns(), kScanDeadlineNs);
    e->eof_latched = 0;
    kova_io_clear_error(e);
    // Back to the last subtitle packet read (the default stream's key frame
    // before it): what is read again is found among the stored cues.
    const bool resumed =
        resuming && kova_av_seek_frame(fmt, -1, e->subs.scan_resume_us, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!resumed) kova_rewind_source(fmt, e->start_time_us, -1, kova_rewind_to::first_packet, kova_av_seek_frame);
    e->demux_eof = 0;
    e->unmatched_packets = 0;

    scan_source src{fmt, false};
    const int r = read_cues(e, &src, pkt, decs, count, resuming);
    // A read the deadline cut off: a later query goes on from here.
    e->subs.scan_cut = r == AVERROR_EXIT && e->read_deadline_ns && kova_now_ns() > e->read_deadline_ns ? 1 : 0;
    e->read_deadline_ns = 0;
    // The cut-off read leaves its error in FFmpeg's I/O context, where the
    // demuxer would later answer it for the end of the source.
    kova_io_clear_error(e);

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
    if (!s || !cue || !s->cue_order) return;
    // Stored cues do not overlap once cut: only the ones just before the new
    // start in time can still be showing then, and only the first one after
    // it can end the new cue.
    const int32_t at = order_upper(s, cue->start_ticks);
    for (int32_t k = order_lower(s, cue->start_ticks) - 1; k >= 0; k--) {
        kova_cue &c = s->cues[s->cue_order[k]];
        if (c.end_ticks <= cue->start_ticks) break;
        c.end_ticks = cue->start_ticks;
    }
    if (at < s->nb_cues) {
        const kova_cue &next = s->cues[s->cue_order[at]];
        if (next.start_ticks < cue->end_ticks) cue->end_ticks = next.start_ticks;
    }
}

int kova_cue_append(kova_stream *s, kova_cue *cue)
{
    if (!s || !cue) return 0;
    const int64_t bytes = cue_size(*cue);
    if (over_limit(s, *cue, bytes) || !make_room(s)) {
        kova_cue_free(cue);
        s->cues_dropped++;
        return 0;
    }
    if (image_stream(s)) kova_cues_cut(s, cue);
    const int32_t at = order_upper(s, cue->start_ticks);
    memmove(s->cue_order + at + 1, s->cue_order + at, static_cast<size_t>(s->nb_cues - at) * sizeof(int32_t));
    s->cue_order[at] = s->nb_cues;
    if (shows(*cue)) s->nb_subtitles++;
    s->cue_bytes += bytes;
    s->cues[s->nb_cues++] = *cue;
    *cue = kova_cue{};
    return 1;
}

int kova_subs_report_dropped(kova_engine *e, const kova_stream *s)
{
    return kova_set_err(e, KOVA_E_NOMEM,
                        "subtitle stream %d: %d cues dropped at the store's limits (%d subtitles, %lld MiB, %d "
                        "bytes of text per cue)",
                        s->index, s->cues_dropped, KOVA_MAX_CUES,
                        static_cast<long long>(KOVA_MAX_STREAM_CUE_BYTES >> 20), KOVA_MAX_CUE_TEXT);
}

void kova_cues_release(kova_stream *s)
{
    if (!s) return;
    for (int32_t i = 0; i < s->nb_cues; i++) kova_cue_free(&s->cues[i]);
    free(s->cues);
    free(s->cue_order);
    s->cues = nullptr;
    s->cue_order = nullptr;
    s->nb_cues = s->cues_cap = s->nb_subtitles = s->cues_dropped = 0;
    s->cue_bytes = 0;
}

namespace {

// One pass of the scan over every embedded subtitle stream.
int scan(kova_engine *e, bool resuming)
{
    scan_decoder decs[kMaxScanDecoders];
    int count = 0;
    for (int i = 0; i < e->nb_streams && count < kMaxScanDecoders; i++) {
        kova_stream *t = &e->streams[i];
        if (t->kind != KOVA_KIND_SUBTITLE || t->external || !t->st) continue;
        AVCodecContext *dec = open_decoder(e, t);
        if (!dec) continue;
        decs[count].stream = t;
        decs[count].dec.reset(dec);
        decs[count].image = kova_image_subtitle_codec(t->st->codecpar->codec_id);
        decs[count].read_index = -1;
        count++;
    }
    e->subs.scan_cut = 0;
    if (count == 0) return 0;

    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return KOVA_E_NOMEM;

    int32_t dropped[kMaxScanDecoders];
    for (int i = 0; i < count; i++) dropped[i] = decs[i].stream->cues_dropped;
    if (resuming || !scan_beside(e, pkt.get(), decs, count)) {
        const bool playing = kova_playback_started(e);
        const int64_t clock = playing ? kova_clock_now(e) : 0;
        scan_in_place(e, pkt.get(), decs, count, resuming);
        restore_position(e, playing, clock);
    }
    for (int i = 0; i < count; i++) {
        kova_stream *t = decs[i].stream;
        if (t->cues_dropped > dropped[i]) kova_subs_report_dropped(e, t);
        // The slots rebuild their scripts with the new cues.
        if (resuming) kova_subs_track_stale(e, t->index);
    }
    return 0;
}

} // namespace

int kova_subs_load(kova_engine *e, kova_stream *s)
{
    if (!e || !s || s->kind != KOVA_KIND_SUBTITLE) return KOVA_E_ARG;
    if (e->subs.scanned) return 0;
    e->subs.scanned = 1;
    e->subs.last_cue[0] = e->subs.last_cue[1] = -1;
    if (!e->fmt) return 0;
    return scan(e, false);
}

int kova_subs_query(kova_engine *e)
{
    if (!e || e->remote) return 0;
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        if (s->kind != KOVA_KIND_SUBTITLE || s->external) continue;
        if (!e->subs.scanned) return kova_subs_load(e, s);
        if (e->subs.scan_cut && e->fmt) return scan(e, true);
        return 0;
    }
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
    if (!s->dec) {
        if (!avcodec_find_decoder(s->st->codecpar->codec_id)) return 0;
        s->dec = open_decoder(e, s);
        if (!s->dec) return 0;
    }

    const bool image = kova_image_subtitle_codec(s->st->codecpar->codec_id);
    const int32_t kept = image ? kova_bitmap_keep(e, s, pkt) : -1;
    if (kept == -2) {
        if (s->cues_dropped == 1) kova_subs_report_dropped(e, s);
        return 0;
    }
    subtitle sub;
    if (!decode(s->dec, s->st->codecpar, pkt, &sub)) return 0;
    int64_t default_ticks = kIngestDefaultTicks;
    if (pkt->duration > 0) {
        const int64_t d = kova_ts(s->st->time_base, pkt->duration);
        if (d > 0) default_ticks = d;
    }
    int64_t start, end;
    if (!cue_times(e, s, pkt, &sub.sub, default_ticks, &start, &end)) return 0;
    kova_cue cue{};
    if (!build_cue(e, s, s->dec, pkt, &sub.sub, image, kept, false, &cue)) return 0;
    cue.start_ticks = start;
    cue.end_ticks = end;
    kova_bitmap_clamp_end(e, s, &cue);
    if (duplicate(s, cue, image)) {
        kova_cue_free(&cue);
        return 0;
    }
    if (kova_cue_append(s, &cue)) kova_subs_track_stale(e, s->index);
    else if (s->cues_dropped == 1) kova_subs_report_dropped(e, s);
    return 0;
}

void kova_subs_offer_packet(kova_engine *e, AVPacket *pkt)
{
    // Local sources get their cues from the one-time scan instead.
    if (!e || !pkt || !e->fmt || !e->remote || e->subs.scanned) return;
    const int32_t index = pkt->stream_index;
    if (index != e->sel_sub_primary && index != e->sel_sub_secondary) return;
    if (index < 0 || index >= e->nb_streams || static_cast<unsigned>(index) >= e->fmt->nb_streams) return;
    kova_stream *s = &e->streams[index];
    if (!s->external && s->st == e->fmt->streams[index]) kova_subs_ingest_packet(e, s, pkt);
}

void kova_subs_release(kova_engine *e)
{
    if (!e) return;
    for (kova_stream &s : e->streams) kova_cues_release(&s);
    // External sources after the cues (their stream records point into
    // them), then libass and the overlay kept for the slots.
    kova_more_close(e);
    kova_bitmaps_release(e);
    kova_ass_close(e);
    kova_slot_views_release(e);
}
