// The playback clock and the transport calls, on a hand-driven monotonic
// time: the system clock with its rate, the host's audio clock and its
// frozen last answer, the video-driven clock.
#include <cfloat>
#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;         // ticks per second
constexpr int64_t NS = 1000000000;      // nanoseconds per second

struct engine {
    kova_engine *e;
    int64_t now_ns = 1000 * NS;

    static int64_t read_time(void *self) { return static_cast<engine *>(self)->now_ns; }

    explicit engine(const char *file, const char *config = nullptr)
        : e(kova_open_path(kt::media(file).c_str(), config))
    {
        if (e) {
            e->clock_ns = read_time;
            e->clock_ns_opaque = this;
        }
    }
    ~engine() { kova_close(e); }
    engine(const engine &) = delete;
    operator kova_engine *() const { return e; }
    kova_engine *operator->() const { return e; }
    void wait(double seconds) { now_ns += static_cast<int64_t>(llround(seconds * NS)); }
    // What a seek leaves behind: media time t anchored now.
    void land(int64_t t)
    {
        e->clock_base_ticks = t;
        e->clock_base_ns = now_ns;
        e->audio_clock_seen = 0;
    }
};

#define OPEN(var, file, config)  \
    KT_REQUIRE_MEDIA(file);      \
    engine var(file, config);    \
    ASSERT_NE(var.e, nullptr)

const char *const system_clock = "{\"clock_system\":true}";

// --- system clock -----------------------------------------------------------------

// The open anchors the clock at media time 0: before the first play or seek
// it counts the time since the open, not the raw monotonic time.
TEST(ClockSystem, BeforeAnyPlayItCountsFromTheOpen)
{
    KT_REQUIRE_MEDIA("av.mkv");
    const int64_t before_ns = kova_now_ns();
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), system_clock);
    ASSERT_NE(e, nullptr);
    const int64_t reading = kova_clock_now(e);
    const int64_t since_ns = kova_now_ns() - before_ns;
    EXPECT_GE(reading, 0);
    EXPECT_LE(reading, since_ns / 100);
    EXPECT_EQ(e->clock_base_ticks, 0);
    kova_close(e);

    // On the hand clock, the anchor moved to the hand clock's now.
    OPEN(h, "av.mkv", system_clock);
    h.land(0);
    EXPECT_EQ(kova_clock_now(h), 0);
    h.wait(0.25);
    EXPECT_EQ(kova_clock_now(h), S / 4);
}

// A host that pumps to fill its buffers before it calls play: the pictures
// are judged against the time since the open, and none is dropped.
TEST(ClockSystem, PumpingBeforePlayDropsNothing)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), system_clock);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    for (int i = 0; i < 20; i++) ASSERT_GE(kova_pump(e, 0), 0);
    EXPECT_EQ(e->dropped, 0);
    EXPECT_GE(e->presented, 1);
    kova_close(e);
}

struct rate_case {
    double rate;
    int64_t after_one_second;
};

class ClockRate : public testing::TestWithParam<rate_case> {};

TEST_P(ClockRate, ScalesTheTimeSincePlay)
{
    OPEN(e, "av.mkv", system_clock);
    const int64_t T = 7 * S;
    e.land(T);
    ASSERT_EQ(kova_set_rate(e, GetParam().rate), 0);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_clock_now(e), T);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), T + GetParam().after_one_second);
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockRate,
                         testing::Values(rate_case{1.0, S}, rate_case{2.0, 2 * S}, rate_case{0.5, S / 2},
                                         rate_case{8.0, 8 * S}, rate_case{1.0 / 3.0, 3333333}));

TEST(ClockSystem, RateChangeSplitsTheInterval)
{
    OPEN(e, "av.mkv", system_clock);
    e.land(0);
    ASSERT_EQ(kova_play(e), 0);
    e.wait(0.5);
    ASSERT_EQ(kova_set_rate(e, 2.0), 0);
    EXPECT_EQ(kova_clock_now(e), S / 2);
    e.wait(0.5);
    EXPECT_EQ(kova_clock_now(e), S / 2 + S);
    ASSERT_EQ(kova_set_rate(e, 1.0), 0);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), S / 2 + S + S);
}

