// Subtitles during playback: the pump's subtitle step hands overlays of both
// slots to the recording host and to the fake backend.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

TEST(RenderPlayback, BothSlotsReachTheRecordingHost)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::player p(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_NE(p.get(), nullptr);
    kt::recording_host host;
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(p), 0);
    const int a = kova_add_external_subtitle(p, kt::media("en.srt").c_str());
    const int b = kova_add_external_subtitle(p, kt::media("fr.vtt").c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(kova_select(p, -1, -1, a, b), 0);
    host.clear_log();
    kova_play(p);
    const kt::pump_run run = kt::pump_to_end(p);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    const std::vector<kt::call> overlays = host.calls(kt::slot::subtitle_overlay);
    // en.srt: 1.0-2.5 s and 3.0-4.0 s; fr.vtt: 1.0-2.5 s. Both slots start
    // together (one overlay), then each change is one overlay: the first cue
    // pair and the second English cue, with a clear between and after.
    ASSERT_EQ(overlays.size(), 2u);
    // The box of the two lines' pixels, at the foot of the 320 x 240 frame.
    EXPECT_GT(overlays[0].width, 50);
    EXPECT_LE(overlays[0].width, 320);
    EXPECT_GT(overlays[0].height, 8);
    EXPECT_LT(overlays[0].height, 60);
    EXPECT_GT(overlays[0].y, 180);
    EXPECT_LE(overlays[0].y + overlays[0].height, 240);
    EXPECT_EQ(overlays[0].stride, overlays[0].width * 4);
    EXPECT_EQ(overlays[0].pts, 10000000);
    EXPECT_EQ(overlays.back().pts, 30000000);
    EXPECT_EQ(overlays.back().duration, 10000000);
    EXPECT_EQ(host.count(kt::slot::subtitle_clear), 2); // after 2.5 s and after 4.0 s
    // No overlay was followed by a clear while a slot still had a cue.
    const std::string seq = host.sequence_text();
    EXPECT_EQ(seq.find("subtitle_clear subtitle_clear"), std::string::npos);
}

TEST(RenderPlayback, FakeBackendLogsTheOverlays)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::player p(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_EQ(kova_install_fake_backend(p, nullptr), 0);
    const int sub = kova_add_external_subtitle(p, kt::media("en.srt").c_str());
    ASSERT_GE(sub, 0);
    ASSERT_EQ(kova_select(p, -1, -1, sub, -1), 0);
    kova_play(p);
    kt::pump_to_end(p);
    int32_t overlays = 0;
    kova_fake_counters(p, nullptr, nullptr, nullptr, &overlays);
    EXPECT_EQ(overlays, 2);
    int32_t w = 0, h = 0, x = -1, y = -1;
    uint32_t hash = 0;
    ASSERT_EQ(kova_fake_last_overlay(p, &w, &h, &x, &y, &hash), 0);
    // The second cue's pixels at the foot of the 320 x 240 frame.
    EXPECT_GT(w, 30);
    EXPECT_GT(h, 8);
    EXPECT_GT(x, 0);
    EXPECT_GT(y, 180);
    EXPECT_LE(x + w, 320);
    EXPECT_LE(y + h, 240);
    EXPECT_NE(hash, 0u);
    rapidjson::Document doc;
    doc.Parse(kova_fake_log_json(p));
    ASSERT_TRUE(doc.IsObject());
    ASSERT_TRUE(doc.HasMember("subtitles"));
    const auto &subs = doc["subtitles"].GetArray();
    ASSERT_EQ(subs.Size(), 2u);
    EXPECT_EQ(subs[0]["pts"].GetInt64(), 10000000);
    EXPECT_EQ(subs[1]["pts"].GetInt64(), 30000000);
}

} // namespace

namespace {

// kova play draws its status line only on a terminal: `script` gives it one.
TEST(RenderPlayback, PlayStatusLineShowsTheSubtitleOnScreen)
{
    KT_REQUIRE_MEDIA("av.mkv");
    if (kt::run_command("command -v script").status != 0) KT_SKIP_OR_FAIL("no script(1) for a terminal");
    const std::string cmd = "script -qec " +
                            kt::shell_quote(std::string(KOVA_CLI_PATH) + " play " + kt::media("av.mkv") +
                                            " --sub 2 --realtime --start 3") +
                            " /dev/null";
    const kt::command_result r = kt::run_command(cmd);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sub: Second cue"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sub: Hello, world"), std::string::npos);
}

} // namespace

namespace {

// A remote source is never scanned: its cues arrive with the packets the pump
// reads, and each new cue rebuilds the slot's script.
TEST(RenderPlayback, RemoteSourceShowsCuesAsTheyArrive)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kt::player p(kova_open_path(server.url("av.mkv").c_str(), nullptr));
    ASSERT_NE(p.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(p->remote, 1);
    kt::recording_host host;
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(p), 0);
    ASSERT_EQ(kova_select(p, -1, -1, 2, -1), 0);
    host.clear_log();
    kova_play(p);
    const kt::pump_run run = kt::pump_to_end(p);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(p->subs.scanned, 0);
    EXPECT_EQ(p->streams[2].nb_cues, 2);
    const std::vector<kt::call> overlays = host.calls(kt::slot::subtitle_overlay);
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[0].pts, 10000000);
    EXPECT_EQ(overlays[1].pts, 30000000);
    EXPECT_NE(overlays[0].hash, overlays[1].hash);
}

} // namespace
