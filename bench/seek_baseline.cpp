// The reference for accurate seeking: the least a program on FFmpeg's own
// API decodes to show the picture at a target, whatever the container: it
// knows every key frame of the file (read once, before the clock starts),
// goes to the key frame of the target's picture (by its byte position where
// the demuxer seeks by bytes, as MPEG-TS does, else by its own time) and
// decodes from there until that picture comes out.
//
// usage: seek_baseline FILE COUNT SEED    prints the mean latency in ms
// A landing on another picture than the target's is reported on stderr and
// fails the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "seek_targets.h"

namespace {

struct key_frame {
    int64_t pts;
    int64_t pos;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: seek_baseline FILE COUNT SEED\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0)
        return 1;
    const AVCodec *codec = nullptr;
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (vs < 0) return 1;
    AVStream *st = fmt->streams[vs];

    // Every picture time and every key frame, in the stream's time base.
    AVPacket *pkt = av_packet_alloc();
    std::vector<int64_t> pictures;
    std::vector<key_frame> keys;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vs && pkt->pts != AV_NOPTS_VALUE) {
            pictures.push_back(pkt->pts);
            if (pkt->flags & AV_PKT_FLAG_KEY) keys.push_back({pkt->pts, pkt->pos});
        }
        av_packet_unref(pkt);
    }
    std::sort(pictures.begin(), pictures.end());
    std::sort(keys.begin(), keys.end(), [](const key_frame &a, const key_frame &b) { return a.pts < b.pts; });
    if (pictures.empty() || keys.empty()) return 1;
    const bool by_bytes = !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) && !fmt->iformat->read_seek;

    AVCodecContext *dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = 1;
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec, codec, nullptr) < 0) return 1;

    const int64_t duration_us = fmt->duration > 0 ? fmt->duration : 0;
    const std::vector<int64_t> targets =
        bench::seek_targets_us(duration_us, atoi(argv[2]), static_cast<unsigned>(atoi(argv[3])));
    const AVRational fr = st->avg_frame_rate;
    const int64_t half_us = fr.num > 0 && fr.den > 0 ? static_cast<int64_t>(500000.0 * fr.den / fr.num) : 20000;
    const int64_t start_us = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;

    AVFrame *frame = av_frame_alloc();
    double total_ms = 0;
    int wrong = 0;
    for (const int64_t target : targets) {
        // The target's picture: the first no earlier than half a period
        // before it; its key frame: the last one at or before that picture.
        const int64_t lo = av_rescale_q(target + start_us - half_us, AVRational{1, 1000000}, st->time_base);
        const auto pic = std::lower_bound(pictures.begin(), pictures.end(), lo);
        if (pic == pictures.end()) continue;
        auto key = std::upper_bound(keys.begin(), keys.end(), *pic,
                                    [](int64_t t, const key_frame &k) { return t < k.pts; });
        if (key != keys.begin()) --key;

        const auto t0 = std::chrono::steady_clock::now();
        if (by_bytes && key->pos >= 0) av_seek_frame(fmt, vs, key->pos, AVSEEK_FLAG_BYTE);
        else av_seek_frame(fmt, vs, key->pts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(dec);
        bool landed = false, right = false, ended = false;
        while (!landed) {
            const int r = avcodec_receive_frame(dec, frame);
            if (r == AVERROR(EAGAIN)) {
                if (ended) break;
                if (av_read_frame(fmt, pkt) < 0) {
                    avcodec_send_packet(dec, nullptr);
                    ended = true;
                    continue;
                }
                if (pkt->stream_index == vs) avcodec_send_packet(dec, pkt);
                av_packet_unref(pkt);
                continue;
            }
            if (r < 0) break;
            const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            landed = ts >= lo;
            right = ts == *pic;
            av_frame_unref(frame);
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!right) wrong++;
        if (ended) avcodec_flush_buffers(dec);
    }
    printf("%.3f\n", targets.empty() ? 0.0 : total_ms / static_cast<double>(targets.size()));
    if (wrong) fprintf(stderr, "seek_baseline: %d of %zu landings on another picture\n", wrong, targets.size());
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return wrong ? 1 : 0;
}
