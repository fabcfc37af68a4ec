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
    // The arguments go to a shell as they stand, so callers pass each path through shell_quote.
    // With stderr merged by 2>&1, a test can look for error messages in out; without it stderr is
    // dropped, and an exact comparison of out sees stdout alone.
    return kt::run_command(std::string(KOVA_CLI_PATH) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

// Drops the first `first` lines, counted from zero: "a\nb\nc" with 1 gives "b\nc\n". Kept lines
// get a newline even if the text ended without one, so two listings don't differ by a missing
// final newline. A text with no more than `first` lines gives an empty string.
std::string from_line(const std::string &text, int first)
{
    std::istringstream in(text);
    std::string out;
    int n = 0;
    for (std::string line; std::getline(in, line); n++)
        if (n >= first) out += line + "\n";
    return out;
}

// The RGB bytes of an image file as FFmpeg decodes it.
std::string decoded_rgb(const std::string &image)
{
    // rawvideo has no header, so the result is three bytes per pixel and nothing else: 160x90
    // gives 43200 bytes. An image that cannot be decoded leaves no pixels, which mean_square turns
    // into a failure.
    return kt::run_command("ffmpeg -v error -i " + shell_quote(image) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null").out;
}

// The mean squared difference of two pictures of the same size (below 6.5:
// a PSNR above 40 dB); a large number when the sizes differ.
double mean_square(const std::string &ours, const std::string &theirs)
{
    // Two empty strings have equal sizes, so the size test alone would let two failed decodes
    // through to a division of 0 by 0. 1e9 is far above the limit the tests use.
    if (ours.size() != theirs.size() || ours.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        // char may be signed, and a byte of 200 would then read as -56. Going through uint8_t
        // keeps samples in 0..255, and the double operand lets the difference be negative.
        const double d = static_cast<uint8_t>(ours[i]) - static_cast<double>(static_cast<uint8_t>(theirs[i]));
        sum += d * d;
    }
    // The limit of 6.5 follows from this mean: 255 * 255 / 6.5 is about 10004, and ten times its
    // base-10 logarithm is 40 dB. It allows a root mean square error of about 2.5 levels per
    // sample.
    return sum / static_cast<double>(ours.size());
}

// Compares the tool's default listing of a file with ffmpeg's framemd5 output for the first video
// stream. The heading is checked on its own, because its software line names a library version
// that the installed ffmpeg need not share.
TEST(CliFramemd5, PrintsTheListingFfmpegPrints)
{
    for (const char *file : {"h264.mp4", "vp9.webm"}) {
        KT_REQUIRE_MEDIA(file);
        const auto ours = kova("framemd5 " + shell_quote(media(file)));
        ASSERT_EQ(ours.status, 0) << file;
        // The three heading lines before this one take 25, 12 and 11 bytes, which puts the
        // software line at offset 48. A missing line gives npos and fails too.
        EXPECT_EQ(ours.out.substr(0, 100).find("#software: Lavf63.1.102\n"), 48u) << ours.out.substr(0, 100);
        const auto theirs =
            kt::run_command("ffmpeg -v error -i " + shell_quote(media(file)) + " -map 0:v:0 -f framemd5 - 2>/dev/null");
        // Starting at index 4 leaves out the format, version, hash and software lines; the rest of
        // the heading and the picture rows must match exactly.
        EXPECT_EQ(from_line(ours.out, 4), from_line(theirs.out, 4)) << file;
    }
}

TEST(CliFramemd5, StreamAndPixelFormat)
{
    KT_REQUIRE_MEDIA("order_a_s_v.mkv");
    // the first video stream is stream 2 there
    const auto listed = kova("framemd5 " + shell_quote(media("order_a_s_v.mkv")) + " --pix-fmt rgba");
    ASSERT_EQ(listed.status, 0);
    // 307200 is 320 * 240 * 4, the four bytes per pixel of rgba, so this row shows that the pixel
    // format was applied. The leading 0 is the stream's number in the listing, although the source
    // stream is number 2.
    EXPECT_NE(listed.out.find("0,          0,          0,        1,   307200, "), std::string::npos);
    const auto explicit_stream = kova("framemd5 " + shell_quote(media("order_a_s_v.mkv")) + " --stream 2 --pix-fmt rgba");
    // Naming the stream must give the same text as letting the tool choose it, which pins the
    // default to the first video stream.
    EXPECT_EQ(explicit_stream.out, listed.out);

    // Status 1 is for requests that fail against the source or FFmpeg, status 2 for an argument
    // refused as such, like the negative stream number. An empty message is found in any output,
    // so that case checks the status alone.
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

// Checks a grab in three ways: the line the tool prints, what ffprobe reads from the file, and the
// pixels against ffmpeg's own scaled picture.
TEST(CliGrab, WritesThePictureAsPng)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string out = dir.file("shot.png");
    const auto r = kova("grab " + shell_quote(media("h264.mp4")) + " --at 3.4 --size 160x90 -o " + shell_quote(out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wrote " + out + " (PNG, 160x90, picture at 3.400 s)\n");
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                              shell_quote(out))
                  .out,
              "png,160,90\n");
    // as FFmpeg scales the same picture
    const std::string ours = decoded_rgb(out);
    // -ss stands before -i, so ffmpeg seeks the input and outputs the picture at that time. The
    // size must be 160x90 here as well, since mean_square answers 1e9 for unequal lengths.
    const std::string theirs = kt::run_command("ffmpeg -v error -ss 3.4 -i " + shell_quote(media("h264.mp4")) +
                                               " -frames:v 1 -vf scale=160:90:flags=bilinear -pix_fmt rgb24 -f "
                                               "rawvideo - 2>/dev/null")
                                   .out;
    EXPECT_LT(mean_square(ours, theirs), 6.5); // PSNR above 40 dB

    // 00:01 is minutes and seconds, hence 1.000 s in the report. Without --size the picture keeps
    // its 320x240.
    const auto full = kova("grab " + shell_quote(media("h264.mp4")) + " --at 00:01 -o " + shell_quote(dir.file("f.png")));
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.out, "wrote " + dir.file("f.png") + " (PNG, 320x240, picture at 1.000 s)\n");
}

// The first three cases fail while working on a source or output and end with 1; the others are
// refused as command lines and end with 2. Nearly all share one output path, so a single look at
// the end covers them.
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
        {h264 + " --at 1 --size -1x-1 -o " + out, 2, "not a size"},
        {h264 + " --at 1,x -o " + out, 2, "not a time"},
        {h264 + " --at 1 --every 2 -o " + out, 2, "excludes"},
        {h264 + " --at 1 --quality 0 -o " + out, 2, "--quality"},
        {h264 + " --at soon -o " + out, 2, ""},
        {h264 + " -o " + out, 2, "give --at TIME or --every N"},
        {h264 + " --at 1", 2, "--output"},
    };
    for (const auto &c : cases) {
        const auto r = kova("grab " + c.args, true);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
    struct stat st;
    // Nothing in the loop removes x.png, so its absence here shows that none of the failed runs
    // left a file behind.
    EXPECT_NE(stat(dir.file("x.png").c_str(), &st), 0);
}

