// Frame grab: one picture of the selected video stream at a time, decoded by
// a private software decoder from the handle's own demultiplexer, as RGBA in
// the caller's buffer or as an image file (PNG, JPEG or PPM, as its name
// asks). Playback is moved back to its clock afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>

#include "core/av_ptr.h"
#include "core/decode.h"
#include "core/rewind.h"
#include "pipeline/pipeline.h"
#include "core/url.h"
#include "tools/feed.h"
#include "tools/outfile.h"
#include "tools/tools.h"

int kova_tools_fail_allocs = 0;
bool kova_tools_without_png = false;
thread_local int kova_tools_grab_threads = 0;

namespace {

AVPacket *grab_packet_alloc()
{
    if (kova_tools_fail_allocs > 0) {
        kova_tools_fail_allocs--;
        return nullptr;
    }
    return av_packet_alloc();
}

AVFrame *grab_frame_alloc()
{
    if (kova_tools_fail_allocs > 0) {
        kova_tools_fail_allocs--;
        return nullptr;
    }
    return av_frame_alloc();
}

// The selected video stream and the picture size a grab of width x height
// gives: 0 and the size, or a negative code (with the message the caller
// owes). The size is formed in 64 bits: in 32 bits 65537 x 4 x 16384 wraps
// to 65536 and a 64 KiB buffer would pass for a picture of 4 GiB.
int grab_size(kova_engine *e, int32_t *width, int32_t *height, kova_stream **video, int64_t *bytes)
{
    *video = kova_selected_stream(e, e->sel_video);
    if (!*video) return kova_set_err(e, KOVA_E_RANGE, "grab: no video stream");
    const AVCodecParameters *par = (*video)->st->codecpar;
    if (*width < 1) *width = par->width;
    if (*height < 1) *height = par->height;
    if (*width < 1 || *height < 1) return KOVA_E_OPEN;
    // Even 64 bits do not hold every product of two 32-bit sizes and 4.
    const int64_t row = static_cast<int64_t>(*width) * 4;
    if (row > INT32_MAX / *height)
        return kova_set_err(e, KOVA_E_RANGE, "grab: %dx%d is too large (more than %d bytes of RGBA)", *width,
                            *height, INT32_MAX);
    *bytes = row * *height;
    return 0;
}

// The decoding part of a grab: decodes the first picture at or after at_ticks
// (landing as an accurate seek does) and scales it into out; its time goes
// to *picture_ticks. n on success, a negative code otherwise.
int grab_decode(kova_engine *e, kova_stream *v, int64_t at_ticks, int32_t width, int32_t height, uint8_t *out,
                int32_t n, int64_t *picture_ticks)
{
    // Whether the demuxer still stands where the open left it, with the
    // packets the probe read ahead: asked before anything here moves it.
    const bool untouched = kova_source_untouched(e);
    e->tools.source_read = true;
    const AVCodec *codec = avcodec_find_decoder(v->st->codecpar->codec_id);
    if (!codec) return kova_set_err(e, KOVA_E_CODEC, "grab: no software decoder");
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec) return KOVA_E_NOMEM;
    if (avcodec_parameters_to_context(dec.get(), v->st->codecpar) < 0)
        return kova_set_err(e, KOVA_E_CODEC, "grab: decoder open failed");
    // As many threads as playback's decoders ("sw_threads"), FFmpeg's own.
    kova_use_sw_threads(dec.get(), &e->cfg);
    dec->pkt_timebase = v->st->time_base;
    kova_limit_pixels(dec.get(), e->cfg.max_pixels);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return kova_set_err(e, KOVA_E_CODEC, "grab: decoder open failed");
    kova_tools_grab_threads = dec->thread_count;

    // Untouched, the source is decoded from its first packet when the time
    // is its start or it cannot seek (a pipe): a rewind would throw away what
    // the probe read, and on a pipe it cannot be read again.
    const bool seekable = kova_source_seekable(e);
    const bool from_start = untouched && (at_ticks <= 0 || !seekable);
    if (!from_start) {
        if (!seekable) return kova_set_err(e, KOVA_E_SEEK, "grab: the source cannot seek back to the picture");
        kova_arm_read_deadline(e);
        // At the start a time seek can land after the first picture; the
        // first packet is what decoding must start from.
        const int sought =
            at_ticks <= 0
                ? kova_rewind_source(e->fmt, e->start_time_us, v->index, kova_rewind_to::first_time)
                : av_seek_frame(e->fmt, -1, kova_add_sat(kova_ticks_to_us(at_ticks), e->start_time_us),
                                AVSEEK_FLAG_BACKWARD);
        if (sought < 0) return kova_set_err(e, KOVA_E_SEEK, "grab: seek failed");
    }

