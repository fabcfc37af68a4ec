// Passthrough: the decision once per stream, FFmpeg's "spdif" muxer writing
// into a buffer of the stream record, and the delivery of whole transport
// frames to the host. Whatever goes wrong leaves the stream on PCM.
#include "passthrough/passthrough.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/backend.h"
#include "core/av.h"
#include "core/av_ptr.h"
#include "engine/engine.h"
#include "pipeline/pipeline.h"

int (*kova_pt_write_header)(AVFormatContext *mux, AVDictionary **options) = avformat_write_header;
int (*kova_pt_write_frame)(AVFormatContext *mux, AVPacket *pkt) = av_write_frame;

namespace {

struct codec_entry {
    AVCodecID id;
    const char *name;
};
constexpr codec_entry kCodecs[] = {
    {AV_CODEC_ID_AC3, "ac3"},
    {AV_CODEC_ID_DTS, "dts"},
    {AV_CODEC_ID_EAC3, "eac3"},
    {AV_CODEC_ID_TRUEHD, "truehd"},
};

// Frees the muxer, its I/O context and the pending bytes; the decision and
// the counters stay.
void free_mux(kova_pt *pt)
{
    if (pt->mux) {
        pt->mux->pb = nullptr;
        avformat_free_context(pt->mux);
        pt->mux = nullptr;
    }
    if (pt->io) {
        av_freep(&pt->io->buffer);
        avio_context_free(&pt->io);
    }
    free(pt->buf);
    pt->buf = nullptr;
    pt->len = 0;
    pt->cap = 0;
}

// The stream continues as PCM: bitstream state gone, the host told.
void to_pcm(kova_engine *e, kova_stream *s, const char *reason)
{
    free_mux(&s->pt);
    s->pt.mode = KOVA_PT_PCM;
    s->pt.codec[0] = '\0';
    s->pt.reason = reason;
    kova_backend_audio_configure(e, s);
}

// The muxer's write callback: appends to the stream's burst buffer. A
// buffer that cannot grow fails the write (AVERROR(ENOMEM), -12) with nothing
// appended.
int pt_write(void *opaque, kova::compat::io_write_buf bytes, int length)
{
    if (length <= 0) return 0;
    kova_pt *pt = &static_cast<kova_stream *>(opaque)->pt;
    const int64_t need = static_cast<int64_t>(pt->len) + length;
    if (need > pt->cap) {
        int64_t cap = pt->cap > 0 ? pt->cap : KOVA_PT_FIRST_CAP;
        while (cap < need) cap *= 2;
        if (cap > INT32_MAX) return AVERROR(ENOMEM);
        void *p = realloc(pt->buf, static_cast<size_t>(cap));
        if (!p) return AVERROR(ENOMEM);
        pt->buf = static_cast<uint8_t *>(p);
        pt->cap = static_cast<int32_t>(cap);
    }
    memcpy(pt->buf + pt->len, bytes, static_cast<size_t>(length));
    pt->len += length;
    return length;
}

// Bitstream output cannot follow a rate: "audio_tempo" stretches PCM only.
bool stretching(const kova_engine *e)
{
    return e->cfg.audio_tempo && e->rate != 1.0;
}

int pt_open_mux(kova_engine *e, kova_stream *s)
{
    kova_pt *pt = &s->pt;
    const AVOutputFormat *format = av_guess_format("spdif", nullptr, nullptr);
    if (!format) return kova_set_err(e, KOVA_E_UNSUPPORTED, "spdif muxer not in this FFmpeg");
    AVFormatContext *mux = nullptr;
    if (avformat_alloc_output_context2(&mux, format, nullptr, nullptr) < 0 || !mux)
        return kova_set_err(e, KOVA_E_NOMEM, "spdif: alloc output context");
    AVStream *out = avformat_new_stream(mux, nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, s->st->codecpar) < 0) {
        avformat_free_context(mux);
        return kova_set_err(e, KOVA_E_NOMEM, "spdif: new stream");
    }
    out->time_base = s->st->time_base;