// Several pictures from one open: --at with a list, or --every N, written
// to FILE-001.png, FILE-002.png...; each line names the picture's own time.
TEST(CliGrab, SeveralTimesAndEvery)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string out = dir.file("thumb.png");
    // The comma list and the repeated --at add up to one list of three times, numbered in the
    // order given. The number goes before the extension.
    const auto listed = kova("grab " + shell_quote(media("h264.mp4")) + " --at 1,2.5 --at 4 -o " + shell_quote(out));
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "wrote " + dir.file("thumb-001.png") + " (PNG, 320x240, picture at 1.000 s)\n" +
                              "wrote " + dir.file("thumb-002.png") + " (PNG, 320x240, picture at 2.520 s)\n" +
                              "wrote " + dir.file("thumb-003.png") + " (PNG, 320x240, picture at 4.000 s)\n");
    // the second is the picture at 2.52 s, as FFmpeg decodes it
    const std::string ours = decoded_rgb(dir.file("thumb-002.png"));
    // ffmpeg is asked for 2.52, the time the tool reported, and not for the 2.5 of the command
    // line, so both sides name the same picture.
    const std::string theirs = kt::run_command("ffmpeg -v error -ss 2.52 -i " + shell_quote(media("h264.mp4")) +
                                               " -frames:v 1 -pix_fmt rgb24 -f rawvideo - 2>/dev/null")
                                   .out;
    EXPECT_LT(mean_square(ours, theirs), 6.5);

    const std::string every = dir.file("every.jpg");
    const auto r = kova("grab " + shell_quote(media("h264.mp4")) + " --every 2 --quality 80 -o " + shell_quote(every));
    ASSERT_EQ(r.status, 0) << r.out;
    // The whole text is compared, so a fourth picture would fail the test as well as a missing
    // one. The series starts at 0, not at the first interval.
    EXPECT_EQ(r.out, "wrote " + dir.file("every-001.jpg") + " (JPEG, 320x240, picture at 0.000 s)\n" +
                         "wrote " + dir.file("every-002.jpg") + " (JPEG, 320x240, picture at 2.000 s)\n" +
                         "wrote " + dir.file("every-003.jpg") + " (JPEG, 320x240, picture at 4.000 s)\n");
    // mjpeg is FFmpeg's codec name for a JPEG image; the last file of the series stands for the
    // others.
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                              shell_quote(dir.file("every-003.jpg")))
                  .out,
              "mjpeg\n");
}

