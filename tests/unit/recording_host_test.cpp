// The test host itself: its decoders behind the host slots, its scripted
// answers and its books must be right, or every pipeline test built on it
// proves nothing.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av.h"
#include "engine/engine.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

// The engine's side of the host slots, driven by hand on a real stream.
struct driver {
    // Held by reference, so the host must be declared before the driver and outlive it.
    kt::recording_host &host;
    const kova_backend *t;
    AVFormatContext *fmt = nullptr;
    int video = -1;
    kova_hw_desc desc{};
    void *dec = nullptr;

    // Any failure leaves video at -1, which DRIVE turns into a failed test before the decoder is
    // touched.
    explicit driver(kt::recording_host &h, const char *file) : host(h), t(h.table())
    {
        if (avformat_open_input(&fmt, kt::media(file).c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(fmt, nullptr);
        video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video < 0) return;
        AVStream *st = fmt->streams[video];
        desc.codec_name = avcodec_get_name(st->codecpar->codec_id);
        desc.width = st->codecpar->width;
        desc.height = st->codecpar->height;
        desc.format = st->codecpar->format;
        desc.time_base_num = st->time_base.num;
        desc.time_base_den = st->time_base.den;
        // Borrowed from the demuxer: desc is valid only until the destructor closes fmt.
        desc.codecpar = st->codecpar;
    }
    // Closes the input only. Each test closes the decoder itself, because the host counts that
    // call.
    ~driver() { avformat_close_input(&fmt); }

    // A probe answer of 0 means the host declines the stream, and then no decoder is opened.
    bool open()
    {
        if (t->hw_probe(t->ctx, &desc) == 0) return false;
        dec = t->hw_open(t->ctx, &desc);
        return dec != nullptr;
    }
    // Submits every video packet and after each takes what the decoder has,
    // releasing each picture at once unless keep is set.
    std::vector<kova_hw_frame> run(bool flush_at_end, int stop_after = -1, bool keep = false)
    {
        std::vector<kova_hw_frame> got;
        AVPacket *pkt = av_packet_alloc();
        int submitted = 0;
        while (pkt && av_read_frame(fmt, pkt) == 0) {
            if (pkt->stream_index == video) {
                EXPECT_EQ(t->hw_submit(t->ctx, dec, pkt->data, pkt->size, pkt->pts, pkt->dts,
                                       pkt->flags & AV_PKT_FLAG_KEY ? 1 : 0), 0);
                kova_hw_frame f{};
                // At most one picture is taken per packet, so a decoder with latency still holds
                // some when the loop ends.
                if (t->hw_receive(t->ctx, dec, &f) == 0) take(got, f, keep);
                submitted++;
            }
            av_packet_unref(pkt);
            // Counts video packets only; the default of -1 reads the file to its end.
            if (stop_after >= 0 && submitted >= stop_after) break;
        }
        av_packet_free(&pkt);
        if (flush_at_end) {
            t->hw_flush(t->ctx, dec);
            kova_hw_frame f{};
            while (t->hw_receive(t->ctx, dec, &f) == 0) take(got, f, keep);
        }
        return got;
    }
    void take(std::vector<kova_hw_frame> &got, kova_hw_frame &f, bool keep)
    {
        // The record is stored before the release. Without keep, its plain fields such as pts and
        // width stay readable, but the picture behind it is gone.
        got.push_back(f);
        if (!keep) t->hw_frame_free(t->ctx, &f);
    }
    void free_all(std::vector<kova_hw_frame> &frames)
    {
        for (kova_hw_frame &f : frames) t->hw_frame_free(t->ctx, &f);
    }
};

// Expands to several statements, one of them a declaration and one an ASSERT that returns, so it
// belongs directly in a test body.
#define DRIVE(var, host, file)                  \
    KT_REQUIRE_MEDIA(file);                     \
    driver var(host, file);                     \
    ASSERT_GE(var.video, 0)

class RecordingHostDecodes : public testing::TestWithParam<kt::decode_mode> {};

TEST_P(RecordingHostDecodes, EveryPictureWithItsTime)
{
    kt::recording_host host;
    host.accept("h264").decode_with(GetParam());
    DRIVE(d, host, "h264.mp4");
    ASSERT_TRUE(d.open());
    std::vector<kova_hw_frame> frames = d.run(true);
    ASSERT_EQ(frames.size(), 150u);
    std::vector<int64_t> pts;
    for (const kova_hw_frame &f : frames) pts.push_back(f.pts);
    // Sorted first because only the ffmpeg mode is held to presentation order; the synthetic mode
    // must merely deliver each time once.
    std::sort(pts.begin(), pts.end());
    // Times come back in 100 ns ticks, whatever the stream's time base: 400000 is 40 ms, so
    // picture 149 stands at 59600000, or 5.96 s.
    for (size_t i = 0; i < pts.size(); i++) EXPECT_EQ(pts[i], static_cast<int64_t>(i) * 400000) << i;
    if (GetParam() == kt::decode_mode::ffmpeg) {
        // Real pictures come out in presentation order.
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].pts, pts[i]);
        EXPECT_EQ(frames[0].width, 320);
        EXPECT_EQ(frames[0].height, 240);
        EXPECT_EQ(frames[0].format, AV_PIX_FMT_YUV420P);
    }
    d.t->hw_close(d.t->ctx, d.dec);
    EXPECT_EQ(host.pictures_freed(), 150);
    EXPECT_TRUE(host.balanced());
}

