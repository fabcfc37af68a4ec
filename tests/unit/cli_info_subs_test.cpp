// kova info and kova subs as a user reads them, against ffprobe's view of
// the same files; the --config checks every command makes; the two setup
// scripts build with one configuration.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../cli/timeparse.h"
#include "support/media.h"

namespace {

using kt::media;
using kt::shell_quote;

// The streams stay separate because the tests check that a refused run leaves `out` empty while
// its message lands in `err`.
struct output {
    int status;
    std::string out;
    std::string err;
};

// stdout and stderr of the tool, apart.
output kova(const std::string &args)
{
    // Each call gets its own directory, declared first so that the captured file outlives the read
    // below.
    kt::temp_dir dir;
    const std::string err = dir.file("stderr");
    // `args` reaches the shell as it stands, so callers quote file names and JSON themselves. The
    // redirection sends only stderr to the file; `r.out` keeps plain stdout.
    const kt::command_result r = kt::run_command(std::string(KOVA_CLI_PATH) + " " + args + " 2>" + shell_quote(err));
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {r.status, r.out, text.str()};
}

// ffprobe's sexagesimal time "0:00:06.023000" as the tool prints it.
std::string probe_time(const std::string &file, const std::string &entries)
{
    // `nk=1` drops the key, leaving the bare value on its line.
    const kt::command_result r = kt::run_command("ffprobe -v error -sexagesimal " + entries +
                                                 " -of default=nw=1:nk=1 " + shell_quote(file));
    // Only the first line counts. Cutting three of the six fractional digits truncates, never
    // rounds: "0:00:06.023000" becomes "0:00:06.023". Text of three characters or fewer, such as
    // "N/A", passes unchanged.
    std::string t = r.out.substr(0, r.out.find('\n'));
    return t.size() > 3 ? t.substr(0, t.size() - 3) : t;
}

// One string per ffprobe record, fields joined by commas and without the section name (`p=0`). The
// exit status is not looked at: a run that prints nothing gives an empty vector, so callers that
// index the result assert its size first.
std::vector<std::string> probe_lines(const std::string &file, const std::string &entries)
{
    const kt::command_result r =
        kt::run_command("ffprobe -v error -sexagesimal " + entries + " -of csv=p=0 " + shell_quote(file));
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Takes a single time, not a whole CSV record: only the last three characters go.
std::string no_micro(const std::string &t)
{
    return t.size() > 3 ? t.substr(0, t.size() - 3) : t;
}

TEST(CliClockMs, Formats)
{
    // A tick is 100 ns, so 62500000 / 10000000 = 6.25 s. Positive times are cut, not rounded:
    // 62509999 is still .250 and 9999 still .000, while 10000 is the first full millisecond. Below
    // zero, -5000 (half a millisecond) is expected as -0.001, not as zero.
    const struct {
        int64_t ticks;
        const char *text;
    } cases[] = {
        {0, "0:00:00.000"},           {62500000, "0:00:06.250"},   {62509999, "0:00:06.250"},
        {9999, "0:00:00.000"},        {10000, "0:00:00.001"},      {36010050000, "1:00:01.005"},
        {5999990000, "0:09:59.999"},  {360000000000, "10:00:00.000"}, {-5000, "-0:00:00.001"},
        {-10000000, "-0:00:01.000"},
    };
    for (const auto &c : cases) EXPECT_EQ(cli::clock_ms(c.ticks), c.text) << c.ticks;
}

// Times like ffprobe's, the pixel format by ffprobe's name with its chroma
// subsampling, attachment MIME types in the stream list, no configuration.
TEST(CliInfo, TimesFormatsAndAttachmentsAsFfprobeSeesThem)
{
    KT_REQUIRE_MEDIA("full.mkv");
    const std::string path = media("full.mkv");
    const output r = kova("info " + shell_quote(path));
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline belongs to the match, so extra digits after the milliseconds would fail.
    EXPECT_NE(r.out.find("duration: " + probe_time(path, "-show_entries format=duration") + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("start:    " + probe_time(path, "-show_entries format=start_time") + "\n"), std::string::npos)
        << r.out;
    const std::vector<std::string> chapters = probe_lines(path, "-show_entries chapter=start_time,end_time");
    // Without the count, an empty probe would skip the loop and check no chapter at all.
    ASSERT_EQ(chapters.size(), 2u);
    for (size_t i = 0; i < chapters.size(); i++) {
        const std::string &c = chapters[i];
        // Splits "start,end" at the comma and trims each half. The tool counts chapters from 1,
        // hence `i + 1`; the closing space ends the time, so longer fractions do not match.
        const std::string line = "  " + std::to_string(i + 1) + " " + no_micro(c.substr(0, c.find(','))) + " - " +
                                 no_micro(c.substr(c.find(',') + 1)) + " ";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Each record is "index,mimetype": "7,font/ttf" would have to appear as "  #7 attachment ttf
    // font/ttf".
    for (const std::string &a : probe_lines(path, "-select_streams t -show_entries stream=index:stream_tags=mimetype")) {
        const std::string line = "  #" + a.substr(0, a.find(',')) + " attachment ttf " + a.substr(a.find(',') + 1) + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("config"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unknown"), std::string::npos) << r.out;
    // The default selection is marked: the forced subtitle track plays.
    EXPECT_NE(r.out.find("  #4 subtitle ass [ger] forced (selected)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  #1 audio aac 44100 Hz stereo [eng] default (selected)\n"), std::string::npos) << r.out;
}

TEST(CliInfo, PixelFormatAndChroma)
{
    kt::temp_dir dir;
    // ffv1 takes the layouts libx264 does not offer, such as 4:1:1 and 4:4:0. The last two rows
    // have no subsampling ratio to print, so a word stands in its place.
    const struct {
        const char *pix_fmt;
        const char *codec;
        const char *chroma;
    } cases[] = {
        {"yuv420p", "libx264", "4:2:0"}, {"yuv422p", "libx264", "4:2:2"}, {"yuv444p", "libx264", "4:4:4"},
        {"yuv411p", "ffv1", "4:1:1"},    {"yuv440p", "ffv1", "4:4:0"},    {"yuv410p", "ffv1", "4:1:0"},
        {"gray", "ffv1", "gray"},        {"bgr0", "ffv1", "rgb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pix_fmt);
        const std::string file = dir.file(std::string(c.pix_fmt) + ".mkv");
        // 64x48 divides evenly by four both ways, so even 4:1:0 gets whole chroma samples.
        ASSERT_EQ(kt::run_command("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=64x48:rate=5 -frames:v 2 -c:v " +
                                  std::string(c.codec) + " -pix_fmt " + c.pix_fmt + " " + shell_quote(file))
                      .status,
                  0);
        // ffmpeg can replace a pixel format the encoder lacks and still exit with 0, so the exit
        // status alone does not prove the file.
        const std::vector<std::string> probed = probe_lines(file, "-show_entries stream=pix_fmt");
        ASSERT_EQ(probed.size(), 1u);
        ASSERT_EQ(probed[0], c.pix_fmt); // the file is what was asked for
        const output r = kova("info " + shell_quote(file));
        ASSERT_EQ(r.status, 0) << r.err;
        // The spaces on both sides keep "yuv420p" from matching inside a longer name such as
        // "yuv420p10le".
        EXPECT_NE(r.out.find(" " + probed[0] + " chroma " + c.chroma + " "), std::string::npos) << r.out;
    }
}

// Cue times to the millisecond, the stream's language and title; the window's
// wrong order and a source without subtitles said in words.
TEST(CliSubs, MillisecondsLanguageTitleAndMessages)
{
    kt::temp_dir dir;
    const std::string srt = dir.file("cues.srt");
    {
        // The inner scope closes the stream, which flushes the text before ffmpeg reads it.
        std::ofstream out(srt);
        out << "1\n00:00:06,250 --> 00:00:07,125\nFirst\n\n2\n01:00:01,005 --> 01:00:02,999\nLast\n";
    }
    const std::string mkv = dir.file("cues.mkv");
    ASSERT_EQ(kt::run_command("ffmpeg -v error -nostdin -i " + shell_quote(srt) +
                              " -c copy -metadata:s:s:0 language=spa -metadata:s:s:0 title=Castellano " +
                              shell_quote(mkv))
                  .status,
              0);
    const output r = kova("subs " + shell_quote(mkv));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("#0 subrip [spa] \"Castellano\": 2 cues\n"), std::string::npos) << r.out;
    // Packets carry the start times only; the end times below are literals from the SRT text.
    const std::vector<std::string> packets = probe_lines(mkv, "-show_entries packet=pts_time");
    ASSERT_EQ(packets.size(), 2u);
    // Pins ffprobe to the time written above, so tool and probe cannot agree on a shifted one.
    EXPECT_EQ(no_micro(packets[0]), "0:00:06.250");
    EXPECT_NE(r.out.find("  " + no_micro(packets[0]) + " --> 0:00:07.125  First\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + no_micro(packets[1]) + " --> 1:00:02.999  Last\n"), std::string::npos) << r.out;

    // A bad argument exits with 2 and prints nothing on stdout; a source that cannot serve the
    // request, as below, exits with 1.
    const output backwards = kova("subs " + shell_quote(mkv) + " --window 5 3");
    EXPECT_EQ(backwards.status, 2);
    EXPECT_EQ(backwards.out, "");
    EXPECT_NE(backwards.err.find("--window 5 3 ends before it starts"), std::string::npos) << backwards.err;

    KT_REQUIRE_MEDIA("h264.mp4");
    // The window here is in order, so the missing stream is the only reason to fail, with or
    // without it.
    for (const char *extra : {"", " --window 1 2"}) {
        const output none = kova("subs " + shell_quote(media("h264.mp4")) + extra);
        EXPECT_EQ(none.status, 1) << extra;
        EXPECT_NE(none.err.find("has no subtitle stream"), std::string::npos) << extra << ": " << none.err;
    }
    KT_REQUIRE_MEDIA("full.mkv");
    const output not_subtitle = kova("subs " + shell_quote(media("full.mkv")) + " --window 1 2 --stream 0");
    EXPECT_EQ(not_subtitle.status, 1);
    EXPECT_NE(not_subtitle.err.find("stream 0 is not a subtitle stream"), std::string::npos) << not_subtitle.err;
}

// Every command with --config refuses a text that does not parse and names
// the keys the engine does not know; known keys pass without a word.
TEST(CliConfig, RefusedWhenUnreadableWarnedWhenUnknown)
{
    KT_REQUIRE_MEDIA("av.mkv");
    const std::string file = shell_quote(media("av.mkv"));
    kt::temp_dir dir;
    const std::string picture = dir.file("at1.png");
    // `grab` is the only command given `picture`, and it comes last.
    const std::string commands[] = {"info " + file, "subs " + file, "play " + file, "framemd5 " + file,
                                    "grab " + file + " --at 1 -o " + shell_quote(picture)};
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        // Two texts are broken JSON, two are valid JSON but not objects; all get the same message.
        // This loop has to precede the accepted runs, since a picture written by those would trip
        // the check for a missing file.
        for (const char *bad : {"{bad json", "[1,2]", "{\"a\":1,}", "42"}) {
            const output r = kova(command + " --config " + shell_quote(bad));
            EXPECT_EQ(r.status, 2) << bad;
            EXPECT_EQ(r.out, "") << bad;
            EXPECT_NE(r.err.find("--config is not a JSON object"), std::string::npos) << bad << ": " << r.err;
            EXPECT_FALSE(std::ifstream(picture).good()) << bad << ": the refused grab wrote its picture";
        }
        // Unknown keys only warn: the command still exits with 0. A nested key is named by its
        // dotted path, and its known parent `sub_style` is not listed.
        const output unknown = kova(command + " --config '{\"sw_thread\":2,\"sub_style\":{\"colour\":\"#fff\"}}'");
        EXPECT_EQ(unknown.status, 0) << unknown.err;
        EXPECT_NE(unknown.err.find("warning: --config: the engine knows no keys \"sw_thread\", \"sub_style.colour\""),
                  std::string::npos)
            << unknown.err;
        // The same settings spelled correctly. stderr must be empty, so any other message fails
        // too.
        const output known = kova(command + " --config '{\"sw_threads\":2,\"sub_style\":{\"color\":\"#fff\"},"
                                            "\"audio_lang\":\"en\"}'");
        EXPECT_EQ(known.status, 0) << known.err;
        EXPECT_EQ(known.err, "");
    }
}

// The README's two commands: the demo configures the build directory as the
// test script's release build does, so running both builds once.
TEST(Scripts, DemoAndTestConfigureTheBuildAlike)
{
    auto configure_lines = [](const std::string &script) {
        std::ifstream in(std::string(KOVA_TEST_SOURCE_DIR) + "/../scripts/" + script);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Indentation is dropped so that a command inside a shell block compares equal. Blank
            // lines give `npos` and must be ruled out before `compare`, which throws on such a
            // position.
            const size_t at = line.find_first_not_of(" \t");
            // The 20 characters include the space after "build", which leaves out directories
            // whose names merely start that way.
            if (at != std::string::npos && line.compare(at, 20, "cmake -S . -B build ") == 0) lines.push_back(line.substr(at));
        }
        return lines;
    };
    const std::vector<std::string> demo = configure_lines("demo.sh");
    const std::vector<std::string> test = configure_lines("test.sh");
    // A script that cannot be opened yields no lines and stops here, before `[0]` is read.
    ASSERT_EQ(demo.size(), 1u);
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(demo[0], test[0]);
}

} // namespace
