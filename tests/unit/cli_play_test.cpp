// The kova tool, run as a user runs it.
#include <string>

#include <gtest/gtest.h>

#include "../../cli/docs.h"
#include "../../cli/timeparse.h"
#include "support/media.h"

namespace {

kt::command_result kova(const std::string &args)
{
    return kt::run_command(std::string(KOVA_CLI_PATH) + " " + args + " 2>/dev/null");
}

int ffprobe_frames(const std::string &file)
{
    auto r = kt::run_command("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + kt::shell_quote(file));
    return r.status == 0 ? std::stoi(r.out) : -1;
}

TEST(CliTime, Formats)
{
    struct {
        const char *text;
        bool ok;
        int64_t ticks;
    } cases[] = {
        {"12.5", true, 125000000},   {"0", true, 0},
        {"01:30", true, 900000000},  {"1:02:03.25", true, 37232500000},
        {"00:00:01.5", true, 15000000}, {"1:60", false, 0},
        {"1.5:00", false, 0},        {"-3", false, 0},
        {"", false, 0},              {"abc", false, 0},
        {"1:2:3:4", false, 0},       {"1..2", false, 0},
        {":30", false, 0},
    };
    for (auto &tc : cases) {
        int64_t t = -1;
        EXPECT_EQ(cli::parse_time(tc.text, &t), tc.ok) << tc.text;
        if (tc.ok) {
            EXPECT_EQ(t, tc.ticks) << tc.text;
        }
    }
    EXPECT_EQ(cli::clock_text(37232500000), "1:02:03.2");
    EXPECT_EQ(cli::clock_text(15000000), "00:01.5");
}

TEST(CliDocs, ValuesOfTopLevelKeys)
{
    std::string doc = "{\"a\":{\"presented\":9},\"presented\":12,\"s\":\"x\\\"y\",\"d\":1.250,\"arr\":[1,[2],3]}";
    EXPECT_EQ(cli::doc_int(doc, "presented"), 12);
    EXPECT_EQ(cli::doc_string(doc, "s"), "x\"y");
    EXPECT_DOUBLE_EQ(cli::doc_double(doc, "d"), 1.25);
    EXPECT_EQ(cli::doc_raw(doc, "arr"), "[1,[2],3]");
    EXPECT_EQ(cli::doc_raw(doc, "missing"), "");
    EXPECT_EQ(cli::doc_int(doc, "s", -1), -1); // not a number: the fallback
    EXPECT_EQ(cli::doc_int(doc, "missing", -1), -1);
    // Escapes the engine's string writer produces are decoded.
    std::string esc = "{\"t\":\"a\\tb\\u0001\\\\\\/\\u00e9\"}";
    EXPECT_EQ(cli::doc_string(esc, "t"), "a\tb\x01\\/\xC3\xA9");
    auto items = cli::doc_items("[{\"a\":[1,2]},\"x,y\",3]");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "{\"a\":[1,2]}");
    EXPECT_EQ(items[1], "\"x,y\"");
    EXPECT_EQ(items[2], "3");
    EXPECT_TRUE(cli::doc_items("[]").empty());
    EXPECT_TRUE(cli::doc_items("").empty());
}

// Fast play (no --realtime) shows every picture, as a paced play does: also
// of a file whose audio ends a second before its video (the last pictures
// follow on the system clock once the audio ran out) and of an MPEG-TS whose
// audio packets come well ahead of the pictures of the same time (the fake's
// instant audio device would otherwise leave the pictures behind).
TEST(CliPlay, PlaysToTheEndAndReportsEveryPicture)
{
    // AAC (av.mkv) beside Opus and FLAC: Ogg's pages of audio ahead of
    // their pictures once made the fake's clock run past the pictures.
    for (const char *file : {"av.mkv", "audio_ends_early.mkv", "bframes.ts", "opus.ogg", "flac.ogg", "opus.mkv",
                             "flac.mkv"}) {
        SCOPED_TRACE(file);
        KT_REQUIRE_MEDIA(file);
        auto r = kova("play --json " + kt::shell_quote(kt::media(file)));
        ASSERT_EQ(r.status, 0) << r.out;
        std::string status = cli::doc_raw(r.out, "status");
        int frames = ffprobe_frames(kt::media(file));
        ASSERT_GT(frames, 0);
        EXPECT_EQ(cli::doc_int(status, "presented"), frames) << r.out;
        EXPECT_EQ(cli::doc_int(status, "dropped"), 0) << r.out;
        std::string fake = cli::doc_raw(r.out, "fake");
        EXPECT_EQ(cli::doc_int(fake, "frames"), frames);
        EXPECT_GT(cli::doc_int(fake, "audio_writes"), 0);
        EXPECT_EQ(cli::doc_string(status, "audio_out"), "pcm");
    }
}

// Passthrough through the fake: the summary and the status line name the
// codec; PCM says why.
TEST(CliPlay, BitstreamOutputAndWhyNot)
{
    KT_REQUIRE_MEDIA("eac3.mkv");
    auto r = kova("play --json --config '{\"passthrough\":\"all\"}' --fake '{\"spdif\":\"all\"}' " +
                  kt::shell_quote(kt::media("eac3.mkv")));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string status = cli::doc_raw(r.out, "status");
    EXPECT_EQ(cli::doc_string(status, "audio_out"), "bitstream:eac3") << r.out;
    EXPECT_EQ(cli::audio_out_text(status), "bitstream:eac3");
    const std::string fake = cli::doc_raw(cli::doc_raw(r.out, "fake"), "audio");
    EXPECT_EQ(cli::doc_string(fake, "spdif"), "eac3") << r.out;
    EXPECT_EQ(cli::doc_int(fake, "transport_rate"), 192000);
    EXPECT_EQ(cli::doc_int(fake, "preamble_bad"), 0);
    EXPECT_GT(cli::doc_int(fake, "bursts"), 0);

    r = kova("play --json --config '{\"passthrough\":\"all\"}' " + kt::shell_quote(kt::media("eac3.mkv")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(cli::audio_out_text(cli::doc_raw(r.out, "status")), "pcm (host declined)") << r.out;
    EXPECT_EQ(cli::audio_out_text("{}"), "-");
}

TEST(CliPlay, HostDecodingThroughTheFake)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    auto r = kova("play --json --fake '{\"hw\":\"h264\"}' " + kt::shell_quote(kt::media("h264.mp4")));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string fake = cli::doc_raw(r.out, "fake");
    EXPECT_EQ(cli::doc_int(fake, "hw_frames"), 150) << r.out;
    EXPECT_EQ(cli::doc_int(cli::doc_raw(r.out, "status"), "hw_frames"), 150);
}

TEST(CliPlay, SeekDuringPlayback)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    // From 0 s, one second plays, then the jump to 4 s: 25 + 50 pictures.
    auto r = kova("play --json --seek 4 " + kt::shell_quote(kt::media("h264.mp4")));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string status = cli::doc_raw(r.out, "status");
    EXPECT_EQ(cli::doc_int(status, "last_seek_landed_ticks"), 40000000);
    int64_t presented = cli::doc_int(status, "presented");
    EXPECT_GE(presented, 25 + 50);
    EXPECT_LE(presented, 40 + 50);
}

TEST(CliPlay, StartTime)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    auto r = kova("play --json --start 00:02 " + kt::shell_quote(kt::media("h264.mp4")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(cli::doc_int(cli::doc_raw(r.out, "status"), "presented"), 100);
}

// --threads N sets "sw_threads": every picture still comes, and a start
// time still lands where it lands with one thread. Video only: the fake
// backend's audio clock is the end of the audio written, which runs ahead
// of real time by as much as the demuxer reads ahead, and a threaded decoder
// gives each picture a few packets later than a single thread does, so with
// audio the pictures would be late for that clock and dropped.
TEST(CliPlay, ThreadedDecoding)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("h264.mp4");
    const int frames = ffprobe_frames(kt::media("av.mkv"));
    ASSERT_GT(frames, 0);
    for (const char *n : {"0", "4"}) {
        auto r = kova(std::string("play --json --audio none --threads ") + n + " " + kt::shell_quote(kt::media("av.mkv")));
        ASSERT_EQ(r.status, 0) << n << " " << r.out;
        EXPECT_EQ(cli::doc_int(cli::doc_raw(r.out, "status"), "presented"), frames) << n;
        r = kova(std::string("play --json --threads ") + n + " --start 00:02 " + kt::shell_quote(kt::media("h264.mp4")));
        ASSERT_EQ(r.status, 0) << n << " " << r.out;
        const std::string status = cli::doc_raw(r.out, "status");
        EXPECT_EQ(cli::doc_int(status, "presented"), 100) << n;
        EXPECT_EQ(cli::doc_int(status, "last_seek_landed_ticks"), 20000000) << n;
    }
}

TEST(CliPlay, FailuresAndUsage)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    struct {
        const char *args;
        int status;
    } cases[] = {
        {"play /nonexistent/file.mkv", 1},
        {"play --bogus x.mkv", 2},
        {"play", 2},
        {"play --seek 1:75 x.mkv", 2},
        {"play --threads 17 x.mkv", 2},
        {"play --threads -1 x.mkv", 2},
        {"play --threads many x.mkv", 2},
        {"frobnicate", 2},
        {"--help", 0},
        {"play --help", 0},
    };
    for (auto &tc : cases) EXPECT_EQ(kova(tc.args).status, tc.status) << tc.args;
    std::string file = kt::shell_quote(kt::media("h264.mp4"));
    EXPECT_EQ(kova("play --video 5 " + file).status, 1);
    EXPECT_EQ(kova("play --rate 20 " + file).status, 2);
    EXPECT_EQ(kova("play --sub-style 150 " + file).status, 2);
    EXPECT_EQ(kova("play --sub-style '{\"scale_percent\":' " + file).status, 2);
    EXPECT_EQ(kova("play --sub-style '{\"scale_percent\":150,\"box\":true}' " + file).status, 0);
    auto help = kt::run_command(std::string(KOVA_CLI_PATH) + " --help");
    for (const char *word : {"info", "play"}) EXPECT_NE(help.out.find(word), std::string::npos) << word;
    auto play_help = kt::run_command(std::string(KOVA_CLI_PATH) + " play --help");
    for (const char *opt : {"--start", "--seek", "--rate", "--video", "--audio", "--sub", "--config", "--fake",
                            "--realtime", "--json", "--threads", "--sub-style"})
        EXPECT_NE(play_help.out.find(opt), std::string::npos) << opt;
}