    auto *io_buf = static_cast<unsigned char *>(av_malloc(KOVA_PT_IO_SIZE));
    AVIOContext *io = io_buf ? avio_alloc_context(io_buf, KOVA_PT_IO_SIZE, 1, s, nullptr, pt_write, nullptr) : nullptr;
    if (!io) {
        av_free(io_buf);
        avformat_free_context(mux);
        return KOVA_E_NOMEM;
    }
    pt->io = io;
    mux->pb = io;
    mux->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    pt->mux = mux;

    const int r = kova_pt_write_header(mux, nullptr);
    if (r < 0) {
        free_mux(pt);
        return kova_set_err_av(e, KOVA_E_UNSUPPORTED, r, "spdif: write_header");
    }
    // Whatever the header produced is not part of any burst.
    avio_flush(io);
    pt->len = 0;
    pt->pts = -1;
    pt->anchor_pts = -1;
    pt->anchor_frames = 0;
    pt->sent_frames = 0;
    pt->packets = 0;
    pt->last_start = pt->last_end = -1;
    return 0;
}

// The rate of the first DTS core frame queued for the stream, 0 when none
// is queued or it is not a 16-bit big-endian core frame.
int32_t queued_core_rate(const kova_stream *s)
{
    const AVPacket *p = kova_q_peek(&s->queue);
    return p ? kova_pt_dts_core_rate(p->data, p->size) : 0;
}

// Hands the whole transport frames collected so far to the host.
void deliver(kova_engine *e, kova_stream *s)
{
    kova_pt *pt = &s->pt;
    const int32_t frame_bytes = pt->channels * 2;
    if (pt->len <= 0 || frame_bytes <= 0) return;
    const int32_t n = pt->len / frame_bytes;
    if (n > 0) {
        const int32_t bytes = n * frame_bytes;
        // Time counted from what was sent: the first delivery with a time
        // anchors the ones after it, so that muxers that hold data back
        // (TrueHD's MAT frames) or packets without times do not shift it.
        if (pt->anchor_pts < 0 && pt->pts >= 0) {
            pt->anchor_pts = pt->pts;
            pt->anchor_frames = pt->sent_frames;
        }
        const bool timed = pt->anchor_pts >= 0;
        const int64_t at = timed ? kova_add_sat(pt->anchor_pts, kova_rate_ticks(pt->sent_frames - pt->anchor_frames,
                                                                                 pt->rate))
                                 : -1;
        if (auto write = KOVA_SLOT(e, audio_write)) {
            const uint8_t *const planes[1] = {pt->buf};
            write(e->backend->ctx, planes, &bytes, n, at);
            if (timed && pt->rate > 0)
                e->audio_written_until =
                    kova_add_sat(pt->anchor_pts, kova_rate_ticks(pt->sent_frames + n - pt->anchor_frames, pt->rate));
            pt->bursts++;
            pt->bytes += bytes;
        }
        pt->sent_frames += n;
        pt->len -= bytes;
        if (pt->len > 0) memmove(pt->buf, pt->buf + bytes, static_cast<size_t>(pt->len));
        // The part of a frame left over follows what was just sent; the
        // anchor carries its time.
        pt->pts = -1;
    }
}

} // namespace

const char *kova_pt_codec_name(int codec_id)
{
    for (const codec_entry &c : kCodecs)
        if (c.id == codec_id) return c.name;
    return nullptr;
}

int kova_pt_wanted(const kova_cfg *cfg, const char *codec)
{
    if (!cfg || !codec || !*codec || !cfg->passthrough[0]) return 0;
    char list[64];
    snprintf(list, sizeof list, "%s", cfg->passthrough);
    char *save = nullptr;
    for (char *t = strtok_r(list, ", ", &save); t; t = strtok_r(nullptr, ", ", &save))
        if (strcmp(t, codec) == 0 || strcmp(t, "all") == 0) return 1;
    return 0;
}

int32_t kova_pt_dts_core_rate(const uint8_t *d, int size)
{
    // Sync word, then frame type 1, deficit 5, CRC 1, blocks 7, frame size
    // 14, channel arrangement 6 and the 4-bit rate code at bit 66.
    static constexpr int32_t rates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050,
                                          44100, 0, 0, 12000, 24000, 48000, 96000, 192000};
    if (!d || size < 9 || d[0] != 0x7F || d[1] != 0xFE || d[2] != 0x80 || d[3] != 0x01) return 0;
    return rates[(d[8] >> 2) & 0x0F];
}

