// Selections that leave the pump nothing to pace it by: nothing selected at
// all, and subtitles without video and audio (local and remote sources).
// Each must read paced by the clock and end.
#include <algorithm>
#include <cstdlib>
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

// --- the end of the audio, the end of the source ----------------------------------

// kova_audio_ended (and the status document's "audio_ended") turns 1 only
// once the audio has run out: not while the audio of a badly interleaved
// file is still to come, 10 s behind its video; and back to 0 after a seek.
TEST(PumpEnds, AudioEndedOnlyOnceTheAudioHasRunOut)
{
    struct {
        const char *file;
        int64_t audio_end;
    } cases[] = {{"audio_ends_7s.mkv", 3 * S}, {"late_audio.ts", 12 * S}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        KT_REQUIRE_MEDIA(c.file);
        kt::recording_host host;
        int64_t played = 0;
        host.audio_clock_follows_writes().audio_clock_plays(&played);
        kt::player e(open_media(c.file), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        ASSERT_EQ(kova_play(e), 0);
        EXPECT_EQ(kova_audio_ended(e), 0);
        int64_t ended_at = -1;
        for (int i = 0; i < 3000 && ended_at < 0; i++) {
            e.now_ns += 10000000;
            played += S / 100;
            ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
            if (kova_audio_ended(e)) ended_at = kova_clock_now(e);
        }
        EXPECT_GE(ended_at, c.audio_end - S / 2);
        EXPECT_LE(ended_at, c.audio_end + S / 10);
        EXPECT_NE(std::string(kova_status_json(e)).find("\"audio_ended\":1"), std::string::npos);
        ASSERT_EQ(kova_seek(e, 0, 0), 0);
        EXPECT_EQ(kova_audio_ended(e), 0);
        EXPECT_NE(std::string(kova_status_json(e)).find("\"audio_ended\":0"), std::string::npos);
    }
    EXPECT_EQ(kova_audio_ended(nullptr), 0);
}

// A host whose device keeps its last 50 ms back (its clock never reaches the
// end of what was written) answers -1 once the audio has ended and its
// device is done: the clock goes on from its last answer and the pictures
// after the audio are shown on time, with no timeout in the host.
TEST(PumpEnds, HostStopsAnsweringOnceTheAudioEnded)
{
    KT_REQUIRE_MEDIA("audio_ends_7s.mkv");
    kt::recording_host host;
    int64_t played = 0;
    host.audio_clock_follows_writes().audio_clock_plays(&played);
    kt::player e(open_media("audio_ends_7s.mkv"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);
    int last = 0;
    bool answering = true;
    for (int i = 0; i < 3000 && (last != 2 || kova_clock_now(e) < 10 * S); i++) {
        e.now_ns += 10000000;
        played = std::min(played + S / 100, 3 * S - S / 20);
        last = kova_pump(e, 0);
        ASSERT_GE(last, 0) << kova_last_error(e);
        if (answering && kova_audio_ended(e) && played == 3 * S - S / 20) {
            host.audio_clock_follows_writes(false);  // answers -1 from now on
            answering = false;
        }
    }
    EXPECT_FALSE(answering);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(e->presented, 250);
    EXPECT_EQ(e->dropped, 0);
    EXPECT_LE(e->max_drift_ticks, 120 * 10000);
}

// The latest end of any packet ffprobe lists in the file, in ticks.
int64_t ffprobe_read_end(const std::string &file)
{
    const kt::command_result r = kt::run_command(
        "ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " + kt::shell_quote(file));
    int64_t end = -1;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        const std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double t = atof(line.c_str()) + atof(line.c_str() + comma + 1);
        end = std::max(end, static_cast<int64_t>(t * S + 0.5));
    }
    return end;
}

// A Matroska file cut to a third of its bytes plays what it holds and ends,
// reporting that it ended short of its stated 10 s and where (ffprobe's last
// packet end); the whole file does not.
TEST(PumpEnds, SourceCutShortIsReported)
{
    KT_REQUIRE_MEDIA("audio_ends_3s.mkv");
    kt::temp_dir dir;
    const std::string cut = dir.file("cut.mkv");
    ASSERT_TRUE(kt::copy_head(kt::media("audio_ends_3s.mkv"), 150000, cut));
    struct {
        std::string file;
        int cut_short;
    } cases[] = {{cut, 1}, {kt::media("audio_ends_3s.mkv"), 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        kt::player e(kova_open_path(c.file.c_str(), nullptr), true);
        ASSERT_NE(e.get(), nullptr);
        EXPECT_EQ(kova_duration_ticks(e), 10 * S);
        ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
        ASSERT_EQ(kova_play(e), 0);
        EXPECT_GE(clock_at_end(e), 0);
        const std::string status = kova_status_json(e);
        EXPECT_NE(status.find("\"cut_short\":" + std::to_string(c.cut_short)), std::string::npos) << status;
        const int64_t want = ffprobe_read_end(c.file);
        if (c.cut_short) {
            EXPECT_GT(want, S);
            EXPECT_LT(want, 8 * S);
        }
        EXPECT_NE(status.find("\"read_end_ticks\":" + std::to_string(want)), std::string::npos)
            << status << " ffprobe " << want;
    }
}

// --- paused: the landing picture and frame steps ---------------------------------

// Paused at 2 s of a 25 fps file, with the hand clock moved 10 s on before
// any pump: the landing picture is still presented at once (not dropped as
// late), then each forward step presents exactly the next picture, a
// backward step the one before, and the clock stands at the picture shown.
// Software and host decoding alike.
TEST(PumpEnds, LandingPictureAndStepsWhilePaused)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const bool host_decoding : {false, true}) {
        SCOPED_TRACE(host_decoding ? "host decoding" : "software");
        kt::recording_host host;
        if (host_decoding) host.accept("all").decode_with(kt::decode_mode::ffmpeg);
        kt::player e(open_media("h264.mp4", R"({"clock_system":true})"), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        EXPECT_EQ(kova_step(e, -1), 1);  // nothing shown yet: nothing before it
        ASSERT_EQ(kova_seek(e, 2 * S, 0), 0);
        e.now_ns += 10 * 1000000000LL;
        ASSERT_EQ(kova_step(e, 1), 0) << kova_last_error(e);
        std::vector<kt::call> shown = host.calls(kt::slot::video_present);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].pts, 2 * S);
        EXPECT_EQ(e->dropped, 0);
        EXPECT_EQ(kova_clock_now(e), 2 * S);
        for (int i = 1; i <= 3; i++) {
            e.now_ns += 1000000000LL;
            ASSERT_EQ(kova_step(e, 1), 0) << kova_last_error(e);
            shown = host.calls(kt::slot::video_present);
            ASSERT_EQ(shown.size(), static_cast<size_t>(1 + i));
            EXPECT_EQ(shown.back().pts, 2 * S + i * S / 25);
            EXPECT_EQ(kova_clock_now(e), 2 * S + i * S / 25);
        }
        ASSERT_EQ(kova_step(e, -1), 0) << kova_last_error(e);
        shown = host.calls(kt::slot::video_present);
        ASSERT_EQ(shown.size(), 5u);
        EXPECT_EQ(shown.back().pts, 2 * S + 2 * S / 25);
        EXPECT_EQ(e->dropped, 0);
        e.close();
        EXPECT_TRUE(host.balanced());
    }
}

