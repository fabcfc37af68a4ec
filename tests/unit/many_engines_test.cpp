// Many engines in one process, one per thread, the way a host that makes
// thumbnails or previews runs them: each engine is opened on its own source
// (paths, host I/O over memory, the local HTTP server), described, played to
// the end with the fake backend, sought, played on, grabbed from, listed by
// framemd5 and closed, all at once.
// Each engine's results must be exactly those it gives when it runs alone:
// anything shared between handles would show as a difference here, and as a
// report in the ThreadSanitizer build (KOVA_SANITIZE=thread), which runs
// this suite.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/memory_io.h"

namespace {

enum class source { path, host_io, http };

struct job {
    const char *file;
    source from;
    const char *config;  // configuration at open
    const char *options; // fake backend options
    const char *external = nullptr; // external subtitle file, shown as the primary subtitle
};

// Eight sources over every way in: software decoding (on one thread and on
// FFmpeg's frame threads) and host decoding, audio with
// the fake's audio clock, passthrough bursts, host I/O and HTTP, external
// subtitles (SRT, ASS, WebVTT, PGS) rendered with libass or converted.
constexpr job kJobs[] = {
    {"h264.mp4", source::path, nullptr, R"({"hw":"h264"})", "en.srt"},
    {"av.mkv", source::path, R"({"sw_threads":4})", nullptr, "de.ass"},
    {"hevc8.mkv", source::host_io, R"({"remote":false})", R"({"hw":"hevc"})", "pgs.sup"},
    {"vp9.webm", source::http, R"({"sw_threads":0})", nullptr},
    {"mpeg2.mpg", source::path, nullptr, R"({"hw":"mpeg2"})", "fr.vtt"},
    {"ac3.mkv", source::path, R"({"passthrough":"ac3"})", R"({"spdif":"ac3"})"},
    {"av.mkv", source::host_io, nullptr, R"({"hw":"h264","hw_fail_frame":5})"},
    {"h264.mp4", source::http, nullptr, nullptr, "en.srt"},
};
constexpr int kEngines = static_cast<int>(std::size(kJobs));

// What one engine did, as text: the documents it gave and the fake's log.
struct outcome {
    bool opened = false;
    int end = 0;        // last pump answer of the play to the end
    int errors = 0;     // negative pump answers
    std::string first_error;
    std::string docs;   // info, stream and configuration documents
    std::string log;    // fake log after the play to the end
    std::string after;  // fake log after the seek and the second play
    int64_t landed = -1;
    int grab = 1, md5 = 1;   // results of kova_grab_frame and kova_framemd5 (1: not run)
    std::string grab_pixels; // the grabbed RGBA
    std::string md5_text;
};

outcome run(const job &j, const kt::http_server *server)
{
    outcome o;
    kt::memory_io io;
    kova_io table{};
    kova_engine *e = nullptr;
    switch (j.from) {
    case source::path:
        e = kova_open_path(kt::media(j.file).c_str(), j.config);
        break;
    case source::host_io:
        io = kt::memory_io::from_file(kt::media(j.file));
        table = io.io();
        e = kova_open_io(&table, j.file, j.config);
        break;
    case source::http:
        e = kova_open_path(server->url(j.file).c_str(), j.config);
        break;
    }
    if (!e) return o;
    o.opened = true;
    o.docs = kova_info_json(e);
    for (int i = 0; i < kova_nb_streams(e); i++) o.docs += kova_stream_json(e, i);
    o.docs += kova_get_config(e);
    if (j.external) {
        const int sub = kova_add_external_subtitle(e, kt::media(j.external).c_str());
        o.docs += std::to_string(sub);
        if (sub >= 0) kova_select(e, -1, -1, sub, -1);
        for (int i = 0; i < kova_sub_count(e); i++) o.docs += kova_sub_json(e, i);
    }
    kova_install_fake_backend(e, j.options);
    kova_play(e);
    for (int calls = 0; calls < 200000; calls++) {
        o.end = kova_pump(e, 0);
        if (o.end < 0 && o.errors++ == 0) o.first_error = kova_last_error(e);
        if (o.end == 2) break;
    }
    kova_status_json(e);
    kova_buffer_status(e);
    o.log = kova_fake_log_json(e);

    kova_seek(e, kova_duration_ticks(e) / 2, 0);
    o.landed = kova_last_seek_landed_ticks(e);
    for (int calls = 0; calls < 200000 && kova_pump(e, 0) != 2; calls++) {
    }
    o.after = kova_fake_log_json(e);

    // The tools on the same handle: a small grab and the checksum listing.
    if (const int video = kova_selected(e, 0); video >= 0) {
        std::vector<uint8_t> rgba(64 * 48 * 4);
        o.grab = kova_grab_frame(e, kova_duration_ticks(e) / 3, 64, 48, rgba.data(), static_cast<int32_t>(rgba.size()));
        o.grab_pixels.assign(rgba.begin(), rgba.end());
        o.md5 = kova_framemd5(e, video, nullptr);
        o.md5_text = kova_framemd5_text(e);
    }
    kova_close(e);
    return o;
}

TEST(ManyEngines, EightOnEightThreadsEachAsAlone)
{
    for (const job &j : kJobs) KT_REQUIRE_MEDIA(j.file);
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());