TEST(CliPlay, InterruptStopsCleanlyWithASummary)
{
    KT_REQUIRE_MEDIA("av.mkv");
    auto r = kt::run_command("timeout --preserve-status -s INT 1 " + std::string(KOVA_CLI_PATH) +
                             " play --realtime --json " + kt::shell_quote(kt::media("av.mkv")) + " 2>/dev/null");
    EXPECT_EQ(r.status, 130);
    std::string status = cli::doc_raw(r.out, "status");
    ASSERT_FALSE(status.empty()) << r.out;
    int64_t presented = cli::doc_int(status, "presented");
    EXPECT_GT(presented, 0);
    EXPECT_LT(presented, 150);
}

TEST(CliPlay, MissingFileSaysWhy)
{
    auto r = kt::run_command(std::string(KOVA_CLI_PATH) + " play /nonexistent/file.mkv 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
}

} // namespace

namespace {

// kova subs lists every cue with its times and dialogue text; --window
// prints the engine's window document.
TEST(CliSubs, ListsCuesAndWindows)
{
    KT_REQUIRE_MEDIA("full.mkv");
    const std::string file = kt::shell_quote(kt::media("full.mkv"));
    kt::command_result r = kova("subs " + file);
    ASSERT_EQ(r.status, 0);
    for (const char *line : {"#3 subrip [eng]: 2 cues", "#4 ass [ger]: 2 cues", "#5 webvtt [fre]: 1 cue",
                             "  0:00:01.000 --> 0:00:02.500  Hello, world", "  0:00:03.000 --> 0:00:04.000  Second cue",
                             "  0:00:03.000 --> 0:00:04.000  Zweiter Satz",
                             "  0:00:01.000 --> 0:00:02.500  Bonjour, le monde"})
        EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;

    r = kova("subs " + file + " --window 0:01 2 --stream 4");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[{\"stream\":4,\"ordinal\":0,\"start_ms\":1000,\"end_ms\":2500,\"start_ticks\":10000000,"
                     "\"end_ticks\":25000000,\"text\":\"Hallo, Welt\",\"ass\":\"Hallo, Welt\"}]\n");
    r = kova("subs " + file + " --window 5 6");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(kova("subs " + file + " --window 1 2 --stream 0").status, 1);
    EXPECT_EQ(kova("subs " + file + " --window x 2").status, 2);

    KT_REQUIRE_MEDIA("bitmap.mkv");
    r = kova("subs " + kt::shell_quote(kt::media("bitmap.mkv")));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("#1 hdmv_pgs_subtitle (bitmap): 4 cues\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  0:00:01.000 --> 0:00:02.500  [picture 600x80 at 660,900]\n"), std::string::npos) << r.out;
}

} // namespace