// Steps through a file with audio: every picture in turn to the last one
// (audio read meanwhile is not written, and must not fill its queue and stop
// the reading), then playback from a picture in the middle goes on with
// the audio from there.
TEST(PumpEnds, StepsThroughAFileWithAudioToItsEnd)
{
    KT_REQUIRE_MEDIA("seek12.mkv");
    const int64_t period = S / 25;
    for (const int steps : {150, 300}) {
        SCOPED_TRACE(steps);
        kt::recording_host host;
        host.audio_clock_follows_writes();
        kt::player e(open_media("seek12.mkv", R"({"clock_system":true})"), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        int64_t first = 0;
        for (int i = 0; i < steps; i++) {
            ASSERT_EQ(kova_step(e, 1), 0) << "step " << i << ": " << kova_last_error(e);
            const int64_t pts = host.calls(kt::slot::video_present).back().pts;
            if (i == 0) first = pts;
            ASSERT_EQ(pts, first + i * period) << "step " << i;
        }
        EXPECT_EQ(host.count(kt::slot::audio_write), 0);
        if (steps == 300) {
            EXPECT_EQ(kova_step(e, 1), 1); // the last picture was shown
            continue;
        }
        host.clear_log();
        int r = 0;
        ASSERT_EQ(kova_play(e), 0);
        // The last pictures are due after 2: pumped until the clock passes
        // the duration.
        for (int calls = 0; calls < 100000 && r >= 0 && (r != 2 || kova_clock_now(e) < kova_duration_ticks(e)); calls++) {
            r = kova_pump(e, 0);
            e.now_ns += 5000000;
        }
        ASSERT_EQ(r, 2) << kova_last_error(e);
        const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
        ASSERT_EQ(shown.size(), 150u);
        for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i].pts, first + (150 + static_cast<int64_t>(i)) * period);
        const std::vector<kt::call> writes = host.calls(kt::slot::audio_write);
        ASSERT_FALSE(writes.empty());
        // The first audio is the frame that holds the picture stepped to
        // last: what ends before it is not written.
        const int64_t at = first + 149 * period;
        EXPECT_LE(writes.front().pts, at);
        EXPECT_GT(writes.front().pts + static_cast<int64_t>(writes.front().frames) * S / 48000, at);
    }
}

// Stepping runs out at the last picture; without video there is nothing to
// step.
TEST(PumpEnds, StepAtTheEndAndWithoutVideo)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_seek(e, 6 * S - S / 25, 0), 0);
    ASSERT_EQ(kova_step(e, 1), 0);
    EXPECT_EQ(host.calls(kt::slot::video_present).back().pts, 6 * S - S / 25);
    EXPECT_EQ(kova_step(e, 1), 1);
    EXPECT_EQ(host.calls(kt::slot::video_present).size(), 1u);
    ASSERT_EQ(kova_select(e, -2, -1, -1, -1), 0);
    EXPECT_EQ(kova_step(e, 1), KOVA_E_UNAVAILABLE);
    EXPECT_STREQ(kova_last_error(e), "kova_step: no video stream plays");
    EXPECT_EQ(kova_step(nullptr, 1), KOVA_E_ARG);
}

} // namespace
