// The work of accurate seeks: the packets a landing hands its decoder,
// against what FFmpeg's decoder needs when it is fed from the key frame
// before the target until the target picture comes out (the least any
// player can decode), over 20 seeded targets; and the landing's limits,
// which count work, with the clock only as a far outer guard.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av_ptr.h"
#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/stepping_clock.h"

namespace {

constexpr int64_t kSecond = 10000000;

// The video packets of a file in decoding order, read once with FFmpeg.
struct packet_list {
    AVFormatContext *fmt = nullptr;
    int video = -1;
    std::vector<AVPacket *> packets;

    explicit packet_list(const std::string &path)
    {
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
        if (avformat_find_stream_info(fmt, nullptr) < 0) return;
        video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket *pkt = av_packet_alloc();
        while (video >= 0 && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == video) packets.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    ~packet_list()
    {
        for (AVPacket *p : packets) av_packet_free(&p);
        avformat_close_input(&fmt);
    }
    packet_list(const packet_list &) = delete;
    packet_list &operator=(const packet_list &) = delete;

    // Packets a fresh decoder takes, fed from the last key packet at or
    // before the picture with presentation time pts, until that picture
    // comes out; 0 when it never does.
    int64_t needed_for(int64_t pts) const
    {
        size_t key = packets.size();
        for (size_t i = 0; i < packets.size(); i++)
            if ((packets[i]->flags & AV_PKT_FLAG_KEY) && packets[i]->pts <= pts &&
                (key == packets.size() || packets[i]->pts >= packets[key]->pts))
                key = i;
        if (key == packets.size()) return 0;
        const AVCodecParameters *par = fmt->streams[video]->codecpar;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext *dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, par);
        dec->thread_count = 1;
        dec->pkt_timebase = fmt->streams[video]->time_base;
        int64_t fed = 0;
        bool found = false;
        if (avcodec_open2(dec, codec, nullptr) == 0) {
            AVFrame *frame = av_frame_alloc();
            for (size_t i = key; i <= packets.size() && !found; i++) {
                avcodec_send_packet(dec, i < packets.size() ? packets[i] : nullptr);
                if (i < packets.size()) fed++;
                while (!found && avcodec_receive_frame(dec, frame) == 0) {
                    found = frame->best_effort_timestamp == pts;
                    av_frame_unref(frame);
                }
            }
            av_frame_free(&frame);
        }
        avcodec_free_context(&dec);
        return found ? fed : 0;
    }
};

struct work_case {
    const char *name;
    const char *file;
    double play_first_s; // media seconds played before the seeks (0: none)
    double most;         // packets decoded over packets needed
};

void PrintTo(const work_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekWork : public testing::TestWithParam<work_case> {};

// Every landing is FFmpeg's first picture of the window, and all the
// landings together decode at most 1.2 times the packets that decoding from
// each target's key frame needs. MPEG-TS seeks land between key frames, so
// its landing has to go back by the key-frame interval (learnt from the
// packets when the file is fresh, from the playback's reads otherwise). A
// demuxer with an index lands on that key frame itself, also when it lies
// inside the window after the target: exactly the least.
TEST_P(SeekWork, DecodesAtMostAFifthMoreThanFromTheKeyFrameBeforeEachTarget)
{
    const work_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    const std::string path = kt::media(c.file);
    const packet_list list(path);
    ASSERT_GE(list.video, 0);
    ASSERT_FALSE(list.packets.empty());

    kt::player e(kova_open_path(path.c_str(), nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    const int v = e->sel_video;
    ASSERT_EQ(e->streams[v].index, list.video);
    const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(path, list.video);
    ASSERT_FALSE(frames.empty());
    if (c.play_first_s > 0) {
        ASSERT_EQ(kova_play(e), 0);
        while (kova_clock_now(e) < static_cast<int64_t>(c.play_first_s * kSecond) && kova_pump(e, 0) != 2)
            e.now_ns += 10000000;
    }

    const int64_t half = kova_frame_period(&e->streams[v]) / 2;
    std::mt19937_64 rng(7);
    const auto span = static_cast<uint64_t>(kova_duration_ticks(e) - kSecond);
    int64_t decoded = 0, needed = 0;
    for (int i = 0; i < 20; i++) {
        const auto target = static_cast<int64_t>(rng() % span);
        ASSERT_EQ(kova_seek(e, target, 0), 0);
        const int64_t expected = *std::lower_bound(frames.begin(), frames.end(), target - half);
        ASSERT_EQ(kova_last_seek_landed_ticks(e), expected) << "target " << target;
        ASSERT_NE(e->streams[v].held_frame, nullptr);
        const int64_t least = list.needed_for(e->streams[v].held_frame->best_effort_timestamp);
        ASSERT_GT(least, 0) << "target " << target;
        decoded += e->landing_packets;
        needed += least;
    }
    EXPECT_LE(static_cast<double>(decoded), c.most * static_cast<double>(needed))
        << decoded << " packets decoded, " << needed << " needed";
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekWork,
                         testing::Values(work_case{"ts_fresh", "seek12.ts", 0, 1.2},
                                         work_case{"ts_played", "seek12.ts", 4.5, 1.2},
                                         work_case{"mkv_fresh", "seek12.mkv", 0, 1.0},
                                         work_case{"mp4_fresh", "h264.mp4", 0, 1.0}),
                         [](const testing::TestParamInfo<work_case> &p) { return std::string(p.param.name); });

// --- limits ---------------------------------------------------------------------------

using kt::stepping_clock;

struct slow_case {
    const char *name;
    int64_t step_ns;
    bool found; // the grab finds its picture
};

void PrintTo(const slow_case &c, std::ostream *os)
{
    *os << c.name;
}

class GrabLimits : public testing::TestWithParam<slow_case> {};

// A grab 3.3 s into the file decodes from the key frame at 2 s, about 90
// steps: where each takes 100 ms it still returns the picture it returns on
// a fast machine; only the clock's far outer guard (60 s) ends it.
TEST_P(GrabLimits, AreWorkWithTheClockAsAFarGuard)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const slow_case &c = GetParam();
    kt::player e(kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    const int n = kova_grab_frame(e, 33 * kSecond / 10, 64, 36, nullptr, 0);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> fast(static_cast<size_t>(n)), slow(static_cast<size_t>(n), 0);
    ASSERT_EQ(kova_grab_frame(e, 33 * kSecond / 10, 64, 36, fast.data(), n), n);

    stepping_clock clock;
    clock.step_ns = c.step_ns;
    e->clock_ns = stepping_clock::read;
    e->clock_ns_opaque = &clock;
    const int r = kova_grab_frame(e, 33 * kSecond / 10, 64, 36, slow.data(), n);
    if (c.found) {
        ASSERT_EQ(r, n);
        EXPECT_EQ(slow, fast);
    } else {
        EXPECT_EQ(r, KOVA_E_CODEC);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, GrabLimits,
                         testing::Values(slow_case{"hundred_ms_a_reading", 100000000, true},
                                         slow_case{"ten_seconds_a_reading", 10000000000, false}),
                         [](const testing::TestParamInfo<slow_case> &p) { return std::string(p.param.name); });

// Key frames every 8 s beside 3000 small audio packets a second: one
// key-frame interval is about 24,000 packets read, more than the landing's
// floor of 20,000 steps.
const std::string &long_groups()
{
    static kt::temp_dir dir;
    static std::string path;
    static bool done = false;
    if (done) return path;
    done = true;
    const std::string file = dir.file("long_groups.mkv");
    if (kt::run_command("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                        "anullsrc=r=48000:cl=mono:n=16 -t 20 -c:v libx264 -preset ultrafast -x264-params "
                        "keyint=200:min-keyint=200:scenecut=0 -bf 0 -c:a pcm_s16le -f matroska " +
                        kt::shell_quote(file) + " 2>&1")
            .status == 0)
        path = file;
    return path;
}

class SeekStepLimit : public testing::TestWithParam<bool> {};

// A seek to 15 s decodes from the key frame at 8 s: about 21,000 steps. Once
// playback has read two key frames (0 and 8 s) the limit is four such
// intervals and the seek lands; before, it is 20,000 steps and the seek
// gives up on the target itself.
TEST_P(SeekStepLimit, IsFourKeyFrameIntervalsOnceTheStreamShowedThem)
{
    if (long_groups().empty()) KT_SKIP_OR_FAIL("could not make the long-group file");
    const bool played = GetParam();
    kt::player e(kova_open_path(long_groups().c_str(), nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    if (played) {
        ASSERT_EQ(kova_play(e), 0);
        while (kova_clock_now(e) < 9 * kSecond && kova_pump(e, 0) != 2) e.now_ns += 10000000;
        ASSERT_GT(e->streams[e->sel_video].key_gap_reads, 20000 / 4);
    }
    const int64_t target = 15 * kSecond + 1;
    ASSERT_EQ(kova_seek(e, target, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(e), played ? 15 * kSecond : target);
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekStepLimit, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "played" : "unplayed");
                         });

} // namespace