    kova::packet_ptr pkt(grab_packet_alloc());
    kova::frame_ptr frame(grab_frame_alloc());
    if (!pkt || !frame) return KOVA_E_CODEC;
    pkt.reset();

    // The private decoder's packets wait in a queue of their own.
    kova_q queue{};
    kova_q_init(&queue, 1);
    const std::unique_ptr<kova_q, void (*)(kova_q *)> queue_owner(&queue, kova_q_free);
    int32_t end_sent = 0;
    const kova_landing landing{dec.get(), &queue, &end_sent, at_ticks, false, from_start};
    int64_t when = 0;
    const int landed = kova_land_picture(e, v, landing, at_ticks, frame.get(), &when);
    dec.reset();
    if (landed != 0) return KOVA_E_CODEC;
    if (picture_ticks) *picture_ticks = when;

    kova::sws_ptr sws(kova_picture_scaler(nullptr, frame.get(), width, height, AV_PIX_FMT_RGBA));
    if (!sws) return kova_set_err(e, KOVA_E_CODEC, "grab: swscale");
    uint8_t *planes[4] = {out, nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    return n;
}

int grab(kova_engine *e, int64_t at_ticks, int32_t width, int32_t height, uint8_t *out, int32_t out_size,
         int64_t *picture_ticks)
{
    if (!e || !e->fmt) return KOVA_E_ARG;
    kova_stream *v;
    int64_t bytes;
    const int sized = grab_size(e, &width, &height, &v, &bytes);
    if (sized < 0) return sized;
    const auto n = static_cast<int32_t>(bytes);
    if (!out || out_size < n) return n;

    if (at_ticks < 0) at_ticks = kova_clock_now(e);
    const int result = grab_decode(e, v, at_ticks, width, height, out, n, picture_ticks);
    // The grab's own message is what its caller reads, not one of the
    // seek back below.
    // (Kept in a fixed buffer: an allocating string could throw through the
    // C interface when memory runs out.)
    char message[KOVA_ERR_MAX + 1];
    snprintf(message, sizeof message, "%s", result < 0 ? kova_last_error(e) : "");
    const int code = kova_last_error_code(e);
    // Everything the pipeline had buffered is gone with the demuxer's
    // position: playback goes on from its clock, as after an accurate seek.
    kova_seek_common(e, kova_clock_now(e), 0, nullptr);
    if (result < 0 && (strcmp(kova_last_error(e), message) != 0 || kova_last_error_code(e) != code))
        kova_set_err(e, code, "%s", message);
    return result;
}

// Writes bytes to path; false when the file cannot be created or the bytes
// do not all reach it (a full disk shows at the close).
bool write_file(const char *path, const void *bytes, size_t n, const char *header = nullptr)
{
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = !header || fputs(header, f) >= 0;
    ok = ok && fwrite(bytes, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// The kinds of image file, numbered as the file variants return them.
constexpr int kPng = 1, kPpm = 2, kJpeg = 3;

// The kind the file's name asks for: ".ppm" a PPM, ".jpg" or ".jpeg" a
// JPEG, any other name a PNG.
int kind_for(const char *path)
{
    const char *dot = strrchr(path, '.');
    if (dot && strchr(dot, '/')) dot = nullptr;
    if (dot && strcasecmp(dot, ".ppm") == 0) return kPpm;
    if (dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0)) return kJpeg;
    return kPng;
}

// Whether every pixel of the RGBA picture is opaque: such a picture is
// written without its alpha channel.
bool opaque(const uint8_t *rgba, size_t pixels)
{
    for (size_t i = 0; i < pixels; i++)
        if (rgba[i * 4 + 3] != 255) return false;
    return true;
}

// One picture through FFmpeg's encoder for kind (PNG: RGB24 when the picture
// is opaque, RGBA otherwise; JPEG: full-range 4:2:0 at quality 1-100). 0
// with the bytes in *out, or a negative FFmpeg code (AVERROR_ENCODER_NOT_FOUND
// without the encoder).
int encode_picture(const uint8_t *rgba, int32_t width, int32_t height, int kind, int quality,
                   kova::packet_ptr *out)
{
    const bool jpeg = kind == kJpeg;
    const AVCodec *codec = (!jpeg && kova_tools_without_png)
                               ? nullptr
                               : avcodec_find_encoder(jpeg ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_PNG);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const AVPixelFormat format = jpeg ? AV_PIX_FMT_YUVJ420P : opaque(rgba, pixels) ? AV_PIX_FMT_RGB24
                                                                                  : AV_PIX_FMT_RGBA;
    kova::codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    kova::frame_ptr frame = kova::make_frame();
    kova::packet_ptr pkt = kova::make_packet();
    if (!enc || !frame || !pkt) return AVERROR(ENOMEM);
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = format;
    enc->time_base = AVRational{1, 25};
    if (jpeg) {
        // Quality 100 is the finest quantiser (1), 1 the coarsest (31).
        const int q = quality < 1 ? 90 : quality > 100 ? 100 : quality;
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * (1 + (100 - q) * 30 / 99);
        enc->color_range = AVCOL_RANGE_JPEG;
    }
    int r = avcodec_open2(enc.get(), codec, nullptr);
    if (r < 0) return r;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->quality = enc->global_quality;
    if ((r = av_frame_get_buffer(frame.get(), 0)) < 0) return r;
    const uint8_t *src[4] = {rgba, nullptr, nullptr, nullptr};
    const int src_stride[4] = {width * 4, 0, 0, 0};
    if (format == AV_PIX_FMT_RGBA) {
        av_image_copy(frame->data, frame->linesize, src, src_stride, format, width, height);
    } else if (format == AV_PIX_FMT_RGB24) {
        for (int32_t y = 0; y < height; y++) {
            const uint8_t *from = rgba + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
            uint8_t *to = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (int32_t x = 0; x < width; x++)
                for (int c = 0; c < 3; c++) to[x * 3 + c] = from[x * 4 + c];
        }
    } else {
        kova::sws_ptr sws(sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, format, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr));
        if (!sws) return AVERROR(EINVAL);
        sws_scale(sws.get(), src, src_stride, 0, height, frame->data, frame->linesize);
    }
    if ((r = avcodec_send_frame(enc.get(), frame.get())) < 0) return r;
    if ((r = avcodec_receive_packet(enc.get(), pkt.get())) < 0) return r;
    *out = std::move(pkt);
    return 0;
}

// Writes the RGBA picture into the file target as kind (kind_for of the
// name the caller asked for; target may be a temporary file beside it).
// The kind (1 PNG, 2 PPM, 3 JPEG), KOVA_E_CODEC when FFmpeg cannot encode it
// (no encoder, or the encoder refuses the picture; nothing is written),
// KOVA_E_DEMUX when the file cannot be written; *why says which, naming the
// file as shown.
int write_picture(const uint8_t *rgba, int32_t width, int32_t height, int kind, const char *target,
                  const char *shown, int quality, char *why, size_t why_size)
{
    if (kind == kPpm) {
        // The RGB of every pixel, row by row; alpha is dropped.
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[pixels * 3]);
        if (!rgb) return KOVA_E_NOMEM;
        for (size_t i = 0; i < pixels; i++)
            for (int c = 0; c < 3; c++) rgb[i * 3 + c] = rgba[i * 4 + c];
        char header[64];
        snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
        if (write_file(target, rgb.get(), pixels * 3, header)) return kPpm;
        snprintf(why, why_size, "cannot write %s", shown);
        return KOVA_E_DEMUX;
    }
    kova::packet_ptr pkt;
    const int r = encode_picture(rgba, width, height, kind, quality, &pkt);
    const char *name = kind == kJpeg ? "JPEG" : "PNG";
    if (r == AVERROR_ENCODER_NOT_FOUND) {
        snprintf(why, why_size, "FFmpeg has no %s encoder", name);
        return KOVA_E_CODEC;
    }
    if (r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, text, sizeof text);
        snprintf(why, why_size, "the %s encoder refused the %dx%d picture: %s", name, width, height, text);
        return KOVA_E_CODEC;
    }
    if (write_file(target, pkt->data, static_cast<size_t>(pkt->size))) return kind;
    snprintf(why, why_size, "cannot write %s", shown);
    return KOVA_E_DEMUX;
}

