// Whole playbacks through kova_pump with the fake backend as the host: the
// log lists every picture at the time ffprobe gives it, decoded by the fake
// host decoder or in software as the options say.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "fake/fake.h"
#include "support/media.h"
#include "support/playback.h"

namespace {

struct fake_log {
    std::vector<int64_t> frames;
    std::vector<int> hw;
    int presented = -1;
};

fake_log read_log(kova_engine *e)
{
    fake_log log;
    rapidjson::Document doc;
    doc.Parse(kova_fake_log_json(e));
    if (doc.HasParseError() || !doc.IsObject()) return log;
    log.presented = doc["presented"].GetInt();
    for (const auto &v : doc["frames"].GetArray()) log.frames.push_back(v.GetInt64());
    for (const auto &v : doc["hw"].GetArray()) log.hw.push_back(v.GetInt());
    return log;
}

struct playback_case {
    const char *file;
    const char *options;
    int hw;     // the flag every logged picture carries
    bool audio; // audio plays too, and the fake's audio clock times the pictures
};

class FakePlayback : public testing::TestWithParam<playback_case> {};

TEST_P(FakePlayback, LogsEveryPictureAtItsTime)
{
    const playback_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::player e(kova_open_path(kt::media(c.file).c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, -1, c.audio ? -1 : -2, -2, -2), 0);
    if (c.audio) {
        ASSERT_GE(e->sel_audio, 0);
    }
    ASSERT_EQ(kova_install_fake_backend(e, c.options), 0);
    ASSERT_EQ(kova_play(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2) << "calls " << run.calls;
    EXPECT_TRUE(run.errors.empty()) << run.messages[0];

    const fake_log log = read_log(e);
    EXPECT_EQ(log.frames, kt::ffprobe_frame_ticks(kt::media(c.file), e->sel_video));
    EXPECT_EQ(log.hw, std::vector<int>(log.frames.size(), c.hw));
    EXPECT_EQ(log.presented, static_cast<int>(log.frames.size()));
    EXPECT_EQ(kova_fake_video_frames(e), log.presented);
    ASSERT_EQ(e->fallback_count, c.hw ? 0 : 1);
    if (!c.hw) {
        EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_PROBE);
    }
    EXPECT_EQ(e->fake_state->audio_writes > 0, c.audio);
}

INSTANTIATE_TEST_SUITE_P(Fake, FakePlayback,
                         testing::Values(playback_case{"h264.mp4", R"({"hw":"h264"})", 1, false},
                                         playback_case{"h264.mp4", nullptr, 0, false},
                                         playback_case{"hevc8.mkv", R"({"hw":"h264"})", 0, false},
                                         playback_case{"hevc8.mkv", R"({"hw":"hevc"})", 1, false},
                                         playback_case{"mpeg2.mpg", R"({"hw":"mpeg2"})", 1, false},
                                         playback_case{"vp9.webm", R"({"hw":"mpeg2, vp9"})", 1, false},
                                         playback_case{"av.mkv", R"({"hw":"h264"})", 1, true},
                                         playback_case{"av.mkv", nullptr, 0, true}),
                         [](const testing::TestParamInfo<playback_case> &p) {
                             std::string n = std::string(p.param.file) + (p.param.hw ? "_host" : "_software") +
                                             (p.param.audio ? "_with_audio" : "");
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

// PCM at 8 kHz: the fake's clock counts what was written at the announced
// rate, so the engine keeps asking for audio and the source plays to its end.
TEST(FakePlayback, AudioAtItsOwnRatePlaysToTheEnd)
{
    KT_REQUIRE_MEDIA("tone8k.wav");
    kt::player e(kova_open_path(kt::media("tone8k.wav").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_GE(e->sel_audio, 0);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_play(e), 0);
    const kt::pump_run run = kt::pump_to_end(e, 20000);
    EXPECT_EQ(run.last, 2) << "calls " << run.calls;
    EXPECT_TRUE(run.errors.empty());
    // Two seconds written, and the clock at their end (from there it goes
    // on with the system clock).
    EXPECT_EQ(e->audio_written_until, 2 * 10000000LL);
    EXPECT_GE(kova_clock_now(e), 2 * 10000000LL);
}

// The tenth hw_receive fails: one fallback with reason 3; the pictures up to
// then came from the fake host decoder, every later one from software. The
// fake's audio clock times the pictures, so the gap the switch leaves (the
// software decoder resumes at the next key picture) is stepped over.
TEST(FakePlayback, InjectedFailureSwitchesToSoftwareOnce)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_GE(e->sel_audio, 0);
    ASSERT_EQ(kova_install_fake_backend(e, R"({"hw":"all","hw_fail_frame":10})"), 0);
    ASSERT_EQ(kova_play(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2) << "calls " << run.calls;

    ASSERT_EQ(e->fallback_count, 1);
    EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_DECODE);
    EXPECT_EQ(e->fake_state->hw_receive_calls, 10);
    const fake_log log = read_log(e);
    ASSERT_FALSE(log.frames.empty());
    EXPECT_EQ(log.hw.front(), 1);
    EXPECT_EQ(log.hw.back(), 0);
    for (size_t i = 1; i < log.hw.size(); i++) EXPECT_LE(log.hw[i], log.hw[i - 1]) << "picture " << i;
    for (size_t i = 1; i < log.frames.size(); i++) EXPECT_LT(log.frames[i - 1], log.frames[i]) << "picture " << i;
    EXPECT_EQ(log.frames.back(), 149 * 400000);
    EXPECT_GT(e->fake_state->audio_writes, 0);
}

} // namespace
