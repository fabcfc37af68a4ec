// The reference for accurate seeking: what FFmpeg's own API costs to reach a
// target picture, seeking back to the preceding key frame and decoding
// forward, as a player without the engine would do it.
//
// usage: seek_baseline FILE COUNT SEED    prints the mean latency in ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "seek_targets.h"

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
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = 1;
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec, codec, nullptr) < 0) return 1;

    int64_t duration_us = fmt->duration > 0 ? fmt->duration : 0;
    std::vector<int64_t> targets = bench::seek_targets_us(duration_us, atoi(argv[2]), static_cast<unsigned>(atoi(argv[3])));
    AVRational fr = st->avg_frame_rate;
    int64_t half_us = fr.num > 0 && fr.den > 0 ? static_cast<int64_t>(500000.0 * fr.den / fr.num) : 20000;
    int64_t start_us = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    double total_ms = 0;
    for (int64_t target : targets) {
        auto t0 = std::chrono::steady_clock::now();
        av_seek_frame(fmt, -1, target + start_us, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(dec);
        bool landed = false;
        while (!landed) {
            int r = avcodec_receive_frame(dec, frame);
            if (r == AVERROR(EAGAIN)) {
                if (av_read_frame(fmt, pkt) < 0) break;
                if (pkt->stream_index == vs) avcodec_send_packet(dec, pkt);
                av_packet_unref(pkt);
                continue;
            }
            if (r < 0) break;
            int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            int64_t us = av_rescale_q(ts, st->time_base, AVRational{1, 1000000}) - start_us;
            landed = us >= target - half_us;
            av_frame_unref(frame);
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    printf("%.3f\n", targets.empty() ? 0.0 : total_ms / static_cast<double>(targets.size()));
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return 0;
}