INSTANTIATE_TEST_SUITE_P(RecordingHost, RecordingHostDecodes,
                         testing::Values(kt::decode_mode::synthetic, kt::decode_mode::ffmpeg));

TEST(RecordingHost, LatencyHoldsPicturesUntilTheFlush)
{
    kt::recording_host host;
    host.accept("all").latency(2);
    DRIVE(d, host, "h264.mp4");
    ASSERT_TRUE(d.open());
    // Two pictures stay inside the decoder, so 5 packets yield 5 - 2 = 3. They are kept unreleased
    // for the holding count below.
    std::vector<kova_hw_frame> frames = d.run(false, 5, true);
    EXPECT_EQ(frames.size(), 3u);
    d.t->hw_flush(d.t->ctx, d.dec);
    kova_hw_frame f{};
    EXPECT_EQ(d.t->hw_receive(d.t->ctx, d.dec, &f), 0);
    frames.push_back(f);
    EXPECT_EQ(d.t->hw_receive(d.t->ctx, d.dec, &f), 0);
    frames.push_back(f);
    // Drained: the end of the stream.
    EXPECT_EQ(d.t->hw_receive(d.t->ctx, d.dec, &f), 2);
    // Packets after a flush start afresh (a seek's flush).
    uint8_t byte = 0;
    EXPECT_EQ(d.t->hw_submit(d.t->ctx, d.dec, &byte, 1, 0, 0, 1), 0);
    // The answer 1 means no picture yet, as opposed to 2 for a drained decoder: the latency
    // applies again from the first new packet.
    EXPECT_EQ(d.t->hw_receive(d.t->ctx, d.dec, &f), 1);
    d.free_all(frames);
    d.t->hw_close(d.t->ctx, d.dec);
    // Counts receives made while an earlier picture was unreleased. The first picture comes with
    // packet 3, so packets 4 and 5 give two, the two pictures after the flush make four, and the
    // drained answer and the one after the new packet make six.
    EXPECT_EQ(host.receives_while_holding(), 6);
    EXPECT_EQ(host.pictures_delivered(), 5);
    EXPECT_EQ(host.pictures_outstanding(), 0);
}

TEST(RecordingHost, ScriptedAnswers)
{
    kt::recording_host host;
    // Call numbers start at 1: the second receive fails with -1 and the third submit answers -7.
    host.accept("all").fail_at(slot::hw_receive, 2).answer(slot::hw_submit, 3, -7);
    DRIVE(d, host, "h264.mp4");
    ASSERT_TRUE(d.open());
    const kova_backend *t = d.t;
    uint8_t byte = 1;
    kova_hw_frame f{};
    std::vector<int64_t> answers;
    for (int i = 0; i < 4; i++) {
        answers.push_back(t->hw_submit(t->ctx, d.dec, &byte, 1, i, i, 0));
        int r = t->hw_receive(t->ctx, d.dec, &f);
        answers.push_back(r);
        if (r == 0) t->hw_frame_free(t->ctx, &f);
    }
    // Read in pairs of submit and receive. In round 3 the submit is refused, yet the receive
    // succeeds with the picture left over from round 2, so three accepted packets give three
    // pictures.
    EXPECT_EQ(answers, (std::vector<int64_t>{0, 0, 0, -1, -7, 0, 0, 0}));
    // The picture of the failed receive is given out by the next one.
    EXPECT_EQ(host.pictures_delivered(), 3);

    host.refuse(slot::hw_probe);
    EXPECT_EQ(t->hw_probe(t->ctx, &d.desc), 0);
    host.refuse(slot::hw_open);
    EXPECT_EQ(t->hw_open(t->ctx, &d.desc), nullptr);
    // A null decoder is logged as result 0. The last entry is looked at because opening the driver
    // already logged a successful call.
    EXPECT_EQ(host.calls(slot::hw_open).back().result, 0);
    t->hw_close(t->ctx, d.dec);
    EXPECT_TRUE(host.balanced());
}

