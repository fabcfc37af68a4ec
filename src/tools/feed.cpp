// Decoder feeding and scaling shared by the grab and the checksums.
#include "tools/feed.h"

#include "core/decode.h"
#include "pipeline/pipeline.h"

int kova_feed_picture(kova_engine *e, AVCodecContext *dec, int stream_index, AVPacket *pkt, AVFrame *frame,
                      kova_feed *feed)
{
    for (;;) {
        int32_t failed = 0;
        const int r = kova_decode_step(dec, feed->queue, feed->input_ended, feed->end_sent, frame, &failed);
        if (r == KOVA_DECODE_FRAME) return 0;
        // A packet the decoder refuses is gone; decoding goes on with the
        // next one, as the pump's does.
        if (r == KOVA_DECODE_FED || (r < 0 && failed == KOVA_DECODE_CALL_SEND)) continue;
        if (r != KOVA_DECODE_NEEDS_INPUT) return 1;

        if (feed->steps_left <= 0) {
            feed->out_of_steps = true;
            return 1;
        }
        if (feed->deadline_ns && kova_now_ns() >= feed->deadline_ns) return 1;
        // A host-I/O read is cut off at the read deadline: the one the pump
        // armed last may long have passed.
        kova_arm_read_deadline(e);
        const int got = av_read_frame(e->fmt, pkt);
        if (got < 0) {
            if (got != AVERROR_EOF && !feed->read_error) feed->read_error = got;
            feed->input_ended = true;
            continue;
        }
        if (pkt->stream_index == stream_index) feed->steps_left--;
        const bool queued = pkt->stream_index != stream_index || kova_q_push(feed->queue, pkt) == 0;
        av_packet_unref(pkt);
        if (!queued) return 1;
    }
}

bool kova_source_untouched(const kova_engine *e)
{
    return !kova_playback_started(e) && !e->subs.scanned && !e->tools.source_read;
}

bool kova_source_seekable(const kova_engine *e)
{
    // Host I/O always has the engine's seek shim; without the host's seek
    // callback behind it every seek fails or, within the buffer, lands
    // anywhere.
    if (e->avio && !e->io.seek) return false;
    return e->fmt && e->fmt->pb && (e->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

SwsContext *kova_picture_scaler(SwsContext *cached, const AVFrame *p, int width, int height, AVPixelFormat dst)
{
    const auto src = static_cast<AVPixelFormat>(p->format);
    SwsContext *sws = sws_getCachedContext(cached, p->width, p->height, src, width, height, dst, SWS_BILINEAR,
                                           nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(src);
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        int *inv, *table, src_range, dst_range, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(sws, &inv, &src_range, &table, &dst_range, &brightness, &contrast,
                                     &saturation) >= 0) {
            // The JPEG formats say full range themselves; otherwise the
            // picture does. An unspecified matrix stays BT.601 (and so does
            // "RGB", which a YUV picture cannot mean). For an RGB
            // destination the second matrix is not used.
            int space = kova::enum_value(p->colorspace);
            if (space == AVCOL_SPC_RGB) space = SWS_CS_DEFAULT;
            if (p->color_range == AVCOL_RANGE_JPEG) src_range = 1;
            else if (p->color_range == AVCOL_RANGE_MPEG) src_range = 0;
            // A YUV (or gray) destination keeps the picture's matrix, as
            // FFmpeg's scale filter does: converting to BT.601 on the way
            // would change every hash of a BT.709 picture.
            const int *coefficients = sws_getCoefficients(space);
            sws_setColorspaceDetails(sws, coefficients, src_range, coefficients, dst_range, brightness, contrast,
                                     saturation);
        }
    }
    return sws;
}