kova_pt_transport_format kova_pt_transport_for(const char *codec, int32_t stream_rate, int32_t core_rate)
{
    const int32_t r = stream_rate >= 1 ? stream_rate : 48000;
    if (!codec) return {0, 0};
    if (strcmp(codec, "ac3") == 0) return {r, 2};
    if (strcmp(codec, "eac3") == 0) return {r <= INT32_MAX / 4 ? r * 4 : INT32_MAX, 2};
    if (strcmp(codec, "dts") == 0) {
        // Without the muxer's DTS-HD rate only the core is sent, at the
        // core's own rate.
        if (core_rate > 0) return {core_rate, 2};
        int32_t c = r;
        while (c > 48000) c /= 2;
        return {c, 2};
    }
    if (strcmp(codec, "truehd") == 0) return {r % 44100 == 0 ? 176400 : 192000, 8};
    return {0, 0};
}

int kova_pt_decide(kova_engine *e, kova_stream *s)
{
    if (!s) return KOVA_PT_PCM;
    kova_pt *pt = &s->pt;
    if (pt->mode != KOVA_PT_UNDECIDED) return pt->mode;
    pt->mode = KOVA_PT_PCM;
    pt->reason = KOVA_PT_WHY_NOT_CONFIGURED;
    if (!e || !e->cfg.passthrough[0]) return KOVA_PT_PCM;

    const AVCodecParameters *par = s->st ? s->st->codecpar : nullptr;
    const char *name = par ? kova_pt_codec_name(par->codec_id) : nullptr;
    pt->reason = KOVA_PT_WHY_NOT_LISTED;
    if (!name || !kova_pt_wanted(&e->cfg, name)) return KOVA_PT_PCM;

    pt->reason = KOVA_PT_WHY_NO_BACKEND;
    if (!kova_backend_of(e)) return KOVA_PT_PCM;
    auto configure_ex = kova_backend_configure_ex_slot(e);
    // A version 2 table may leave the slot null: that is its own reason.
    pt->reason = kova_backend_of(e)->abi >= 2 ? KOVA_PT_WHY_NO_CONFIGURE_EX : KOVA_PT_WHY_V1;
    if (!configure_ex) return KOVA_PT_PCM;
    // The host is not offered what it would have to give up at once.
    if (stretching(e)) {
        pt->reason = KOVA_PT_WHY_RATE;
        pt->stretched = 1;
        return KOVA_PT_PCM;
    }

    const kova_pt_transport_format t =
        kova_pt_transport_for(name, par->sample_rate, par->codec_id == AV_CODEC_ID_DTS ? queued_core_rate(s) : 0);
    char layout[128] = {};
    av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
    const int declined = [&] {
        const kova_callback_scope busy(e);
        return configure_ex(e->backend->ctx, t.rate, t.channels, 1, layout, name, par->extradata, par->extradata_size);
    }();
    if (declined != 0) {
        pt->reason = KOVA_PT_WHY_DECLINED;
        return KOVA_PT_PCM;
    }
    pt->rate = t.rate;
    pt->channels = t.channels;
    if (pt_open_mux(e, s) < 0) {
        // The host accepted bitstream output and hears otherwise now; the
        // muxer's error stays as the last error.
        to_pcm(e, s, KOVA_PT_WHY_MUXER);
        return KOVA_PT_PCM;
    }
    snprintf(pt->codec, sizeof pt->codec, "%s", name);
    pt->mode = KOVA_PT_BITSTREAM;
    pt->reason = nullptr;
    return KOVA_PT_BITSTREAM;
}