class ClockRateRefused : public testing::TestWithParam<double> {};

TEST_P(ClockRateRefused, LeavesRateAndAnchorsAlone)
{
    OPEN(e, "av.mkv", system_clock);
    e.land(3 * S);
    ASSERT_EQ(kova_set_rate(e, 1.5), 0);
    int64_t base_ticks = e->clock_base_ticks, base_ns = e->clock_base_ns;
    e.wait(1.0);
    EXPECT_EQ(kova_set_rate(e, GetParam()), KOVA_E_ARG);
    EXPECT_EQ(e->rate, 1.5);
    EXPECT_EQ(e->clock_base_ticks, base_ticks);
    EXPECT_EQ(e->clock_base_ns, base_ns);
    EXPECT_EQ(kova_last_error_code(e), 0);
    EXPECT_STREQ(kova_last_error(e), "");
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockRateRefused,
                         testing::Values(8.0001, 0.0, -0.0, -1.0, -DBL_MIN, INFINITY, -INFINITY, NAN, 1e9));

TEST(ClockSystem, SmallestRatesAreAccepted)
{
    OPEN(e, "av.mkv", system_clock);
    EXPECT_EQ(kova_set_rate(e, DBL_MIN), 0);
    EXPECT_EQ(kova_set_rate(e, 8.0), 0);
    EXPECT_EQ(e->rate, 8.0);
}

TEST(ClockSystem, PauseThenPlayResumesFromThePause)
{
    OPEN(e, "av.mkv", system_clock);
    e.land(10 * S);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_is_playing(e), 1);
    e.wait(2.0);
    ASSERT_EQ(kova_pause(e), 0);
    EXPECT_EQ(kova_is_playing(e), 0);
    const int64_t at_pause = 12 * S;
    EXPECT_EQ(e->clock_base_ticks, at_pause);
    // The engine does not stop itself: the system reading runs on while
    // paused, until play re-anchors it.
    e.wait(5.0);
    EXPECT_EQ(kova_clock_now(e), at_pause + 5 * S);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_clock_now(e), at_pause);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), at_pause + S);
}

TEST(ClockSystem, SecondPlayAndSecondPauseChangeNothing)
{
    OPEN(e, "av.mkv", system_clock);
    e.land(S);
    ASSERT_EQ(kova_set_rate(e, 2.0), 0);
    ASSERT_EQ(kova_play(e), 0);
    e.wait(1.0);
    int64_t base_ticks = e->clock_base_ticks, base_ns = e->clock_base_ns;
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(e->clock_base_ticks, base_ticks);
    EXPECT_EQ(e->clock_base_ns, base_ns);
    EXPECT_EQ(kova_clock_now(e), S + 2 * S);

    ASSERT_EQ(kova_pause(e), 0);
    base_ticks = e->clock_base_ticks;
    base_ns = e->clock_base_ns;
    e.wait(1.0);
    ASSERT_EQ(kova_pause(e), 0);
    EXPECT_EQ(e->clock_base_ticks, base_ticks);
    EXPECT_EQ(e->clock_base_ns, base_ns);
    EXPECT_EQ(kova_is_playing(e), 0);
}

TEST(ClockSystem, ForcedSystemClockNeverAsksTheHost)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", system_clock);
    host.audio_clock_at(99 * S);
    ASSERT_EQ(host.install(e), 0);
    e.land(S);
    ASSERT_EQ(kova_play(e), 0);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 2 * S);
    // Not even the frozen audio value counts.
    e->audio_clock_seen = 1;
    e->last_audio_clock = 50 * S;
    EXPECT_EQ(kova_clock_now(e), 2 * S);
    EXPECT_EQ(host.count(slot::audio_clock), 0);
}

// --- host audio clock ---------------------------------------------------------------

