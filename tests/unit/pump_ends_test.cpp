// Selections that leave the pump nothing to pace it by: nothing selected at
// all, and subtitles without video and audio (local and remote sources).
// Each must read paced by the clock and end.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

constexpr int64_t S = 10000000;

kova_engine *open_media(const char *file, const char *config = nullptr)
{
    return kova_open_path(kt::media(file).c_str(), config);
}

// Nothing to play: the first call answers 2 and reads nothing, whatever the
// clock; selecting a stream again plays it.
TEST(PumpEnds, NothingSelectedEndsAtOnce)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -2, -2, -2, -2), 0);
    ASSERT_EQ(kova_play(e), 0);
    const int64_t read = e->bytes_read;
    EXPECT_EQ(kova_pump(e, 0), 2);
    EXPECT_EQ(kova_pump(e, 5), 2);
    EXPECT_EQ(e->bytes_read, read);
    EXPECT_EQ(kova_eof(e), 0);

    ASSERT_EQ(kova_select(e, 0, -1, -1, -1), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(host.calls(kt::slot::video_present).size(), 150u);
}

// Pumps with the hand clock moving 10 ms per call until the pump answers 2;
// the clock reading of that call, or -1 when it never came.
int64_t clock_at_end(kt::player &e, int max_calls = 3000)
{
    for (int i = 0; i < max_calls; i++) {
        e.now_ns += 10000000;
        const int r = kova_pump(e, 0);
        EXPECT_GE(r, 0) << kova_last_error(e);
        if (r == 2) return kova_clock_now(e);
    }
    return -1;
}

// Subtitles alone, from a file of subtitles only and from a file with video
// and audio beside them: the source is read paced by the clock (not to its
// end at once) and ends when its last cue (3.0-4.0 s) has ended.
TEST(PumpEnds, SubtitlesAloneReadByTheClockAndEnd)
{
    struct {
        const char *file;
        int sub;
    } cases[] = {{"subs_only.mkv", 0}, {"av.mkv", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        KT_REQUIRE_MEDIA(c.file);
        kt::recording_host host;
        kt::player e(open_media(c.file), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        ASSERT_EQ(kova_select(e, -2, -2, c.sub, -1), 0);
        ASSERT_EQ(kova_play(e), 0);
        // The packet of the second cue (3.0 s) is not read before 2 s.
        while (kova_clock_now(e) < 15 * S / 10) {
            e.now_ns += 10000000;
            ASSERT_EQ(kova_pump(e, 0) == 2, false);
        }
        EXPECT_EQ(kova_eof(e), 0);
        const int64_t end = clock_at_end(e);
        EXPECT_GE(end, 4 * S);
        EXPECT_LT(end, 4 * S + S / 10);
        EXPECT_EQ(kova_eof(e), 1);
        // Both cues were on screen.
        EXPECT_EQ(host.calls(kt::slot::subtitle_overlay).size(), 2u);
    }
}

// Over HTTP the cues come only from what the pump reads: each is stored
// before it is due and shown, the same cues a scan of the local file finds.
TEST(PumpEnds, RemoteSubtitlesAloneGetTheirCues)
{
    KT_REQUIRE_MEDIA("subs_only.mkv");
    kt::player local(open_media("subs_only.mkv"));
    ASSERT_NE(local.get(), nullptr);
    ASSERT_EQ(kova_sub_count(local), 2);

    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kt::recording_host host;
    kt::player e(kova_open_path(server.url("subs_only.mkv").c_str(), nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->remote, 1);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -2, -2, 0, -1), 0);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(e->streams[0].nb_cues, 0);
    while (kova_clock_now(e) < S) {
        e.now_ns += 10000000;
        ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
    }
    EXPECT_GE(e->streams[0].nb_cues, 1);
    const int64_t end = clock_at_end(e);
    EXPECT_GE(end, 4 * S);
    EXPECT_LT(end, 4 * S + S / 10);
    const kova_stream *s = &e->streams[0];
    ASSERT_EQ(s->nb_cues, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(s->cues[i].start_ticks, local->streams[0].cues[i].start_ticks);
        EXPECT_EQ(s->cues[i].end_ticks, local->streams[0].cues[i].end_ticks);
        EXPECT_STREQ(s->cues[i].text, local->streams[0].cues[i].text);
    }
    // (A cue stored while another is on screen may send that one again.)
    std::set<int64_t> starts;
    for (const kt::call &c : host.calls(kt::slot::subtitle_overlay)) starts.insert(c.pts);
    EXPECT_EQ(starts, (std::set<int64_t>{S, 3 * S}));
}

} // namespace