TEST(RecordingHost, BooksCatchEngineMistakes)
{
    kt::recording_host host;
    host.accept("all");
    DRIVE(d, host, "h264.mp4");
    ASSERT_TRUE(d.open());
    const kova_backend *t = d.t;
    uint8_t byte = 1;
    kova_hw_frame f{};
    ASSERT_EQ(t->hw_submit(t->ctx, d.dec, &byte, 1, 0, 0, 1), 0);
    ASSERT_EQ(t->hw_receive(t->ctx, d.dec, &f), 0);
    // Two records now name one picture. Releasing through the copy clears only the copy's pointer,
    // so f still refers to the released picture.
    kova_hw_frame copy = f;
    t->video_present(t->ctx, &copy, nullptr, 0, 1);
    t->hw_frame_free(t->ctx, &copy);
    EXPECT_EQ(copy.frame, nullptr);
    t->hw_frame_free(t->ctx, &f);                  // the same picture again
    t->video_present(t->ctx, &f, nullptr, 0, 1);   // presented after its release
    kova_video_frame sw{};
    t->video_present(t->ctx, &f, &sw, 0, 1);       // both records
    t->video_present(t->ctx, nullptr, nullptr, 0, 1);
    t->hw_close(t->ctx, d.dec);
    t->hw_close(t->ctx, d.dec);                    // closed twice
    EXPECT_EQ(t->hw_submit(t->ctx, d.dec, &byte, 1, 0, 0, 1), -1);
    // The release through the copy was proper; only the second one, through f, counts.
    EXPECT_EQ(host.bad_frees(), 1);
    // Both presents of f after the release count, including the one that also passes a software
    // record.
    EXPECT_EQ(host.stale_presents(), 2);
    // A present must carry exactly one of the two records: one call passed both and one passed
    // neither.
    EXPECT_EQ(host.present_violations(), 2);
    // The second close and the submit to the closed decoder.
    EXPECT_EQ(host.bad_decoder_calls(), 2);
    EXPECT_FALSE(host.balanced());
}

TEST(RecordingHost, AudioClockFollowsWrites)
{
    kt::recording_host host;
    host.audio_clock_follows_writes();
    const kova_backend *t = host.table();
    // The clock has no value until something is written.
    EXPECT_EQ(t->audio_clock(t->ctx), -1);
    t->audio_configure(t->ctx, 0, 0, 3, "");
    uint8_t pcm[4096] = {};
    const uint8_t *planes[1] = {pcm};
    int32_t bytes = sizeof pcm;
    // The clock moves to the end of the written audio, its pts plus the duration of its frames.
    t->audio_write(t->ctx, planes, &bytes, 480, 10000000);
    EXPECT_EQ(t->audio_clock(t->ctx), 10000000 + 100000); // 480 frames at 48000 Hz
    t->audio_configure(t->ctx, 44100, 2, 3, "stereo");
    t->audio_write(t->ctx, planes, &bytes, 441, -1);
    // A write without a pts (-1) continues where the last one ended, even across a new
    // configuration: 441 frames at 44100 Hz add another 10 ms.
    EXPECT_EQ(t->audio_clock(t->ctx), 10000000 + 100000 + 100000);
    t->audio_flush(t->ctx);
    EXPECT_EQ(t->audio_clock(t->ctx), -1);
    // Clock reads are recorded too, so the text is the full order of calls.
    EXPECT_EQ(host.sequence_text(),
              "audio_clock audio_configure audio_write audio_clock audio_configure audio_write audio_clock "
              "audio_flush audio_clock");
    // The byte count is recorded as passed in, not worked out from the 480 frames.
    EXPECT_EQ(host.calls(slot::audio_write)[0].bytes, 4096);
    EXPECT_EQ(host.calls(slot::audio_write)[1].pts, -1);
}

TEST(RecordingHost, TablesFollowTheConfiguration)
{
    kt::recording_host host(2, "x");
    const kova_backend *full = host.table();
    const kova_backend *v1 = host.table_v1();
    EXPECT_EQ(full->abi, 2);
    EXPECT_EQ(v1->abi, 1);
    EXPECT_EQ(v1->ctx, &host);
    EXPECT_NE(full->hw_open, nullptr);
    // Both table pointers were taken before this, so the checks below show that the tables are
    // live and not snapshots.
    host.without(slot::hw_open).without(slot::audio_discontinuity);
    EXPECT_EQ(full->hw_open, nullptr);
    EXPECT_EQ(v1->hw_open, nullptr);
    EXPECT_EQ(full->audio_discontinuity, nullptr);
    // Removing one slot leaves its neighbours in place.
    EXPECT_NE(full->audio_configure_ex, nullptr);
    for (auto *r : full->reserved_a) EXPECT_EQ(r, nullptr);
    for (auto *r : full->reserved_b) EXPECT_EQ(r, nullptr);
    host.set_name(nullptr);
    EXPECT_EQ(full->name, nullptr);
    // A version 1 table ends where the first reserved block begins.
    EXPECT_EQ(kt::backend_v1_size, offsetof(kova_backend, reserved_a));
}

} // namespace
