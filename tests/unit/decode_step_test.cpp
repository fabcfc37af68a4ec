// The one decoding step, on FFmpeg's own decoders: a 16-bit PCM decoder
// shows every answer with packets made by hand (one that avcodec_send_packet
// refuses, one whose odd size fails the decoding behind it), and the H.264
// fixture is decoded to its end through the step, as many pictures as
// ffprobe counts.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/av.h"
#include "core/av_ptr.h"
#include "core/decode.h"
#include "support/media.h"

namespace {

struct queue {
    kova_q q{};
    queue() { kova_q_init(&q, 8); }
    ~queue() { kova_q_free(&q); }
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
    // Queues a packet of size bytes (a new reference to it); -1 makes one
    // with data but size 0, which avcodec_send_packet refuses.
    void push(int size)
    {
        kova::packet_ptr p = kova::make_packet();
        ASSERT_TRUE(p);
        ASSERT_EQ(av_new_packet(p.get(), size < 0 ? 4 : size), 0);
        memset(p->data, 0, static_cast<size_t>(p->size));
        if (size < 0) p->size = 0;
        ASSERT_EQ(kova_q_push(&q, p.get()), 0);
    }
};

// An opened mono 16-bit PCM decoder at 48 kHz: 2 bytes a sample.
kova::codec_ctx_ptr pcm_decoder()
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
    if (!codec) return nullptr;
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec) return nullptr;
    dec->sample_rate = 48000;
    av_channel_layout_default(&dec->ch_layout, 1);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;
    return dec;
}

struct step_case {
    const char *name;
    std::vector<int> packets; // sizes queued before the steps
    bool input_ended;
    std::vector<int> results;  // answers of successive steps (negative: any failure)
    std::vector<int32_t> calls; // failed call reported by each step, 0 none
    int32_t end_sent;          // the flag afterwards
};

TEST(DecodeStep, AnswersOfTheExchange)
{
    const int F = KOVA_DECODE_FRAME, N = KOVA_DECODE_NEEDS_INPUT, D = KOVA_DECODE_DRAINED, I = KOVA_DECODE_FED;
    const int32_t S = KOVA_DECODE_CALL_SEND, R = KOVA_DECODE_CALL_RECEIVE;
    const step_case cases[] = {
        {"nothing queued wants input", {}, false, {N, N}, {0, 0}, 0},
        {"a packet is fed, its frame comes out, then input is wanted", {4}, false, {I, F, N}, {0, 0, 0}, 0},
        {"packets are fed one per step", {4, 6}, false, {I, F, I, F, N}, {0, 0, 0, 0, 0}, 0},
        {"a refused packet is gone and the next one decodes", {-1, 4}, false, {-1, I, F, N}, {S, 0, 0, 0}, 0},
        {"an odd byte left of a packet fails a receive, then decoding goes on", {3, 4}, false, {I, F, -1, I, F, N},
         {0, 0, R, 0, 0, 0}, 0},
        {"the end of input is signalled once, then drained", {}, true, {I, D, D}, {0, 0, 0}, 1},
        {"queued packets come before the end", {4}, true, {I, F, I, D}, {0, 0, 0, 0}, 1},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        kova::codec_ctx_ptr dec = pcm_decoder();
        ASSERT_TRUE(dec);
        kova::frame_ptr frame = kova::make_frame();
        ASSERT_TRUE(frame);
        queue q;
        for (int size : c.packets) q.push(size);
        int32_t end_sent = 0;
        for (size_t i = 0; i < c.results.size(); i++) {
            int32_t failed = -1;
            const int r = kova_decode_step(dec.get(), &q.q, c.input_ended, &end_sent, frame.get(), &failed);
            if (c.results[i] < 0) {
                EXPECT_LT(r, 0) << "step " << i;
            } else {
                EXPECT_EQ(r, c.results[i]) << "step " << i;
            }
            EXPECT_EQ(failed, c.calls[i]) << "step " << i;
            if (r == KOVA_DECODE_FRAME) {
                EXPECT_GT(frame->nb_samples, 0);
            }
            av_frame_unref(frame.get());
        }
        EXPECT_EQ(end_sent, c.end_sent);
        EXPECT_EQ(kova_q_depth(&q.q), 0);
    }
}

TEST(DecodeStep, WithoutQueueOrDecoder)
{
    kova::codec_ctx_ptr dec = pcm_decoder();
    ASSERT_TRUE(dec);
    kova::frame_ptr frame = kova::make_frame();
    ASSERT_TRUE(frame);
    // No queue: the receive half only.
    EXPECT_EQ(kova_decode_step(dec.get(), nullptr, false, nullptr, frame.get(), nullptr), KOVA_DECODE_NEEDS_INPUT);
    int32_t failed = 0;
    EXPECT_LT(kova_decode_step(nullptr, nullptr, false, nullptr, frame.get(), &failed), 0);
    EXPECT_EQ(failed, KOVA_DECODE_CALL_RECEIVE);
    failed = 0;
    EXPECT_LT(kova_decode_step(dec.get(), nullptr, false, nullptr, nullptr, &failed), 0);
    EXPECT_EQ(failed, KOVA_DECODE_CALL_RECEIVE);
}

// The whole H.264 fixture through the step: as many pictures as ffprobe
// counts, the last ones coming out after the end of input.
TEST(DecodeStep, DecodesAFileToItsEnd)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    AVFormatContext *raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, kt::media("h264.mp4").c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> fmt(raw, [](AVFormatContext *f) {
        avformat_close_input(&f);
    });
    ASSERT_GE(avformat_find_stream_info(fmt.get(), nullptr), 0);
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    const AVCodecParameters *par = fmt->streams[index]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    ASSERT_NE(codec, nullptr);
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    ASSERT_TRUE(dec);
    ASSERT_GE(avcodec_parameters_to_context(dec.get(), par), 0);
    ASSERT_EQ(avcodec_open2(dec.get(), codec, nullptr), 0);

    kova::packet_ptr pkt = kova::make_packet();
    kova::frame_ptr frame = kova::make_frame();
    ASSERT_TRUE(pkt && frame);
    queue q;
    bool ended = false;
    int32_t end_sent = 0;
    int frames = 0, frames_after_end = 0, steps = 0;
    for (;; steps++) {
        ASSERT_LT(steps, 100000);
        int32_t failed = 0;
        const int r = kova_decode_step(dec.get(), &q.q, ended, &end_sent, frame.get(), &failed);
        ASSERT_GE(r, 0) << "failed call " << failed;
        if (r == KOVA_DECODE_DRAINED) break;
        if (r == KOVA_DECODE_FRAME) {
            frames++;
            if (end_sent) frames_after_end++;
            av_frame_unref(frame.get());
        } else if (r == KOVA_DECODE_NEEDS_INPUT) {
            ASSERT_FALSE(ended);
            while (!ended) {
                if (av_read_frame(fmt.get(), pkt.get()) < 0) {
                    ended = true;
                    break;
                }
                const bool mine = pkt->stream_index == index;
                if (mine) {
                    ASSERT_EQ(kova_q_push(&q.q, pkt.get()), 0);
                }
                av_packet_unref(pkt.get());
                if (mine) break;
            }
        }
    }
    EXPECT_EQ(end_sent, 1);
    const kt::command_result probe = kt::run_command(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
        kt::media("h264.mp4"));
    EXPECT_EQ(frames, atoi(probe.out.c_str()));
    EXPECT_GT(frames, 0);
    EXPECT_GT(frames_after_end, 0) << "the decoder's delayed pictures come out after the end";
}

} // namespace
