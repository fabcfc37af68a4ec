// The next-due query: after each pump it names the moment the next
// picture, audio write or subtitle change is due, exactly (a nanosecond
// before it nothing happens, at it the work is done), so a host that sleeps
// until then presents every picture on time.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"
#include "support/stepping_clock.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;
constexpr const char *kFilm = "film24.mp4";
constexpr int64_t kPeriod24 = S / 24;  // the engine's frame period of 24 fps, truncated

int64_t status_due(kova_engine *e)
{
    const std::string doc = kova_status_json(e);
    const std::string key = "\"next_due_ticks\":";
    const size_t at = doc.rfind(key);
    if (at == std::string::npos) return -2;
    // The member closes the document.
    EXPECT_EQ(doc.find_first_of(",}", at + key.size()), doc.size() - 1) << doc;
    return std::stoll(doc.substr(at + key.size()));
}

// Pumps while work is due at once (a pump stops after 128 passes): what is
// left waits for the clock.
void settle(kova_engine *e)
{
    for (int i = 0; i < 1000 && kova_next_due_ticks(e) >= 0 && kova_next_due_ticks(e) <= kova_clock_now(e); i++)
        ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
}

// Calls that show something to the user.
int host_events(const kt::recording_host &host)
{
    return host.count(slot::video_present) + host.count(slot::audio_write) + host.count(slot::subtitle_overlay) +
           host.count(slot::subtitle_clear);
}

struct due_case {
    const char *name;
    double rate;
    int64_t seek_to;  // -1 none
};

void PrintTo(const due_case &c, std::ostream *os)
{
    *os << c.name;
}

class NextDuePicture : public testing::TestWithParam<due_case> {};

// Video alone on the system clock with a hand-moved time: the reported tick
// is the next picture's pts minus one frame period (the video step's rule),
// and the reported nanosecond is the first at which the clock, running at
// the rate, gets there: one before it the pump presents nothing, at it the
// pump presents exactly that picture.
TEST_P(NextDuePicture, IsTheNextPicturesMomentExactly)
{
    const due_case &c = GetParam();
    KT_REQUIRE_MEDIA(kFilm);
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media(kFilm).c_str(), "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -1, -2, -1, -1), 0);
    // Anchored on the hand-moved time first.
    ASSERT_EQ(kova_play(e), 0);
    ASSERT_EQ(kova_set_rate(e, c.rate), 0);

    std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media(kFilm), 0);
    std::sort(frames.begin(), frames.end());
    ASSERT_GT(frames.size(), 90u);
    if (c.seek_to >= 0) {
        ASSERT_EQ(kova_seek(e, c.seek_to, 0), 0);
    }
    settle(e);
    // At a picture's time the one after it is due too (one period early).
    ASSERT_EQ(host.count(slot::video_present), 2);

    for (int checked = 0; checked < 24; checked++) {
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        const auto next = std::upper_bound(frames.begin(), frames.end(), shown.back().pts);
        ASSERT_NE(next, frames.end());
        const int64_t due = kova_next_due_ticks(e);
        ASSERT_EQ(due, *next - kPeriod24) << "after the picture at " << shown.back().pts;
        EXPECT_EQ(status_due(e), due);
        const int64_t due_ns = kova_next_due_ns(e);
        ASSERT_GT(due_ns, e.now_ns);

        e.now_ns = due_ns - 1;
        ASSERT_GE(kova_pump(e, 0), 0);
        ASSERT_EQ(host.count(slot::video_present), static_cast<int>(shown.size())) << "early, before " << *next;
        e.now_ns = due_ns;
        ASSERT_GE(kova_pump(e, 0), 0);
        ASSERT_EQ(host.count(slot::video_present), static_cast<int>(shown.size()) + 1) << "not at " << *next;
        EXPECT_EQ(host.calls(slot::video_present).back().pts, *next);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NextDuePicture,
                         testing::Values(due_case{"rate_1", 1.0, -1}, due_case{"rate_2", 2.0, -1},
                                         due_case{"rate_half", 0.5, -1}, due_case{"seek_rate_1", 1.0, 25 * S / 10},
                                         due_case{"seek_rate_2", 2.0, 25 * S / 10}),
                         [](const testing::TestParamInfo<due_case> &p) { return std::string(p.param.name); });

// Audio alone: due when what was written reaches no more than 0.3 s past the
// clock; one nanosecond before nothing is written, at it the next chunk is.
TEST(NextDueAudio, IsWhenTheWrittenAudioRunsShort)
{
    KT_REQUIRE_MEDIA(kFilm);
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media(kFilm).c_str(), "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -2, -1, -1, -1), 0);
    ASSERT_EQ(kova_play(e), 0);
    ASSERT_EQ(kova_set_rate(e, 2.0), 0);
    settle(e);
    for (int checked = 0; checked < 20; checked++) {
        const int writes = host.count(slot::audio_write);
        ASSERT_GT(writes, 0);
        const int64_t due = kova_next_due_ticks(e);
        ASSERT_EQ(due, e->audio_written_until - 3 * S / 10);
        const int64_t due_ns = kova_next_due_ns(e);
        ASSERT_GT(due_ns, e.now_ns);
        e.now_ns = due_ns - 1;
        ASSERT_GE(kova_pump(e, 0), 0);
        ASSERT_EQ(host.count(slot::audio_write), writes);
        e.now_ns = due_ns;
        ASSERT_GE(kova_pump(e, 0), 0);
        ASSERT_EQ(host.count(slot::audio_write), writes + 1);
    }
}

