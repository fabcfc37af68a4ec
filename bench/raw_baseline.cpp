// The in-process references: the least a program on FFmpeg's own API does
// for the same work as the engine, measured the same way inside one process,
// so that the comparison leaves out the command-line tools' start-up.
//
// usage: raw_baseline probe FILE COUNT                 mean ms of open + find_stream_info + close
//        raw_baseline probe-io FILE COUNT              the same through a custom I/O context
//            (either with --first-picture: then decodes the first picture of
//            the video stream too, as the engine does for a PQ or HLG stream
//            whose container lacks its static HDR metadata: one packet, the
//            end of input, loop filters skipped)
//        raw_baseline play FILE [--video-only] [--threads N]
//                                                      pictures, wall, CPU and peak RSS growth
//        raw_baseline many FILE N                      N decoders on N threads, video only
//
// The play loop reads every packet, decodes the first video stream and (unless
// --video-only) the first audio stream, converting the audio to interleaved
// float at its own rate and channel count, as a player hands it to a sound
// device. --threads sets the video decoder's thread count (frame and slice
// threading); 0 lets FFmpeg choose.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "bench_util.h"

namespace {

struct result {
    long pictures = 0;
    double media = 0;
};

AVCodecContext *open_decoder(const AVStream *st, int threads, bool skip_loop_filter = false)
{
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0) {
        avcodec_free_context(&dec);
        return nullptr;
    }
    dec->pkt_timebase = st->time_base;
    if (skip_loop_filter) dec->skip_loop_filter = AVDISCARD_ALL;
    dec->thread_count = threads;
    if (threads != 1) dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
    return dec;
}

// Converts one decoded audio frame to interleaved float at the stream's rate.
void convert_audio(SwrContext **swr, std::vector<uint8_t> &out, const AVFrame *f)
{
    if (!*swr) {
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 2);
        // Older libswresample takes the input layout as non-const; it only reads it.
        swr_alloc_set_opts2(swr, &layout, AV_SAMPLE_FMT_FLT, f->sample_rate, const_cast<AVChannelLayout *>(&f->ch_layout),
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&layout);
        if (!*swr || swr_init(*swr) < 0) return;
    }
    const int n = f->nb_samples + 32;
    out.resize(static_cast<size_t>(n) * static_cast<size_t>(f->ch_layout.nb_channels) * sizeof(float));
    uint8_t *dst = out.data();
    swr_convert(*swr, &dst, n, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
}

// Drains every frame the decoder has ready; returns how many were video.
long drain(AVCodecContext *dec, AVFrame *frame, bool video, SwrContext **swr, std::vector<uint8_t> &pcm)
{
    long n = 0;
    while (avcodec_receive_frame(dec, frame) == 0) {
        if (video) n++;
        else convert_audio(swr, pcm, frame);
        av_frame_unref(frame);
    }
    return n;
}

bool play(const char *path, bool video_only, int threads, result *out)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return false;
    }
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int as = video_only ? -1 : av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecContext *vdec = vs >= 0 ? open_decoder(fmt->streams[vs], threads) : nullptr;
    AVCodecContext *adec = as >= 0 ? open_decoder(fmt->streams[as], 1) : nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    SwrContext *swr = nullptr;
    std::vector<uint8_t> pcm;
    long pictures = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        AVCodecContext *dec = pkt->stream_index == vs ? vdec : pkt->stream_index == as ? adec : nullptr;
        if (dec && avcodec_send_packet(dec, pkt) >= 0) pictures += drain(dec, frame, dec == vdec, &swr, pcm);
        av_packet_unref(pkt);
    }
    for (AVCodecContext *dec : {vdec, adec}) {
        if (!dec) continue;
        avcodec_send_packet(dec, nullptr);
        pictures += drain(dec, frame, dec == vdec, &swr, pcm);
    }
    out->pictures = pictures;
    out->media = fmt->duration > 0 ? static_cast<double>(fmt->duration) / 1e6 : 0;
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    avformat_close_input(&fmt);
    return true;
}

int avio_read(void *opaque, uint8_t *buf, int size)
{
    int n = bench::file_read(opaque, buf, size);
    return n == 0 ? AVERROR_EOF : n;
}

