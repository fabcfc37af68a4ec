// The fake host decoder: FFmpeg's own decoder behind the host-decoder
// slots, with FFmpeg's decode states (after a flush it drains; a packet
// after that starts decoding afresh).
#include <cstdlib>
#include <cstring>

#include "fake/fake.h"

namespace {

void free_dec(kova_fake_dec *d)
{
    if (!d) return;
    avcodec_free_context(&d->ctx);
    free(d);
}

// Ticks on the stream's own timeline, converted as the engine converts: a
// picture without any time stamp gets 0, times beyond the tick range
// saturate.
int64_t picture_ticks(const kova_fake_dec *d, const AVFrame *frame)
{
    return kova_ts(AVRational{d->tb_num, d->tb_den}, kova::frame_time(frame));
}

} // namespace

int32_t fake_hw_probe(void *ctx, const kova_hw_desc *desc)
{
    auto *f = static_cast<const kova_fake *>(ctx);
    if (!desc || !desc->codec_name) return 0;
    if (f->hw_all) return 1;
    const char *name = desc->codec_name;
    if (strcmp(name, "h264") == 0) return f->hw_h264 ? 1 : 0;
    if (strcmp(name, "hevc") == 0) return f->hw_hevc ? 1 : 0;
    if (strcmp(name, "av1") == 0) return f->hw_av1 ? 1 : 0;
    if (strcmp(name, "vp9") == 0) return f->hw_vp9 ? 1 : 0;
    if (strcmp(name, "mpeg2video") == 0) return f->hw_mpeg2video ? 1 : 0;
    return 0;
}

void *fake_hw_open(void *, const kova_hw_desc *desc)
{
    if (!desc || !desc->codecpar) return nullptr;
    const AVCodec *codec = avcodec_find_decoder(desc->codecpar->codec_id);
    if (!codec) return nullptr;
    auto *d = static_cast<kova_fake_dec *>(calloc(1, sizeof(kova_fake_dec)));
    if (!d) return nullptr;
    d->ctx = avcodec_alloc_context3(codec);
    if (!d->ctx || avcodec_parameters_to_context(d->ctx, desc->codecpar) < 0) {
        free_dec(d);
        return nullptr;
    }
    d->tb_num = desc->time_base_num ? desc->time_base_num : 1;
    d->tb_den = desc->time_base_den ? desc->time_base_den : 1000;
    d->ctx->pkt_timebase = AVRational{d->tb_num, d->tb_den};
    // A host decodes on the caller's thread as well: the engine owns none.
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
        free_dec(d);
        return nullptr;
    }
    return d;
}

int32_t fake_hw_submit(void *, void *dec, const uint8_t *data, int32_t size, int64_t pts, int64_t dts, int32_t)
{
    auto *d = static_cast<kova_fake_dec *>(dec);
    if (!d || !d->ctx) return -1;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return -1;
    if (data && size > 0) {
        if (av_new_packet(pkt, size) < 0) {
            av_packet_free(&pkt);
            return -1;
        }
        memcpy(pkt->data, data, static_cast<size_t>(size));
    }
    pkt->pts = pts;
    pkt->dts = dts;
    int r = avcodec_send_packet(d->ctx, pkt);
    if (r == AVERROR_EOF && pkt->data) {
        // Drained by a flush: packets after it come from a new position
        // (seek or flush), and pictures still held belong to the old one.
        avcodec_flush_buffers(d->ctx);
        r = avcodec_send_packet(d->ctx, pkt);
    }
    av_packet_free(&pkt);
    return r < 0 && r != AVERROR(EAGAIN) ? -1 : 0;
}

int32_t fake_hw_receive(void *ctx, void *dec, kova_hw_frame *out)
{
    auto *f = static_cast<kova_fake *>(ctx);
    auto *d = static_cast<kova_fake_dec *>(dec);
    if (!d || !d->ctx) return -1;
    f->hw_receive_calls++;
    if (f->hw_fail_frame > 0 && f->fail_armed && f->hw_receive_calls == f->hw_fail_frame) {
        f->fail_armed = 0;
        return -1;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame) return -1;
    int r = avcodec_receive_frame(d->ctx, frame);
    if (r < 0) {
        av_frame_free(&frame);
        if (r == AVERROR_EOF) return 2;
        if (r == AVERROR(EAGAIN)) return 1;
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->frame = frame;
    out->width = frame->width;
    out->height = frame->height;
    out->format = frame->format;
    out->pts = picture_ticks(d, frame);
    return 0;
}

int32_t fake_hw_flush(void *, void *dec)
{
    auto *d = static_cast<kova_fake_dec *>(dec);
    if (d && d->ctx) avcodec_send_packet(d->ctx, nullptr);
    return 0;
}

void fake_hw_close(void *, void *dec)
{
    free_dec(static_cast<kova_fake_dec *>(dec));
}

void fake_hw_frame_free(void *, kova_hw_frame *frame)
{
    if (!frame) return;
    // Pictures hold their own references: they stay valid after hw_close.
    auto *picture = static_cast<AVFrame *>(frame->frame);
    av_frame_free(&picture);
    frame->frame = nullptr;
}