    std::vector<outcome> alone;
    for (const job &j : kJobs) alone.push_back(run(j, &server));
    for (int i = 0; i < kEngines; i++) {
        SCOPED_TRACE(std::string(kJobs[i].file) + " engine " + std::to_string(i));
        ASSERT_TRUE(alone[i].opened) << kova_last_open_error();
        EXPECT_EQ(alone[i].end, 2);
        EXPECT_EQ(alone[i].errors, 0) << alone[i].first_error;
        if (alone[i].grab != 1) {
            EXPECT_GT(alone[i].grab, 0);
            EXPECT_EQ(alone[i].md5, 0);
            EXPECT_NE(alone[i].md5_text.find("#software"), std::string::npos);
        }
        EXPECT_NE(alone[i].log.find("\"presented\":"), std::string::npos);
        // External picture subtitles are text cues without text: nothing shows.
        if (kJobs[i].external && !strstr(kJobs[i].external, ".sup")) {
            EXPECT_NE(alone[i].log.find("\"subtitles\":[{"), std::string::npos) << "no overlay shown";
        }
    }

    std::vector<outcome> together(kEngines);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kEngines; i++)
            threads.emplace_back([&, i] { together[i] = run(kJobs[i], &server); });
        for (std::thread &t : threads) t.join();
    }
    for (int i = 0; i < kEngines; i++) {
        SCOPED_TRACE(std::string(kJobs[i].file) + " engine " + std::to_string(i));
        ASSERT_TRUE(together[i].opened);
        EXPECT_EQ(together[i].end, alone[i].end);
        EXPECT_EQ(together[i].errors, alone[i].errors);
        EXPECT_EQ(together[i].docs, alone[i].docs);
        EXPECT_EQ(together[i].log, alone[i].log);
        EXPECT_EQ(together[i].landed, alone[i].landed);
        EXPECT_EQ(together[i].after, alone[i].after);
        EXPECT_EQ(together[i].grab, alone[i].grab);
        EXPECT_TRUE(together[i].grab_pixels == alone[i].grab_pixels);
        EXPECT_EQ(together[i].md5, alone[i].md5);
        EXPECT_EQ(together[i].md5_text, alone[i].md5_text);
    }
}

// The same source in eight engines at once: the same answers eight times.
TEST(ManyEngines, OneSourceEightTimes)
{
    KT_REQUIRE_MEDIA("av.mkv");
    const job j{"av.mkv", source::host_io, nullptr, R"({"hw":"h264"})"};
    const outcome ref = run(j, nullptr);
    ASSERT_TRUE(ref.opened);
    std::vector<outcome> together(kEngines);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kEngines; i++) threads.emplace_back([&, i] { together[i] = run(j, nullptr); });
        for (std::thread &t : threads) t.join();
    }
    for (const outcome &o : together) {
        EXPECT_EQ(o.docs, ref.docs);
        EXPECT_EQ(o.log, ref.log);
        EXPECT_EQ(o.after, ref.after);
        EXPECT_TRUE(o.grab_pixels == ref.grab_pixels);
        EXPECT_EQ(o.md5_text, ref.md5_text);
    }
}

// The last open error and combine's last error belong to the thread that
// failed: threads failing in different ways at once each read their own
// message and code, every time. (Shared texts showed another thread's
// failure, and ThreadSanitizer reports the race.)
TEST(ManyEngines, LastErrorsArePerThread)
{
    KT_REQUIRE_MEDIA("garbage.bin");
    const std::string garbage = kt::media("garbage.bin");
    const std::string missing_open = kova_last_open_error();
    constexpr int kThreads = 8, kRounds = 150;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::string> first_wrong(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // a thread that has failed nothing has no message
                if (kova_last_open_error()[0] || kova_last_open_error_code() || kova_combine_last_error()[0])
                    wrong[t]++;
                for (int i = 0; i < kRounds; i++) {
                    // even threads open a missing file, odd ones a file that is no media
                    const std::string path = t % 2 ? garbage : "/nonexistent/t" + std::to_string(t) + ".mkv";
                    if (kova_engine *e = kova_open_path(path.c_str(), nullptr)) {
                        kova_close(e);
                        wrong[t]++;
                        continue;
                    }
                    const std::string expected =
                        t % 2 ? "avformat_open_input: Invalid data found when processing input"
                              : "avformat_open_input: No such file or directory";
                    const std::string missing = "/nonexistent/c" + std::to_string(t) + "-" + std::to_string(i);
                    const int r = kova_combine(missing.c_str(), garbage.c_str(), "/nonexistent/o.mkv", nullptr);
                    const std::string open_text = kova_last_open_error(), combine_text = kova_combine_last_error();
                    if (open_text != expected || kova_last_open_error_code() != KOVA_E_OPEN || r != KOVA_E_OPEN ||
                        combine_text != "open " + missing + ": No such file or directory") {
                        if (wrong[t]++ == 0) first_wrong[t] = open_text + " | " + combine_text;
                    }
                }
            });
        for (std::thread &t : threads) t.join();
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t << ": " << first_wrong[t];
    // the failures of the other threads left this thread's texts alone
    EXPECT_EQ(kova_last_open_error(), missing_open);
}

} // namespace
