// The kova tool's grab, framemd5 and combine commands, run as a user runs
// them, checked against FFmpeg's view of what they produce.
#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/media.h"

namespace {

using kt::media;
using kt::shell_quote;

// stdout of the tool; stderr is appended after a marker line when asked.
kt::command_result kova(const std::string &args, bool with_stderr = false)
{
    return kt::run_command(std::string(KOVA_CLI_PATH) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

std::string from_line(const std::string &text, int first)
{
    std::istringstream in(text);
    std::string out;
    int n = 0;
    for (std::string line; std::getline(in, line); n++)
        if (n >= first) out += line + "\n";
    return out;
}

TEST(CliFramemd5, PrintsTheListingFfmpegPrints)
{
    for (const char *file : {"h264.mp4", "vp9.webm"}) {
        KT_REQUIRE_MEDIA(file);
        const auto ours = kova("framemd5 " + shell_quote(media(file)));
        ASSERT_EQ(ours.status, 0) << file;
        EXPECT_EQ(ours.out.substr(0, 100).find("#software: Lavf63.1.102\n"), 48u) << ours.out.substr(0, 100);
        const auto theirs =
            kt::run_command("ffmpeg -v error -i " + shell_quote(media(file)) + " -map 0:v:0 -f framemd5 - 2>/dev/null");
        EXPECT_EQ(from_line(ours.out, 4), from_line(theirs.out, 4)) << file;
    }
}

TEST(CliFramemd5, StreamAndPixelFormat)
{
    KT_REQUIRE_MEDIA("order_a_s_v.mkv");
    // the first video stream is stream 2 there
    const auto listed = kova("framemd5 " + shell_quote(media("order_a_s_v.mkv")) + " --pix-fmt rgba");
    ASSERT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("0,          0,          0,        1,   307200, "), std::string::npos);
    const auto explicit_stream = kova("framemd5 " + shell_quote(media("order_a_s_v.mkv")) + " --stream 2 --pix-fmt rgba");
    EXPECT_EQ(explicit_stream.out, listed.out);

    struct {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {" --stream 0", 1, "kova framemd5: stream 0 is not a video stream"},
        {" --stream 9", 1, "kova framemd5: no stream 9 (the source has 3)"},
        {" --pix-fmt no-such-format", 1, "FFmpeg has no pixel format \"no-such-format\""},
        {" --stream -1", 2, ""},
    };
    for (const auto &c : cases) {
        const auto r = kova("framemd5 " + shell_quote(media("order_a_s_v.mkv")) + c.args, true);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
    const auto missing = kova("framemd5 /nonexistent/file.mp4", true);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("kova framemd5: cannot open /nonexistent/file.mp4"), std::string::npos) << missing.out;
}

TEST(CliGrab, WritesThePictureAsPng)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string out = dir.file("shot.png");
    const auto r = kova("grab " + shell_quote(media("h264.mp4")) + " --at 3.4 --size 160x90 -o " + shell_quote(out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wrote " + out + " (PNG, 160x90, at 00:03.4)\n");
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                              shell_quote(out))
                  .out,
              "png,160,90\n");
    // as FFmpeg scales the same picture
    const std::string ours = kt::run_command("ffmpeg -v error -i " + shell_quote(out) +
                                             " -f rawvideo -pix_fmt rgb24 - 2>/dev/null")
                                 .out;
    const std::string theirs = kt::run_command("ffmpeg -v error -ss 3.4 -i " + shell_quote(media("h264.mp4")) +
                                               " -frames:v 1 -vf scale=160:90:flags=bilinear -pix_fmt rgb24 -f "
                                               "rawvideo - 2>/dev/null")
                                   .out;
    ASSERT_EQ(ours.size(), theirs.size());
    double sum = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        const double d = static_cast<uint8_t>(ours[i]) - static_cast<double>(static_cast<uint8_t>(theirs[i]));
        sum += d * d;
    }
    EXPECT_LT(sum / static_cast<double>(ours.size()), 6.5); // PSNR above 40 dB

    const auto full = kova("grab " + shell_quote(media("h264.mp4")) + " --at 00:01 -o " + shell_quote(dir.file("f.png")));
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.out, "wrote " + dir.file("f.png") + " (PNG, 320x240, at 00:01.0)\n");
}

