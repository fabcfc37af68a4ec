// Frame checksums: one video stream decoded in software from the first
// packet of the source to its end, an MD5 of every picture, listed in the
// layout of FFmpeg's framemd5 output (version 2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "backend/backend.h"
#include "core/av_ptr.h"
#include "core/rewind.h"
#include "pipeline/pipeline.h"
#include "tools/feed.h"
#include "tools/tools.h"

int64_t kova_tools_checksum_steps = 200000;

namespace {

// The header of FFmpeg's framemd5 muxer. Its software line names one fixed
// library version whatever FFmpeg is linked: stored reference listings
// carry it.
constexpr const char *kHeader =
    "#format: frame checksums\n#version: 2\n#hash: MD5\n#software: Lavf63.1.102\n#tb 0: %d/%d\n"
    "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n#sar 0: %d/%d\n"
    "#stream#, dts,        pts, duration,     size, hash\n";

struct sws_holder {
    SwsContext *sws = nullptr;
    ~sws_holder() { sws_freeContext(sws); }
};

// Puts the stream on its software decoder. The host decoder, if any, is
// closed without a fallback entry: this is no failure of the host.
int use_software(kova_engine *e, kova_stream *s)
{
    if (s->dec_open && s->dec_software && s->dec) return 0;
    if (s->hw_frame_held) {
        kova_backend_hw_frame_free(e, &s->hw_frame);
        s->hw_frame_held = 0;
    }
    if (s->hw_dec) kova_backend_hw_close(e, s->hw_dec);
    s->hw_dec = nullptr;
    s->dec_open = 0;
    s->dec_software = 1;
    return kova_decoder_open(e, s, 1);
}

// The picture converted to format (or itself when it has that format
// already): a new reference in out, reusing out's buffers while the size and
// format stay. False when the scaler or the allocation fails.
bool convert(sws_holder &scaler, AVFrame *picture, AVPixelFormat format, kova::frame_ptr &out)
{
    if (format == AV_PIX_FMT_NONE || picture->format == format) return true;
    scaler.sws = kova_picture_scaler(scaler.sws, picture, picture->width, picture->height, format);
    if (!scaler.sws) return false;
    if (!out || out->width != picture->width || out->height != picture->height) {
        out = kova::make_frame();
        if (!out) return false;
        out->format = format;
        out->width = picture->width;
        out->height = picture->height;
        if (av_frame_get_buffer(out.get(), 32) < 0) {
            out.reset();
            return false;
        }
    } else if (av_frame_make_writable(out.get()) < 0) {
        return false;
    }
    sws_scale(scaler.sws, picture->data, picture->linesize, 0, picture->height, out->data, out->linesize);
    return true;
}

// MD5 of the picture's bytes packed without padding (what
// av_image_copy_to_buffer with alignment 1 gives, FFmpeg's framemd5 input),
// hashed row by row straight from the planes. Formats with a palette go
// through a packed copy, since the palette follows the pixels there.
bool hash_picture(const AVFrame *p, int n, uint8_t digest[16], std::vector<uint8_t> &packed)
{
    const auto format = static_cast<AVPixelFormat>(p->format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc) return false;
    if (!(desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
        int widths[4] = {0, 0, 0, 0};
        if (av_image_fill_linesizes(widths, format, p->width) < 0) return false;
        AVMD5 *md5 = av_md5_alloc();
        if (!md5) return false;
        av_md5_init(md5);
        int64_t total = 0;
        for (int plane = 0; plane < 4 && widths[plane] > 0; plane++) {
            const bool chroma = plane == 1 || plane == 2;
            const int rows = chroma ? AV_CEIL_RSHIFT(p->height, desc->log2_chroma_h) : p->height;
            const uint8_t *row = p->data[plane];
            for (int y = 0; y < rows; y++, row += p->linesize[plane]) av_md5_update(md5, row, widths[plane]);
            total += static_cast<int64_t>(widths[plane]) * rows;
        }
        av_md5_final(md5, digest);
        av_free(md5);
        if (total == n) return true;
        // A layout this walk does not describe: hash the packed copy instead.
    }
    // The vector allocates with operator new; running out of memory ends
    // the listing like any other packing failure, never with an exception
    // through the C interface.
    if (packed.size() < static_cast<size_t>(n)) {
        try {
            packed.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    if (av_image_copy_to_buffer(packed.data(), n, p->data, p->linesize, format, p->width, p->height, 1) < 0)
        return false;
    av_md5_sum(digest, packed.data(), static_cast<size_t>(n));
    return true;
}

// One listing line for the picture; false when its bytes cannot be hashed.
bool list_picture(kova_buf *text, const AVFrame *p, int64_t t, std::vector<uint8_t> &packed)
{
    const auto format = static_cast<AVPixelFormat>(p->format);
    const int n = av_image_get_buffer_size(format, p->width, p->height, 1);
    if (n < 0) return false;
    uint8_t digest[16];
    if (!hash_picture(p, n, digest, packed)) return false;
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + i * 2, 3, "%02x", digest[i]);
    kova_buf_printf(text, "0, %10lld, %10lld, %8lld, %8d, %s\n", static_cast<long long>(t),
                    static_cast<long long>(t), 1LL, n, hex);
    return true;
}

// The times FFmpeg's command line gives the listed pictures: shifted by the
// source's start time, in the time base of the guessed frame rate, rounded
// to the nearest tick, and made to rise as its variable-rate output does (a
// picture less than 0.6 of a frame after the last one takes the next tick,
// one further back is left out).
struct ffmpeg_clock {
    AVRational tb;       // the encoder's time base
    int64_t offset;      // the source's start time, in the stream's time base
    int64_t next = 0;    // the time the next picture gets unless it lies further on

    // The picture's listed time, or false when FFmpeg would leave it out.
    bool place(int64_t when, int64_t duration, AVRational st_tb, int64_t *t)
    {
        const int64_t pts = when - offset;
        // The extra precision of FFmpeg's conversion.
        const int extra = av_clip(29 - av_log2(static_cast<unsigned>(tb.den)), 0, 16);
        AVRational fine = tb;
        fine.den <<= extra;
        double ipts = static_cast<double>(av_rescale_q(pts, st_tb, fine)) / static_cast<double>(1 << extra);
        ipts += (ipts > 0 ? 1.0 : ipts < 0 ? -1.0 : 0.0) / (1 << 17);
        long frames = duration > 0 ? lrint(static_cast<double>(duration) * av_q2d(st_tb) / av_q2d(tb)) : 0;
        if (frames <= 0) frames = 1;
        const double delta = ipts - static_cast<double>(next) + static_cast<double>(frames);
        if (delta <= -0.6) return false;
        if (delta > 0.6) next = llrint(ipts);
        *t = next++;
        return true;
    }
};

int framemd5(kova_engine *e, int index, const char *pix_fmt, int flags)
{
    if (!e || !e->fmt) return KOVA_E_ARG;
    if (index < 0 || index >= e->nb_streams) return KOVA_E_RANGE;
    kova_stream *s = &e->streams[index];
    if (s->kind != KOVA_KIND_VIDEO || !s->st) return KOVA_E_ARG;
    if (flags & ~KOVA_FRAMEMD5_FFMPEG_TIMES) return KOVA_E_ARG;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    if (pix_fmt && *pix_fmt) {
        format = av_get_pix_fmt(pix_fmt);
        // A format the scaler cannot make (a hardware surface, say) is
        // refused like an unknown one: otherwise the run would list nothing
        // and look like a source without pictures.
        if (format == AV_PIX_FMT_NONE || !sws_isSupportedOutput(format)) return KOVA_E_ARG;
    }

    // Untouched since the open, the demuxer stands at the first packet with
    // what the probe read ahead still buffered: a rewind would throw that
    // away (and a pipe cannot read it again). Otherwise the listing must go
    // back to the start, or it would pass off a part of the pictures as all.
    const bool untouched = kova_source_untouched(e);
    e->tools.source_read = true;
    const int opened = use_software(e, s);
    if (opened < 0) return opened;

    avcodec_flush_buffers(s->dec);
    s->input_drained = 0;
    kova_q_clear(&s->queue);
    av_packet_free(&e->pending_packet);
    if (!untouched) {
        if (!kova_source_seekable(e))
            return kova_set_err(e, KOVA_E_SEEK, "framemd5: cannot rewind the source: it cannot seek back to its "
                                                "start (a pipe, or host I/O without seek) and has been read");
        kova_arm_read_deadline(e);
        const int rewound = kova_rewind_source(e->fmt, e->start_time_us, s->index, kova_rewind_to::first_time);
        if (rewound < 0)
            return kova_set_err_av(e, KOVA_E_SEEK, rewound, "framemd5: cannot rewind the source: av_seek_frame");
    }

    kova_buf *text = &e->tools.checksum_text;
    kova_buf_reset(text);
    const AVStream *st = s->st;
    const bool ffmpeg_times = flags & KOVA_FRAMEMD5_FFMPEG_TIMES;
    const AVRational rate = ffmpeg_times ? av_guess_frame_rate(e->fmt, s->st, nullptr) : st->avg_frame_rate;
    const AVRational tb = rate.num > 0 && rate.den > 0 ? AVRational{rate.den, rate.num} : st->time_base;
    // The container's aspect ratio, else the bitstream's (as FFmpeg reads it).
    AVRational sar = av_guess_sample_aspect_ratio(e->fmt, s->st, nullptr);
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    char header[768];
    snprintf(header, sizeof header, kHeader, tb.num, tb.den, st->codecpar->width, st->codecpar->height, sar.num,
             sar.den);
    kova_buf_puts(text, header);
    // FFmpeg shifts by the source's start time; where the format's times may
    // jump (MPEG-TS, MPEG-PS, FLV) by the start of the streams it reads when
    // that is later (the listed one only, here).
    int64_t start_us = e->fmt->start_time != AV_NOPTS_VALUE ? e->fmt->start_time : 0;
    if ((e->fmt->iformat->flags & AVFMT_TS_DISCONT) && st->start_time != AV_NOPTS_VALUE)
        start_us = std::max(start_us, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
    ffmpeg_clock clock{tb, av_rescale_q(start_us, AV_TIME_BASE_Q, st->time_base)};
    // A picture without a time (raw H.264 or HEVC) follows on from the last.
    int64_t last = -1;

    kova::packet_ptr pkt = kova::make_packet();
    kova::frame_ptr frame = kova::make_frame();
    if (!pkt || !frame) return KOVA_E_NOMEM;

    sws_holder scaler;
    kova::frame_ptr converted;
    std::vector<uint8_t> packed;
    // The stream's own queue, emptied above, passes the packets on. The
    // budget counts the stream's packets and pictures only: the packets of
    // the other streams of a long film would otherwise end it early.
    kova_feed feed{&s->queue, &s->input_drained, kova_tools_checksum_steps, 0, 0, false};
    int64_t listed = 0;
    while (kova_feed_picture(e, s->dec, s->index, pkt.get(), frame.get(), &feed) == 0) {
        const int64_t when = kova::frame_time(frame.get());
        int64_t t = 0;
        bool kept = true;
        if (when == AV_NOPTS_VALUE) {
            t = ffmpeg_times ? clock.next++ : last + 1;
        } else if (ffmpeg_times) {
            kept = clock.place(when, kova::compat::frame_duration(frame.get()), st->time_base, &t);
        } else {
            t = av_rescale_q(when, st->time_base, tb);
        }
        if (kept) last = t;
        const bool ok = !kept || (convert(scaler, frame.get(), format, converted) &&
                                  list_picture(text, format == AV_PIX_FMT_NONE || frame->format == format
                                                         ? frame.get()
                                                         : converted.get(),
                                               t, packed));
        av_frame_unref(frame.get());
        if (!ok) break;
        if (kept) listed++;
        feed.steps_left--;
    }
    // A run that ended early leaves no packet of its own behind for playback.
    kova_q_clear(&s->queue);
    // A read that failed before the end of the source cut the listing
    // short: that is no complete listing.
    if (feed.read_error) return kova_set_err_av(e, KOVA_E_DEMUX, feed.read_error, "framemd5: av_read_frame");
    if (feed.out_of_steps)
        return kova_set_err(e, KOVA_E_RANGE,
                            "framemd5: the budget of %lld steps ran out after %lld pictures: the listing is cut "
                            "short",
                            static_cast<long long>(kova_tools_checksum_steps), static_cast<long long>(listed));
    return listed > 0 ? 0 : 2;
}

} // namespace

KOVA_EXPORT int kova_framemd5(kova_engine *engine, int stream_index, const char *pix_fmt) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_framemd5");
    return framemd5(engine, stream_index, pix_fmt, 0);
}

KOVA_EXPORT int kova_framemd5_ex(kova_engine *engine, int stream_index, const char *pix_fmt, int32_t flags) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_framemd5_ex");
    return framemd5(engine, stream_index, pix_fmt, flags);
}

KOVA_EXPORT const char *kova_framemd5_text(kova_engine *engine) noexcept
{
    return engine ? kova_buf_text(&engine->tools.checksum_text, "") : "";
}