TEST(ClockAudio, HostClockMinusDelayThenFrozen)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    ASSERT_GE(e->sel_audio, 0);
    host.audio_clock_at(S / 2);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_set_audio_delay(e, S / 10), 0);
    EXPECT_EQ(kova_clock_now(e), 4 * S / 10);
    EXPECT_EQ(e->audio_clock_seen, 1);
    EXPECT_EQ(e->last_audio_clock, S / 2);

    // The host cannot tell any more: the last answer holds, whatever the
    // time and the rate do.
    host.audio_clock_at(-1);
    e.wait(3.0);
    ASSERT_EQ(kova_set_rate(e, 4.0), 0);
    EXPECT_EQ(kova_clock_now(e), 4 * S / 10);
    // The delay applies from the next reading, to the frozen value too.
    ASSERT_EQ(kova_set_audio_delay(e, -S), 0);
    EXPECT_EQ(kova_clock_now(e), S / 2 + S);

    // What a seek or flush does: the frozen value is forgotten and the
    // system clock from the landing time takes over until the host answers.
    e.land(20 * S);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 20 * S + 4 * S);
    host.audio_clock_at(21 * S);
    EXPECT_EQ(kova_clock_now(e), 22 * S);
}

// When the audio ends before the video, the clock goes on from the end of
// the audio on the system clock, at the playback rate: at 2 the pictures
// after the audio come twice as fast as at 1, at 0.5 half as fast.
class ClockAfterTheAudio : public testing::TestWithParam<double> {};

TEST_P(ClockAfterTheAudio, ContinuesAtTheRate)
{
    const double rate = GetParam();
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    ASSERT_GE(e->sel_audio, 0);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_set_rate(e, rate), 0);
    ASSERT_EQ(kova_play(e), 0);
    // The source is read to its end and all of its audio, up to 5 s, was
    // written; the host has played it all.
    e->demux_eof = 1;
    e->audio_written_until = 5 * S;
    kova_q_clear(&e->streams[e->sel_audio].queue);
    av_packet_free(&e->pending_packet);
    host.audio_clock_at(5 * S);
    EXPECT_EQ(kova_clock_now(e), 5 * S);
    EXPECT_EQ(e->audio_clock_done, 1);
    // The host's clock stands still at the end; the clock does not.
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 5 * S + std::llround(rate * S));
    e.wait(0.5);
    EXPECT_EQ(kova_clock_now(e), 5 * S + std::llround(rate * 1.5 * S));
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockAfterTheAudio, testing::Values(1.0, 2.0, 0.5),
                         [](const testing::TestParamInfo<double> &p) {
                             return p.param == 1.0 ? std::string("rate_1") : p.param == 2.0 ? "rate_2" : "rate_half";
                         });

TEST(ClockAudio, NoAnswerYetMeansTheSystemClock)
{
    kt::recording_host host; // answers -1
    OPEN(e, "av.mkv", nullptr);
    ASSERT_EQ(host.install(e), 0);
    e.land(5 * S);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 6 * S);
    EXPECT_EQ(e->audio_clock_seen, 0);
    EXPECT_EQ(host.count(slot::audio_clock), 1);
}

TEST(ClockAudio, WithoutTheSlotOrBackendTheSystemClockRules)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    e.land(5 * S);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 6 * S);
    host.audio_clock_at(S).without(slot::audio_clock);
    ASSERT_EQ(host.install(e), 0);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), 7 * S);
    EXPECT_TRUE(host.log().empty());
}

TEST(ClockAudio, RateDoesNotTouchTheHostClock)
{
    kt::recording_host host;
    OPEN(e, "aac44.m4a", nullptr);
    ASSERT_LT(e->sel_video, 0);
    host.audio_clock_at(3 * S);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_set_rate(e, 8.0), 0);
    e.wait(10.0);
    EXPECT_EQ(kova_clock_now(e), 3 * S);
}

TEST(ClockAudio, PlayAnchorsAtTheAudioReading)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    host.audio_clock_at(4 * S);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(e->clock_base_ticks, 4 * S);
    EXPECT_EQ(e->clock_base_ns, e.now_ns);
    ASSERT_EQ(kova_pause(e), 0);
    EXPECT_EQ(e->clock_base_ticks, 4 * S);
}