// What a program does to learn the mastering display and light levels of a
// PQ or HLG stream whose container does not carry them, with the least
// decoding: the stream's first packet (at most 64 packets read) and at once
// the end of input, so that its picture comes out without waiting for later
// ones, loop filters skipped (the side data does not depend on them); then
// back to the start. The engine does the same.
void first_picture(AVFormatContext *fmt)
{
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) return;
    AVCodecContext *dec = open_decoder(fmt->streams[vs], 1, true);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (int n = 0; dec && n < 64 && av_read_frame(fmt, pkt) >= 0; n++) {
        const bool mine = pkt->stream_index == vs;
        const int sent = mine ? avcodec_send_packet(dec, pkt) : 0;
        av_packet_unref(pkt);
        if (sent < 0) break;
        if (mine) {
            avcodec_send_packet(dec, nullptr);
            avcodec_receive_frame(dec, frame);
            break;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    av_seek_frame(fmt, -1, fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0, AVSEEK_FLAG_BACKWARD);
}

// Opens, probes and closes through FFmpeg's file protocol, or through a
// custom I/O context over stdio when io is set (the engine's host-I/O path
// with its default 64 KiB buffer); with hdr, reads the first picture too.
bool probe_once(const char *path, bool io, bool hdr)
{
    AVFormatContext *fmt = avformat_alloc_context();
    FILE *file = nullptr;
    AVIOContext *avio = nullptr;
    if (io) {
        file = fopen(path, "rb");
        auto *buf = static_cast<uint8_t *>(av_malloc(65536));
        avio = file && buf ? avio_alloc_context(buf, 65536, 0, file, avio_read, nullptr, bench::file_seek) : nullptr;
        if (!avio) {
            av_free(buf);
            if (file) fclose(file);
            avformat_free_context(fmt);
            return false;
        }
        fmt->pb = avio;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    bool ok = avformat_open_input(&fmt, io ? "input.mp4" : path, nullptr, nullptr) >= 0;
    if (ok) ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    if (ok && hdr) first_picture(fmt);
    avformat_close_input(&fmt);
    if (avio) {
        av_freep(&avio->buffer);
        avio_context_free(&avio);
    }
    if (file) fclose(file);
    return ok;
}

int cmd_probe(const char *path, int count, bool io, bool hdr)
{
    double total_ms = 0;
    for (int i = 0; i < count; i++) {
        double t0 = bench::now_s();
        if (!probe_once(path, io, hdr)) {
            fprintf(stderr, "raw_baseline: %s: cannot open\n", path);
            return 1;
        }
        total_ms += (bench::now_s() - t0) * 1000.0;
    }
    printf("%.4f\n", count > 0 ? total_ms / count : 0.0);
    return 0;
}

int cmd_play(const char *path, bool video_only, int threads)
{
    const long rss0 = bench::rss_kib();
    const double w0 = bench::now_s(), c0 = bench::cpu_seconds();
    result r;
    if (!play(path, video_only, threads, &r)) {
        fprintf(stderr, "raw_baseline: %s: cannot open\n", path);
        return 1;
    }
    printf("{\"pictures\":%ld,\"wall\":%.4f,\"cpu\":%.4f,\"media\":%.3f,\"rss_growth_kib\":%ld}\n", r.pictures,
           bench::now_s() - w0, bench::cpu_seconds() - c0, r.media, bench::peak_rss_kib() - rss0);
    return 0;
}

int cmd_many(const char *path, int n)
{
    std::vector<result> results(static_cast<size_t>(n));
    const double w0 = bench::now_s();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] { play(path, true, 1, &results[static_cast<size_t>(i)]); });
    for (auto &t : threads) t.join();
    const double wall = bench::now_s() - w0;
    long pictures = 0;
    for (const result &r : results) pictures += r.pictures;
    printf("{\"pictures\":%ld,\"wall\":%.4f}\n", pictures, wall);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    const bool hdr = argc >= 5 && strcmp(argv[4], "--first-picture") == 0;
    if (argc >= 4 && strcmp(argv[1], "probe") == 0) return cmd_probe(argv[2], atoi(argv[3]), false, hdr);
    if (argc >= 4 && strcmp(argv[1], "probe-io") == 0) return cmd_probe(argv[2], atoi(argv[3]), true, hdr);
    if (argc >= 3 && strcmp(argv[1], "play") == 0) {
        bool video_only = false;
        int threads = 1;
        for (int i = 3; i < argc; i++) {
            if (strcmp(argv[i], "--video-only") == 0) video_only = true;
            else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
        }
        return cmd_play(argv[2], video_only, threads);
    }
    if (argc >= 4 && strcmp(argv[1], "many") == 0) return cmd_many(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: raw_baseline probe|probe-io FILE COUNT [--first-picture] | play FILE [--video-only] [--threads N] | many FILE N\n");
    return 2;
}
