// Frame grab: one picture of the selected video stream at a time, decoded by
// a private software decoder from the handle's own demultiplexer, as RGBA in
// the caller's buffer or as a PNG (PPM without FFmpeg's PNG encoder) file.
// Playback is moved back to its clock afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/av_ptr.h"
#include "core/rewind.h"
#include "pipeline/pipeline.h"
#include "core/url.h"
#include "tools/feed.h"
#include "tools/outfile.h"
#include "tools/tools.h"

int kova_tools_fail_allocs = 0;
bool kova_tools_without_png = false;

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
// and scales it into out. n on success, a negative code otherwise.
int grab_decode(kova_engine *e, kova_stream *v, int64_t at_ticks, int32_t width, int32_t height, uint8_t *out,
                int32_t n)
{
    const AVCodec *codec = avcodec_find_decoder(v->st->codecpar->codec_id);
    if (!codec) return kova_set_err(e, KOVA_E_CODEC, "grab: no software decoder");
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec) return KOVA_E_NOMEM;
    if (avcodec_parameters_to_context(dec.get(), v->st->codecpar) < 0)
        return kova_set_err(e, KOVA_E_CODEC, "grab: decoder open failed");
    // As many threads as playback's decoders ("sw_threads"), FFmpeg's own.
    kova_use_sw_threads(dec.get(), &e->cfg);
    dec->pkt_timebase = v->st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return kova_set_err(e, KOVA_E_CODEC, "grab: decoder open failed");

    kova_arm_read_deadline(e);
    // At the start a time seek can land after the first picture; the first
    // packet is what decoding must start from.
    const int sought =
        at_ticks <= 0
            ? kova_rewind_source(e->fmt, e->start_time_us, v->index, kova_rewind_to::first_time)
            : av_seek_frame(e->fmt, -1, kova_add_sat(kova_ticks_to_us(at_ticks), e->start_time_us),
                            AVSEEK_FLAG_BACKWARD);
    if (sought < 0) return kova_set_err(e, KOVA_E_SEEK, "grab: seek failed");

    kova::packet_ptr pkt(grab_packet_alloc());
    kova::frame_ptr frame(grab_frame_alloc());
    if (!pkt || !frame) return KOVA_E_CODEC;

    // The private decoder's packets wait in a queue of their own.
    kova_q queue{};
    kova_q_init(&queue, 1);
    const std::unique_ptr<kova_q, void (*)(kova_q *)> queue_owner(&queue, kova_q_free);
    int32_t end_sent = 0;
    // Bounded as a seek's landing is: by work, the clock only as a far guard.
    kova_feed feed{&queue, &end_sent, kova_landing_step_limit(v),
                   kova_add_sat(kova_clock_ns(e), KOVA_LANDING_GUARD_NS), 0, false};
    bool found = false;
    while (kova_feed_picture(e, dec.get(), v->index, pkt.get(), frame.get(), &feed) == 0) {
        if (kova_pts(e, v->st->time_base, kova::frame_time(frame.get())) >= at_ticks) {
            found = true;
            break;
        }
        av_frame_unref(frame.get());
        // A picture before the time counts like a read.
        if (--feed.steps_left <= 0) break;
    }
    pkt.reset();
    dec.reset();
    if (!found) return KOVA_E_CODEC;

    kova::sws_ptr sws(kova_picture_scaler(nullptr, frame.get(), width, height, AV_PIX_FMT_RGBA));
    if (!sws) return kova_set_err(e, KOVA_E_CODEC, "grab: swscale");
    uint8_t *planes[4] = {out, nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    return n;
}

int grab(kova_engine *e, int64_t at_ticks, int32_t width, int32_t height, uint8_t *out, int32_t out_size)
{
    if (!e || !e->fmt) return KOVA_E_ARG;
    kova_stream *v;
    int64_t bytes;
    const int sized = grab_size(e, &width, &height, &v, &bytes);
    if (sized < 0) return sized;
    const auto n = static_cast<int32_t>(bytes);
    if (!out || out_size < n) return n;

    if (at_ticks < 0) at_ticks = kova_clock_now(e);
    const int result = grab_decode(e, v, at_ticks, width, height, out, n);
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

// The PNG encoder's bytes for the RGBA picture; empty when FFmpeg has no
// PNG encoder or it fails.
bool encode_png(const uint8_t *rgba, int32_t width, int32_t height, kova::packet_ptr *out)
{
    const AVCodec *codec = kova_tools_without_png ? nullptr : avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return false;
    kova::codec_ctx_ptr enc(avcodec_alloc_context3(codec));
    kova::frame_ptr frame = kova::make_frame();
    kova::packet_ptr pkt = kova::make_packet();
    if (!enc || !frame || !pkt) return false;
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_RGBA;
    enc->time_base = AVRational{1, 25};
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = width;
    frame->height = height;
    // The frame only describes the caller's buffer; the encoder copies it.
    frame->data[0] = const_cast<uint8_t *>(rgba);
    frame->linesize[0] = width * 4;
    const bool sent = avcodec_send_frame(enc.get(), frame.get()) >= 0;
    frame->data[0] = nullptr;
    if (!sent || avcodec_receive_packet(enc.get(), pkt.get()) < 0) return false;
    *out = std::move(pkt);
    return true;
}

// Writes the grabbed picture into out's file: 1 a PNG, 2 a PPM, or a
// negative code with the message set.
int write_picture(kova_engine *e, uint8_t *rgba, int32_t w, int32_t h, const kova_outfile *out, const char *shown)
{
    const char *target = kova_outfile_target(out);
    kova::packet_ptr png;
    if (encode_png(rgba, w, h, &png)) {
        if (write_file(target, png->data, static_cast<size_t>(png->size))) return 1;
        return kova_set_err(e, KOVA_E_DEMUX, "grab: cannot write %s", shown);
    }

    // PPM: the RGB of every pixel, row by row; alpha is dropped.
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (size_t i = 0; i < pixels; i++)
        for (int c = 0; c < 3; c++) rgba[i * 3 + c] = rgba[i * 4 + c];
    char header[64];
    snprintf(header, sizeof header, "P6\n%d %d\n255\n", w, h);
    if (!write_file(target, rgba, pixels * 3, header)) return kova_set_err(e, KOVA_E_DEMUX, "grab: cannot write %s", shown);
    return 2;
}

int grab_to_file(kova_engine *e, int64_t at_ticks, int32_t width, int32_t height, const char *path)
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
    const int r = grab(e, at_ticks, width, height, rgba.get(), static_cast<int32_t>(bytes));
    if (r < 0) return r;

    // Written beside and renamed into place: a failed write leaves no half
    // picture and an existing file as it was.
    if (kova_outfile_create(out.get()) < 0) return kova_set_err(e, KOVA_E_DEMUX, "grab: cannot write %s", shown);
    const int written = write_picture(e, rgba.get(), w, h, out.get(), shown);
    if (written < 0) {
        kova_outfile_discard(out.get());
        return written;
    }
    if (kova_outfile_commit(out.get()) < 0) return kova_set_err(e, KOVA_E_DEMUX, "grab: cannot write %s", shown);
    return written;
}

} // namespace

KOVA_EXPORT int kova_grab_frame(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height, void *out,
                                int32_t out_size) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame");
    return grab(engine, at_ticks, width, height, static_cast<uint8_t *>(out), out_size);
}

KOVA_EXPORT int kova_grab_frame_to_file(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height,
                                        const char *path) noexcept
{
    if (kova_busy(engine)) return kova_refuse_busy(engine, "kova_grab_frame_to_file");
    return grab_to_file(engine, at_ticks, width, height, path);
}