TEST(CliGrab, BadInput)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = shell_quote(dir.file("x.png"));
    const std::string h264 = shell_quote(media("h264.mp4"));
    struct {
        std::string args;
        int status;
        const char *message;
    } cases[] = {
        {h264 + " --at 30 -o " + out, 1, "is past the end of"},
        {shell_quote(media("aac44.m4a")) + " --at 1 -o " + out, 1, "kova grab: no video stream"},
        {h264 + " --at 1 -o /nonexistent/dir/x.png", 1, "kova grab: cannot write /nonexistent/dir/x.png"},
        {h264 + " --at 1 --size 0x90 -o " + out, 2, "not a size"},
        {h264 + " --at 1 --size 160 -o " + out, 2, "not a size"},
        {h264 + " --at soon -o " + out, 2, ""},
        {h264 + " -o " + out, 2, "--at"},
        {h264 + " --at 1", 2, "--output"},
    };
    for (const auto &c : cases) {
        const auto r = kova("grab " + c.args, true);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
    struct stat st;
    EXPECT_NE(stat(dir.file("x.png").c_str(), &st), 0);
}

TEST(CliCombine, WritesTheFileAndReportsFailures)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("both.mkv");
    const std::string video = shell_quote(media("h264.mp4")), audio = shell_quote(media("aac44.m4a"));
    const auto r = kova("combine " + video + " " + audio + " " + shell_quote(out) + " --format matroska");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("wrote " + out + " (", 0), 0u) << r.out;
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " +
                              shell_quote(out))
                  .out,
              "0,video\n1,audio\n");

    struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {video + " " + video + " " + shell_quote(dir.file("o.mp4")), 1,
         "kova combine: no audio in " + media("h264.mp4")},
        {"/nonexistent/v.mp4 " + audio + " " + shell_quote(dir.file("o.mp4")), 1,
         "kova combine: open /nonexistent/v.mp4: No such file or directory"},
        {video + " " + audio + " " + shell_quote(out), 1, "kova combine: output is an input"},
        {video + " " + audio + " " + shell_quote(dir.file("o.nosuchext")), 1, "kova combine: no muxer for "},
        {video + " " + audio, 2, "out"},
    };
    // (the third case names its own output as an input)
    cases[2].args = shell_quote(out) + " " + audio + " " + shell_quote(out);
    for (const auto &c : cases) {
        const auto run = kova("combine " + c.args, true);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << ": " << run.out;
    }
}

// The null muxer writes no file: the command says so instead of naming
// the size of a file that happens to lie at OUT, and leaves that file alone.
TEST(CliCombine, NullFormatNamesNoFile)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("o.mkv");
    ASSERT_EQ(kt::run_command("head -c 200000 /dev/zero > " + shell_quote(out)).status, 0);
    const auto r = kova("combine " + shell_quote(media("h264.mp4")) + " " + shell_quote(media("aac44.m4a")) + " " +
                        shell_quote(out) + " --format null");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "copied without a file: video of " + media("h264.mp4") + ", audio of " + media("aac44.m4a") +
                         "\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 200000);
}

// A source that stops answering ends grab, framemd5 and combine at the
// --timeout limit (a default applies without it) with a message.
TEST(CliTools, TimeoutEndsAStalledSource)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::http_server_options options{KOVA_TEST_MEDIA_DIR};
    options.stall_after = 20;  // the open's probe waits for ever
    kt::http_server server(options);
    ASSERT_TRUE(server.ok());
    kt::temp_dir dir;
    const std::string url = shell_quote(server.url("av.mkv"));
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"grab " + url + " --at 1 -o " + shell_quote(dir.file("g.png")) + " --timeout 0.5", "kova grab: "},
        {"framemd5 " + url + " --timeout 0.5", "kova framemd5: cannot open "},
        {"combine " + url + " " + shell_quote(media("aac44.m4a")) + " " + shell_quote(dir.file("o.mkv")) +
             " --timeout 0.5",
         "kova combine: open " + server.url("av.mkv") + ": timed out"},
    };
    for (const auto &c : cases) {
        const auto run = kova(c.args, true);
        EXPECT_EQ(run.status, 1) << c.args << ": " << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << ": " << run.out;
    }
    EXPECT_EQ(kova("framemd5 " + url + " --timeout -1", true).status, 2);
    EXPECT_NE(kova("framemd5 --help").out.find("--timeout"), std::string::npos);
}

// Every command is listed with its summary.
TEST(CliTools, HelpListsTheCommands)
{
    const auto r = kova("--help");
    for (const char *name : {"grab", "framemd5", "combine"}) EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

} // namespace