int kova_pt_follow_rate(kova_engine *e, kova_stream *s)
{
    if (!e || !s) return 0;
    kova_pt *pt = &s->pt;
    if (pt->mode == KOVA_PT_BITSTREAM && stretching(e)) {
        to_pcm(e, s, KOVA_PT_WHY_RATE);
        pt->stretched = 1;
        return 0;
    }
    if (pt->mode != KOVA_PT_PCM || !pt->stretched || stretching(e)) return 0;
    // Back at 1: the stretch's tail is written before the first burst, and
    // the decoder starts afresh when the stream is stretched again.
    const int r = kova_tempo_drain(e, s);
    if (s->dec) avcodec_flush_buffers(s->dec);
    pt->stretched = 0;
    pt->mode = KOVA_PT_UNDECIDED;
    pt->reason = nullptr;
    kova_pt_decide(e, s);
    return r < 0 ? r : 0;
}

int kova_pt_pump(kova_engine *e, kova_stream *s)
{
    if (!e || !s) return 1;
    kova_pt *pt = &s->pt;
    if (!pt->mux || !pt->io) {
        // Bitstream mode without a muxer is not a state this code makes;
        // PCM is the safe way on.
        to_pcm(e, s, KOVA_PT_WHY_MUXER);
        return 0;
    }
    kova::packet_ptr pkt(kova_q_pop(&s->queue));
    if (!pkt) return e->demux_eof ? 2 : 1;
    if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t t = kova_pts(e, s->st->time_base, pkt->pts);
        const int64_t d = pkt->duration > 0 ? kova_ts(s->st->time_base, pkt->duration) : 0;
        // A packet that does not follow on from the last one (a gap in the
        // source, or a jump back) is timed by itself, as the PCM path times
        // each frame: counting on from the first delivery would put every
        // later burst off by the gap. Packets that share a time (TrueHD
        // from Matroska) and packets of unknown length follow on.
        if (pt->anchor_pts >= 0 && pt->last_start >= 0 &&
            ((pt->last_end > pt->last_start && t > pt->last_end + std::max<int64_t>(d / 2, KOVA_TICKS / 1000)) ||
             t < pt->last_start)) {
            pt->anchor_pts = -1;
            pt->pts = t;
        }
        if (pt->pts < 0) pt->pts = t;
        pt->last_start = t;
        pt->last_end = kova_add_sat(t, d);
    }

    // The muxer keeps no times, but libavformat checks that they rise;
    // TrueHD packets from Matroska share theirs. A running count rises.
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = pt->packets++;
    const int r = kova_pt_write_frame(pt->mux, pkt.get());
    pkt.reset();
    if (r < 0) {
        char text[128] = {};
        av_strerror(r, text, sizeof text);
        kova_set_err(e, KOVA_E_CODEC, "spdif: write_frame %s \u2014 falling back to PCM", text);
        kova_fallback_record(e, s->index, KOVA_FALLBACK_DECODE);
        to_pcm(e, s, KOVA_PT_WHY_WRITE);
        return 0;
    }
    // Moves the muxer's output into the burst buffer through pt_write.
    avio_flush(pt->io);
    deliver(e, s);
    return 0;
}

void kova_pt_reset(kova_engine *e, kova_stream *s)
{
    if (!s || s->pt.mode != KOVA_PT_BITSTREAM) return;
    free_mux(&s->pt);
    if (pt_open_mux(e, s) < 0) to_pcm(e, s, KOVA_PT_WHY_MUXER);
}

void kova_pt_selected(kova_stream *s)
{
    if (!s || (s->pt.mode != KOVA_PT_BITSTREAM && !s->pt.stretched)) return;
    s->pt.stretched = 0;
    s->pt.reason = nullptr;
    free_mux(&s->pt);
    s->pt.mode = KOVA_PT_UNDECIDED;
    s->pt.codec[0] = '\0';
}

void kova_pt_release(kova_stream *s)
{
    if (!s) return;
    free_mux(&s->pt);
    s->pt.mode = KOVA_PT_UNDECIDED;
    s->pt.codec[0] = '\0';
    s->pt.reason = nullptr;
    s->pt.stretched = 0;
}

kova_pt_report kova_pt_transport(const kova_stream *s)
{
    if (!s || s->pt.mode != KOVA_PT_BITSTREAM) return kova_pt_report{"", 0, 0, 0, 0};
    return kova_pt_report{s->pt.codec, s->pt.rate, s->pt.channels, s->pt.bursts, s->pt.bytes};
}