// A host's extreme values must not make the reading overflow.
TEST(ClockAudio, ExtremeDelaysSaturate)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    host.audio_clock_at(INT64_MAX);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_set_audio_delay(e, INT64_MIN), 0);
    EXPECT_EQ(kova_clock_now(e), INT64_MAX);
    host.audio_clock_at(0);
    ASSERT_EQ(kova_set_audio_delay(e, INT64_MAX), 0);
    EXPECT_EQ(kova_clock_now(e), -INT64_MAX);
    host.audio_clock_at(-1);
    ASSERT_EQ(kova_set_audio_delay(e, INT64_MIN), 0);
    EXPECT_EQ(kova_clock_now(e), INT64_MAX); // frozen 0 minus the delay
}

TEST(ClockSystem, ExtremeSpansSaturate)
{
    OPEN(e, "av.mkv", system_clock);
    ASSERT_EQ(kova_set_rate(e, 8.0), 0);
    e->clock_base_ticks = INT64_MAX - 5;
    e->clock_base_ns = 0;
    e.now_ns = INT64_MAX;
    EXPECT_EQ(kova_clock_now(e), INT64_MAX);
}

// --- which source, by selection ---------------------------------------------------------

struct source_case {
    const char *what;
    const char *file;
    int video, audio; // selection arguments
    int64_t expect;   // reading after 1 s with base 2 s, host clock at 9 s
    int asks_host;
};

class ClockSource : public testing::TestWithParam<source_case> {};

TEST_P(ClockSource, ChosenAtEveryReading)
{
    const source_case &c = GetParam();
    kt::recording_host host;
    OPEN(e, c.file, nullptr);
    host.audio_clock_at(9 * S);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, c.video, c.audio, -1, -1), 0);
    e.land(2 * S);
    e.wait(1.0);
    EXPECT_EQ(kova_clock_now(e), c.expect);
    EXPECT_EQ(host.count(slot::audio_clock), c.asks_host);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, ClockSource,
    testing::Values(
        // Video alone: the end of the last presented picture, standing still.
        source_case{"video_only", "av.mkv", -1, -2, 2 * S, 0},
        source_case{"video_file", "h264.mp4", -1, -1, 2 * S, 0},
        source_case{"audio_and_video", "av.mkv", -1, -1, 9 * S, 1},
        source_case{"audio_only", "av.mkv", -2, -1, 9 * S, 1},
        source_case{"nothing", "av.mkv", -2, -2, 3 * S, 0}),
    [](const testing::TestParamInfo<source_case> &p) { return std::string(p.param.what); });

TEST(ClockVideo, StandsStillUntilThePumpMovesIt)
{
    OPEN(e, "h264.mp4", nullptr);
    e.land(3 * S);
    ASSERT_EQ(kova_play(e), 0);
    e.wait(10.0);
    EXPECT_EQ(kova_clock_now(e), 3 * S);
    e->clock_base_ticks = 3 * S + 400000; // a presented picture's end
    EXPECT_EQ(kova_clock_now(e), 3 * S + 400000);
}

TEST(ClockVideo, AudioDeselectedIgnoresTheFrozenAudioValue)
{
    kt::recording_host host;
    OPEN(e, "av.mkv", nullptr);
    host.audio_clock_at(9 * S);
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_clock_now(e), 9 * S);
    ASSERT_EQ(kova_select(e, -1, -2, -1, -1), 0);
    e.land(S);
    e->audio_clock_seen = 1;
    EXPECT_EQ(kova_clock_now(e), S);
    // With nothing selected the frozen value comes back.
    ASSERT_EQ(kova_select(e, -2, -1, -1, -1), 0);
    EXPECT_EQ(kova_clock_now(e), 9 * S);
}

// --- state queries ---------------------------------------------------------------------

TEST(Transport, EofReportsTheDemuxerState)
{
    OPEN(e, "h264.mp4", nullptr);
    EXPECT_EQ(kova_eof(e), 0);
    e->demux_eof = 1;
    EXPECT_EQ(kova_eof(e), 1);
}

TEST(Transport, ClosedFlagIsNotConsulted)
{
    OPEN(e, "av.mkv", system_clock);
    e->closed = 1;
    EXPECT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_set_rate(e, 2.0), 0);
    EXPECT_EQ(kova_set_audio_delay(e, 5), 0);
    EXPECT_EQ(kova_pause(e), 0);
    EXPECT_EQ(e->audio_delay_ticks, 5);
    e->closed = 0;
}

} // namespace