// Writes the picture into the prepared output out (shown: its name for
// messages) beside it and renames it into place: a failed write leaves no
// half picture and an existing file as it was. The kind, or a negative
// code with *why set.
int write_prepared(kova_outfile *out, const uint8_t *rgba, int32_t width, int32_t height, const char *shown,
                   int quality, char *why, size_t why_size)
{
    if (kova_outfile_create(out) < 0) {
        snprintf(why, why_size, "cannot write %s", shown);
        return KOVA_E_DEMUX;
    }
    const int written = write_picture(rgba, width, height, kind_for(out->path), kova_outfile_target(out), shown,
                                      quality, why, why_size);
    if (written < 0) {
        kova_outfile_discard(out);
        return written;
    }
    if (kova_outfile_commit(out) < 0) {
        snprintf(why, why_size, "cannot write %s", shown);
        return KOVA_E_DEMUX;
    }
    return written;
}

int grab_to_file(kova_engine *e, int64_t at_ticks, int32_t width, int32_t height, const char *path, int quality,
                 int64_t *picture_ticks)
{
    if (!e || !path || !e->fmt) return KOVA_E_ARG;
    // The same rules as combine's output: a plain file, not the source
    // (a source read through the host's callbacks has no name to compare).
    char shown[512];
    kova_url_display(path, shown, sizeof shown);
    const char *source = e->avio ? nullptr : e->fmt->url;
    auto out = std::unique_ptr<kova_outfile>(new (std::nothrow) kova_outfile{});
    if (!out) return KOVA_E_NOMEM;
    const kova_outfile_fault fault = kova_outfile_prepare(out.get(), path, false, &source, 1);
    if (fault != kova_outfile_fault::none)
        return kova_set_err(e, KOVA_E_ARG, "grab: %s: %s", kova_outfile_fault_text(fault), shown);

    int32_t w = width, h = height;
    kova_stream *v;
    int64_t bytes;
    const int sized = grab_size(e, &w, &h, &v, &bytes);
    if (sized < 0) return sized;

    std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    if (!rgba) return KOVA_E_NOMEM;
    const int r = grab(e, at_ticks, width, height, rgba.get(), static_cast<int32_t>(bytes), picture_ticks);
    if (r < 0) return r;

    char why[160] = {};
    const int written = write_prepared(out.get(), rgba.get(), w, h, shown, quality, why, sizeof why);
    if (written < 0 && *why) return kova_set_err(e, written, "grab: %s", why);
    return written;
}

} // namespace

