// What the grab and the checksums share: feeding a decoder from the
// engine's demultiplexer through the one decoding step, and a scaler that
// reads a picture's colours the way the picture describes them.
#pragma once

#include <cstdint>

#include "core/av.h"
#include "core/queue.h"
#include "engine/engine.h"

// One tool run's decoder input: the queue the packets read for the decoder
// wait in (empty at the start) and its end-of-input flag; the packet reads
// left and a monotonic deadline (0: none). read_error keeps the first read
// failure other than the end of the source: the decoder is drained as at the
// end, but the run was cut short.
struct kova_feed {
    kova_q *queue;
    int32_t *end_sent;
    int64_t steps_left;
    int64_t deadline_ns;
    int read_error;
    bool input_ended;
    bool out_of_steps = false;  // the steps ran out while the source went on
};

// Next picture of dec, which decodes the container stream stream_index:
// packets are read from the demultiplexer (the read deadline armed before
// each read; a packet of the stream is one step, the others cost none),
// those of the stream handed to the decoder (one it refuses is skipped); a
// failed read ends the input. 0 a picture is in
// frame, 1 no more pictures (the decoder drained or failed, or the steps or
// the time ran out).
int kova_feed_picture(kova_engine *engine, AVCodecContext *dec, int stream_index, AVPacket *pkt, AVFrame *frame,
                      kova_feed *feed);

// Whether the demuxer still stands where the open left it: nothing played,
// sought, scanned, grabbed or listed since, so the packets the probe read ahead are still
// buffered and the next read is the source's first packet.
bool kova_source_untouched(const kova_engine *engine);

// Whether the source's I/O can seek (a pipe, or host I/O without a seek
// callback, cannot go back).
bool kova_source_seekable(const kova_engine *engine);

// A scaler from the picture's size and format to width x height in dst_format,
// bilinear, reading YUV with the picture's own matrix and range (a scaler
// left to its defaults reads every YUV picture as BT.601 limited range).
// cached is reused when it fits. Null when FFmpeg refuses.
SwsContext *kova_picture_scaler(SwsContext *cached, const AVFrame *picture, int width, int height,
                                AVPixelFormat dst_format);
