// The one decoding step. Every loop that decodes with FFmpeg (the video and
// audio pumps, the seek landing, the probe's HDR read, the tools) turns its
// decoder through this step, so that every avcodec_send_packet and
// avcodec_receive_frame answer is handled in one place.
#pragma once

#include <cstdint>

#include "core/queue.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

// A decoder may make no picture of more than max_pixels (width x height):
// set on every decoder context before it opens, so that a stream claiming
// 16000 x 16000 is refused instead of allocated.
void kova_limit_pixels(AVCodecContext *dec, int64_t max_pixels);
// avformat_find_stream_info with the same limit on the decoders FFmpeg
// opens for the probe. FFmpeg's result.
int kova_find_stream_info(AVFormatContext *fmt, int64_t max_pixels);

// Results of kova_decode_step; a failure is FFmpeg's negative error code
// instead, with the failed call in *failed_call.
constexpr int KOVA_DECODE_FRAME = 0;        // frame holds the next decoded frame; the caller unrefs it
constexpr int KOVA_DECODE_NEEDS_INPUT = 1;  // the decoder wants a packet and none is queued
constexpr int KOVA_DECODE_DRAINED = 2;      // the end of input was signalled and every frame has come out
constexpr int KOVA_DECODE_FED = 3;          // one queued packet, or the end of input, went in: step again

// Which call a failure came from.
constexpr int32_t KOVA_DECODE_CALL_SEND = 1;     // avcodec_send_packet
constexpr int32_t KOVA_DECODE_CALL_RECEIVE = 2;  // avcodec_receive_frame

// One exchange with a software decoder. It first asks dec for a frame; when
// the decoder wants input instead, it feeds it one packet popped from queue
// (null: no queue, nothing to feed) and answers KOVA_DECODE_FED. With the
// queue empty and input_ended false the answer is KOVA_DECODE_NEEDS_INPUT;
// with input_ended true the end of input is signalled once (*end_sent, the
// stream's flag, records that it was) and, once it was, the answer is
// KOVA_DECODE_DRAINED. end_sent may be null when input_ended is false.
//
// A packet the decoder refuses is gone; the step answers the refusal (a
// negative code with *failed_call = KOVA_DECODE_CALL_SEND) and the caller
// decides whether decoding goes on with the next one. AVERROR(EAGAIN) from
// avcodec_send_packet cannot happen after the decoder asked for input and
// counts as fed. failed_call may be null.
//
// A queued packet marked with kova_decode_mark_drain (the first of a stream
// whose setup differs: another picture size, say) first drains the decoder,
// whose frames come out as usual, and starts it afresh; then it goes in.
// A decoder that changes its setup itself would drop the pictures it holds.
int kova_decode_step(AVCodecContext *dec, kova_q *queue, bool input_ended, int32_t *end_sent, AVFrame *frame,
                     int32_t *failed_call);
void kova_decode_mark_drain(AVPacket *packet);
// The packet carries that mark (a host decoder is drained and opened afresh
// for it instead); kova_decode_unmark takes it off.
bool kova_decode_marked(const AVPacket *packet);
void kova_decode_unmark(AVPacket *packet);