// --size W x -1 keeps the display aspect, the pixels' aspect ratio applied:
// 320 x 240 of 16:11 pixels shows as 320 x 165 (the ratio is only in the
// bitstream of this MPEG-TS); square pixels keep 4:3.
TEST(CliGrab, SizeWithMinusOneKeepsTheDisplayAspect)
{
    kt::temp_dir dir;
    // With 16:11 pixels, 320x240 shows as 320 * 16 / 11 by 240, so a width of 320 needs a height
    // of 240 * 11 / 16 = 165, and a height of 165 gives 320 back. For 4:3, 160 * 3 / 4 = 120 and
    // 60 * 4 / 3 = 80.
    struct {
        const char *file, *size, *expect;
    } cases[] = {{"sar16_11.ts", "320x-1", "320x165"}, {"h264.mp4", "160x-1", "160x120"},
                 {"h264.mp4", "-1x60", "80x60"}, {"sar16_11.ts", "-1x165", "320x165"}};
    // (a size starting with "-" is given as --size=-1xH)
    for (const auto &c : cases) {
        KT_REQUIRE_MEDIA(c.file);
        // The runs share one name, so from the second on the tool has to replace an existing file;
        // ffprobe would otherwise read the earlier picture's size.
        const std::string out = dir.file("s.png");
        const auto r = kova("grab " + shell_quote(media(c.file)) + " --at 1 --size=" + c.size + " -o " + shell_quote(out));
        ASSERT_EQ(r.status, 0) << c.file << " " << c.size;
        EXPECT_NE(r.out.find(std::string("(PNG, ") + c.expect + ", "), std::string::npos) << r.out;
        // 320x165 becomes 320,165, the form ffprobe prints, so one expected value checks both the
        // tool's report and the file itself.
        std::string wh = c.expect;
        wh[wh.find('x')] = ',';
        EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + shell_quote(out)).out,
                  wh + "\n");
    }
}

