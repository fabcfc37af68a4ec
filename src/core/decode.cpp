// The one decoding step: receive, else feed one packet, else report why not.
#include "core/decode.h"

#include "core/av.h"

void kova_limit_pixels(AVCodecContext *dec, int64_t max_pixels)
{
    if (dec && max_pixels > 0) dec->max_pixels = max_pixels;
}

int kova_find_stream_info(AVFormatContext *fmt, int64_t max_pixels)
{
    const unsigned n = fmt->nb_streams;
    AVDictionary **options = n ? static_cast<AVDictionary **>(av_calloc(n, sizeof *options)) : nullptr;
    if (n && !options) return AVERROR(ENOMEM);
    for (unsigned i = 0; i < n; i++) av_dict_set_int(&options[i], "max_pixels", max_pixels, 0);
    const int r = avformat_find_stream_info(fmt, options);
    for (unsigned i = 0; i < n; i++) av_dict_free(&options[i]);
    av_free(options);
    return r;
}

namespace {

// Marks of a packet's opaque: the drain before it is due, or under way.
char drain_due;
char draining;

} // namespace

void kova_decode_mark_drain(AVPacket *packet)
{
    if (packet) packet->opaque = &drain_due;
}

bool kova_decode_marked(const AVPacket *packet)
{
    return packet && (packet->opaque == &drain_due || packet->opaque == &draining);
}

void kova_decode_unmark(AVPacket *packet)
{
    if (kova_decode_marked(packet)) packet->opaque = nullptr;
}

int kova_decode_step(AVCodecContext *dec, kova_q *queue, bool input_ended, int32_t *end_sent, AVFrame *frame,
                     int32_t *failed_call)
{
    if (failed_call) *failed_call = 0;
    if (!dec || !frame) {
        if (failed_call) *failed_call = KOVA_DECODE_CALL_RECEIVE;
        return AVERROR(EINVAL);
    }
    const int r = avcodec_receive_frame(dec, frame);
    if (r == 0) return KOVA_DECODE_FRAME;
    AVPacket *head = kova_q_peek(queue);
    if (r == AVERROR_EOF && head && head->opaque == &draining) {
        // Drained for the packet: the decoder starts afresh with it.
        avcodec_flush_buffers(dec);
        head->opaque = nullptr;
        return KOVA_DECODE_FED;
    }
    if (r == AVERROR_EOF) return KOVA_DECODE_DRAINED;
    if (r != AVERROR(EAGAIN)) {
        if (failed_call) *failed_call = KOVA_DECODE_CALL_RECEIVE;
        return r;
    }

    if (head && head->opaque == &drain_due) {
        avcodec_send_packet(dec, nullptr);
        head->opaque = &draining;
        return KOVA_DECODE_FED;
    }
    if (AVPacket *pkt = queue ? kova_q_pop(queue) : nullptr) {
        const int sent = avcodec_send_packet(dec, pkt);
        av_packet_free(&pkt);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            if (failed_call) *failed_call = KOVA_DECODE_CALL_SEND;
            return sent;
        }
        return KOVA_DECODE_FED;
    }
    if (!input_ended) return KOVA_DECODE_NEEDS_INPUT;
    if (end_sent && *end_sent) return KOVA_DECODE_DRAINED;
    // The end-of-input signal: a decoder that takes it drains; one that
    // refuses it answers the next receive with the end or with its failure,
    // which is where the step reports it.
    avcodec_send_packet(dec, nullptr);
    if (end_sent) *end_sent = 1;
    return KOVA_DECODE_FED;
}