KOVA_EXPORT int kova_grab_frame(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height, void *out,
                                int32_t out_size) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame");
    return grab(engine, at_ticks, width, height, static_cast<uint8_t *>(out), out_size, nullptr);
}

KOVA_EXPORT int kova_grab_frame_at(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height, void *out,
                                   int32_t out_size, int64_t *picture_ticks) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame_at");
    return grab(engine, at_ticks, width, height, static_cast<uint8_t *>(out), out_size, picture_ticks);
}

KOVA_EXPORT int kova_grab_frame_to_file(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height,
                                        const char *path) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame_to_file");
    return grab_to_file(engine, at_ticks, width, height, path, 0, nullptr);
}

KOVA_EXPORT int kova_grab_frame_to_file_at(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height,
                                           const char *path, int32_t quality, int64_t *picture_ticks) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame_to_file_at");
    return grab_to_file(engine, at_ticks, width, height, path, quality, picture_ticks);
}

KOVA_EXPORT int kova_write_picture(const void *rgba, int32_t width, int32_t height, const char *path,
                                   int32_t quality) noexcept
{
    if (!rgba || !path || width < 1 || height < 1 || width > INT32_MAX / 4 / height) return KOVA_E_ARG;
    // The tools' output rules: a plain file (no input to compare with).
    auto out = std::unique_ptr<kova_outfile>(new (std::nothrow) kova_outfile{});
    if (!out) return KOVA_E_NOMEM;
    const char *none = nullptr;
    if (kova_outfile_prepare(out.get(), path, false, &none, 1) != kova_outfile_fault::none) return KOVA_E_ARG;
    char why[160];
    return write_prepared(out.get(), static_cast<const uint8_t *>(rgba), width, height, path, quality, why,
                          sizeof why);
}