// Paused: nothing is due (-1), except the landing picture of a seek, which
// is due at once; once it is shown nothing is due again. The end: -1.
TEST(NextDuePaused, IsNothingButALandingPicture)
{
    KT_REQUIRE_MEDIA(kFilm);
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media(kFilm).c_str(), "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_next_due_ticks(e), -1);  // not yet playing
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_next_due_ticks(e), 0);
    settle(e);
    EXPECT_GT(kova_next_due_ticks(e), kova_clock_now(e));
    ASSERT_EQ(kova_pause(e), 0);
    EXPECT_EQ(kova_next_due_ticks(e), -1);
    EXPECT_EQ(kova_next_due_ns(e), -1);
    EXPECT_EQ(status_due(e), -1);

    ASSERT_EQ(kova_seek(e, 2 * S, 0), 0);
    EXPECT_EQ(kova_next_due_ticks(e), kova_clock_now(e));
    EXPECT_EQ(kova_next_due_ns(e), e.now_ns);
    const int shown = host.count(slot::video_present);
    ASSERT_GE(kova_pump(e, 0), 0);
    EXPECT_GT(host.count(slot::video_present), shown);
    EXPECT_EQ(host.calls(slot::video_present)[static_cast<size_t>(shown)].pts, 2 * S);
    EXPECT_EQ(kova_next_due_ticks(e), -1);

    // Played to its end, the source has nothing more due.
    ASSERT_EQ(kova_play(e), 0);
    int r = 0;
    for (int i = 0; i < 100000 && (r != 2 || kova_next_due_ticks(e) >= 0); i++) {
        r = kova_pump(e, 0);
        ASSERT_GE(r, 0);
        const int64_t due_ns = kova_next_due_ns(e);
        if (due_ns > e.now_ns) e.now_ns = due_ns;
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(kova_next_due_ticks(e), -1);
}

// A host that sleeps until the reported moment on a machine where every
// reading of the time costs 50 us: every picture of the 24 fps file is
// presented, none dropped, none presented by a pump that began more than
// 2 ms after the picture's moment (it never oversleeps), with the audio
// written beside; and it never wakes for nothing.
TEST(NextDueSleepingHost, PresentsEveryPictureOnTime)
{
    KT_REQUIRE_MEDIA(kFilm);
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media(kFilm).c_str(), "{\"clock_system\":true}"));
    ASSERT_NE(e.get(), nullptr);
    kt::stepping_clock clock;
    clock.step_ns = 50000;
    e->clock_ns = kt::stepping_clock::read;
    e->clock_ns_opaque = &clock;
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);

    std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media(kFilm), 0);
    std::sort(frames.begin(), frames.end());
    ASSERT_GT(frames.size(), 90u);

    int idle_wakes = 0, pumps = 0, r = 0;
    int64_t worst_late = 0;
    bool slept = false;
    for (; pumps < 20000; pumps++) {
        const int before = host_events(host);
        const size_t shown = host.calls(slot::video_present).size();
        const int64_t woke = kova_clock_now(e);
        r = kova_pump(e, 0);
        ASSERT_GE(r, 0) << kova_last_error(e);
        const std::vector<kt::call> presents = host.calls(slot::video_present);
        for (size_t i = shown; i < presents.size() && slept; i++)
            worst_late = std::max(worst_late, woke - (presents[i].pts - kPeriod24));
        if (slept && host_events(host) == before) idle_wakes++;
        const int64_t due_ns = kova_next_due_ns(e);
        if (due_ns < 0) break;
        // Sleeps until then.
        slept = due_ns > clock.now;
        if (slept) clock.now = due_ns;
    }
    EXPECT_EQ(kova_pump(e, 0), 2);
    std::vector<int64_t> pts;
    for (const kt::call &c : host.calls(slot::video_present)) pts.push_back(c.pts);
    EXPECT_EQ(pts, frames);
    EXPECT_EQ(e->dropped, 0);
    EXPECT_LE(worst_late, 2 * S / 1000);
    EXPECT_GT(host.count(slot::audio_write), 150);
    // Every wake that found a future moment did the work due then.
    EXPECT_EQ(idle_wakes, 0);
}

} // namespace

namespace {

// The README's host that sleeps until work is due plays the 24 fps file at
// 1.5x to its end on the real clock: every picture presented or (on a
// loaded machine) dropped, and it wakes no more often than there are
// pictures and audio chunks to hand over (a 1 ms poll would wake 2700
// times).
TEST(NextDueReadmeHost, PlaysEveryPictureSleepingBetween)
{
    KT_REQUIRE_MEDIA(kFilm);
    const kt::command_result r = kt::run_command(std::string("timeout 60 ") + KOVA_SLEEPING_HOST_PATH + " " +
                                                 kt::shell_quote(kt::media(kFilm)) + " 1.5 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    int pictures = -1, dropped = -1;
    long wakes = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "%d pictures, %d dropped, %ld wakes", &pictures, &dropped, &wakes), 3) << r.out;
    EXPECT_EQ(pictures + dropped, static_cast<int>(kt::ffprobe_frame_ticks(kt::media(kFilm), 0).size()));
    EXPECT_GT(pictures, 0);
    // 96 pictures and about 190 AAC frames stretched into chunks.
    EXPECT_LT(wakes, 400);
}

} // namespace