// A pipe cannot go back: the listing starts with the packets the probe read
// and is FFmpeg's whole; a grab at 0 gives the first picture.
TEST(CliPipe, ListingsAndGrabsFromStandardInput)
{
    for (const char *file : {"av.mkv", "mpeg2.mpg", "bframes.ts"}) {
        KT_REQUIRE_MEDIA(file);
        // The command is built by hand because cat has to come before the tool. A shell pipeline
        // returns the status of its last command, so the status tested below is the tool's and not
        // that of cat.
        const auto ours = kt::run_command("cat " + shell_quote(media(file)) + " | " + KOVA_CLI_PATH +
                                          " framemd5 --ffmpeg-times pipe:0 2>/dev/null");
        ASSERT_EQ(ours.status, 0) << file;
        const auto theirs = kt::run_command("ffmpeg -v error -threads 1 -i " + shell_quote(media(file)) +
                                            " -map 0:v:0 -f framemd5 - 2>/dev/null");
        EXPECT_EQ(from_line(ours.out, 4), from_line(theirs.out, 4)) << file;
    }
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    const std::string out = dir.file("p.png");
    const auto grab = kt::run_command("cat " + shell_quote(media("av.mkv")) + " | " + KOVA_CLI_PATH +
                                      " grab pipe:0 --at 0 -o " + shell_quote(out) + " 2>&1");
    ASSERT_EQ(grab.status, 0) << grab.out;
    // stderr was merged into this output, so the exact match also requires that the grab printed
    // no warning.
    EXPECT_EQ(grab.out, "wrote " + out + " (PNG, 320x240, picture at 0.000 s)\n");
    const std::string ours = decoded_rgb(out);
    const std::string theirs = kt::run_command("ffmpeg -v error -i " + shell_quote(media("av.mkv")) +
                                               " -frames:v 1 -pix_fmt rgb24 -f rawvideo - 2>/dev/null")
                                   .out;
    EXPECT_LT(mean_square(ours, theirs), 6.5);
}

// First a combination that works, whose output file is then reused as an input in one of the
// failing cases.
TEST(CliCombine, WritesTheFileAndReportsFailures)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("both.mkv");
    const std::string video = shell_quote(media("h264.mp4")), audio = shell_quote(media("aac44.m4a"));
    const auto r = kova("combine " + video + " " + audio + " " + shell_quote(out) + " --format matroska");
    ASSERT_EQ(r.status, 0);
    // rfind with position 0 tests for a prefix: it can match at the start and nowhere else. What
    // follows the parenthesis is left open.
    EXPECT_EQ(r.out.rfind("wrote " + out + " (", 0), 0u) << r.out;
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " +
                              shell_quote(out))
                  .out,
              "0,video\n1,audio\n");

    // message is a std::string here because one text contains a media path. The third entry is
    // overwritten by index below, so a case inserted before it would shift that assignment to the
    // wrong entry.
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
    // Puts a file of known size at OUT, so that both a reported size and a changed file would be
    // noticed.
    ASSERT_EQ(kt::run_command("head -c 200000 /dev/zero > " + shell_quote(out)).status, 0);
    const auto r = kova("combine " + shell_quote(media("h264.mp4")) + " " + shell_quote(media("aac44.m4a")) + " " +
                        shell_quote(out) + " --format null");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "copied without a file: video of " + media("h264.mp4") + ", audio of " + media("aac44.m4a") +
                         "\n");
    struct stat st;
    // This must be an ASSERT: if stat failed, st would hold no value to compare in the next line.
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
    // The quoted form is for the shell, which removes the quotes again; the expected message below
    // therefore uses the plain server.url.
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
        // The call returns when the tool ends, so each command has to give up by itself. Status 1
        // puts a timeout with the source failures, not with the usage errors.
        const auto run = kova(c.args, true);
        EXPECT_EQ(run.status, 1) << c.args << ": " << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.args << ": " << run.out;
    }
    // A negative limit is refused as a usage error with status 2, unlike the 1 of a limit that
    // runs out.
    EXPECT_EQ(kova("framemd5 " + url + " --timeout -1", true).status, 2);
    // stderr is discarded in this call, so the help text has to come on stdout; the same holds for
    // the list of commands below.
    EXPECT_NE(kova("framemd5 --help").out.find("--timeout"), std::string::npos);
}

// Every command is listed with its summary.
TEST(CliTools, HelpListsTheCommands)
{
    const auto r = kova("--help");
    for (const char *name : {"grab", "framemd5", "combine"}) EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

} // namespace
