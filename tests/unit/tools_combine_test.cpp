// Combine against FFmpeg's own view of the result: the streams ffprobe
// finds in the output, and the per-packet hashes of a stream copy
// (`ffmpeg -c copy -f framemd5`) of the output and of the chosen inputs.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/media.h"

namespace {

using kt::media;
using kt::shell_quote;

// "size, hash" of every packet of one stream of a stream copy, in order.
std::vector<std::string> packet_hashes(const std::string &file, const std::string &map)
{
    auto r = kt::run_command("ffmpeg -v error -i " + shell_quote(file) + " -map " + map +
                             " -c copy -f framemd5 - 2>/dev/null");
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash[, side data]: keep size and hash
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
        if (fields.size() >= 6) out.push_back(fields[4] + "," + fields[5]);
    }
    return out;
}

std::string probe(const std::string &file, const std::string &entries)
{
    return kt::run_command("ffprobe -v error -show_entries " + entries + " -of compact=p=0:nk=1 " +
                           shell_quote(file))
        .out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct output_case {
    const char *name;
    const char *file;     // output name
    const char *format;   // format_name, may be null
    const char *muxed;    // ffprobe's format_name of the result
};

class CombineOutput : public testing::TestWithParam<output_case> {};

// Two streams, video first; every packet of the chosen input streams is in
// the output, byte for byte and in order; the whole file is interleaved by
// decoding time with video first at equal times.
TEST_P(CombineOutput, CopiesEveryPacketOfBothStreams)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    const output_case &c = GetParam();
    kt::temp_dir dir;
    const std::string out = dir.file(c.file);
    ASSERT_EQ(kova_combine(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), out.c_str(), c.format), 0)
        << kova_combine_last_error();
    EXPECT_STREQ(kova_combine_last_error(), "");

    EXPECT_EQ(probe(out, "stream=index,codec_type"), "0|video\n1|audio\n");
    EXPECT_EQ(probe(out, "format=format_name"), std::string(c.muxed) + "\n");

    const auto video = packet_hashes(out, "0:0");
    const auto audio = packet_hashes(out, "0:1");
    EXPECT_EQ(video.size(), 150u);
    EXPECT_EQ(video, packet_hashes(media("h264.mp4"), "0:v:0"));
    EXPECT_EQ(audio, packet_hashes(media("aac44.m4a"), "0:a:0"));

    // The file's packets in file order: decoding times never go back by more
    // than the muxer's own interleaving allows, and the first is video.
    const std::string order = probe(out, "packet=stream_index");
    EXPECT_EQ(order.substr(0, 2), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Combine, CombineOutput,
    testing::Values(output_case{"mp4", "out.mp4", "mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                    output_case{"matroska", "out.mkv", "matroska", "matroska,webm"},
                    output_case{"by_name", "out.mkv", nullptr, "matroska,webm"},
                    // the muxer named wins over the extension
                    output_case{"mp4_named_mkv", "out.mkv", "mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                    // a name FFmpeg does not know: the extension decides
                    output_case{"unknown_name", "out.mkv", "no-such-muxer", "matroska,webm"}),
    [](const testing::TestParamInfo<output_case> &p) { return std::string(p.param.name); });

// Packets are interleaved by decoding time across the inputs: in the
// output's file order, the time of the audio packet never lags behind the
// video by more than one audio packet, and conversely.
TEST(Combine, InterleavesByDecodingTime)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(kova_combine(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), out.c_str(), nullptr), 0);
    std::istringstream lines(probe(out, "packet=stream_index,dts_time"));
    double last[2] = {-1, -1};
    int count = 0;
    for (std::string line; std::getline(lines, line); count++) {
        const int s = line[0] - '0';
        ASSERT_TRUE((s == 0 || s == 1) && line.size() > 2 && line[1] == '|') << line;
        if (line.substr(2) == "N/A") continue;
        const double t = std::stod(line.substr(2));
        EXPECT_GE(t, last[s]) << line;
        // what the other input wrote last lies no later than this packet
        EXPECT_LE(last[1 - s], t + 0.001) << "packet " << count << ": " << line;
        last[s] = t;
    }
    EXPECT_GT(count, 150);
}

// A shorter input ends first; the rest of the longer one follows it.
TEST(Combine, TheLongerInputIsCopiedToItsEnd)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("audio_first.ts");
    KT_REQUIRE_MEDIA("ac3.mkv");
    kt::temp_dir dir;
    const std::string out = dir.file("out.mkv");
    // 6 s of video with 1 s of audio, and 1 s of video with 6 s of audio
    ASSERT_EQ(kova_combine(media("h264.mp4").c_str(), media("audio_first.ts").c_str(), out.c_str(), nullptr), 0);
    EXPECT_EQ(packet_hashes(out, "0:0"), packet_hashes(media("h264.mp4"), "0:v:0"));
    EXPECT_EQ(packet_hashes(out, "0:1"), packet_hashes(media("audio_first.ts"), "0:a:0"));
    // (into MPEG-TS, whose muxer keeps the TS's H.264 as it is)
    const std::string ts = dir.file("out.ts");
    ASSERT_EQ(kova_combine(media("audio_first.ts").c_str(), media("ac3.mkv").c_str(), ts.c_str(), nullptr), 0);
    EXPECT_EQ(packet_hashes(ts, "0:0"), packet_hashes(media("audio_first.ts"), "0:v:0"));
    EXPECT_EQ(packet_hashes(ts, "0:1"), packet_hashes(media("ac3.mkv"), "0:a:0"));
}

// Only the chosen streams: the video input's audio and subtitles and the
// audio input's video are left out.
TEST(Combine, IgnoresTheOtherStreamsOfBothInputs)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("full.mkv");
    kt::temp_dir dir;
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(kova_combine(media("av.mkv").c_str(), media("full.mkv").c_str(), out.c_str(), nullptr), 0)
        << kova_combine_last_error();
    EXPECT_EQ(probe(out, "stream=index,codec_type"), "0|video\n1|audio\n");
    EXPECT_EQ(packet_hashes(out, "0:0"), packet_hashes(media("av.mkv"), "0:v:0"));
    // one of full.mkv's two audio streams (FFmpeg's choice), whole
    const auto audio = packet_hashes(out, "0:1");
    EXPECT_TRUE(audio == packet_hashes(media("full.mkv"), "0:1") || audio == packet_hashes(media("full.mkv"), "0:2"));
}

struct failure_case {
    const char *name;
    const char *video;    // media file names; "" for a null path, "/" prefix for a path as it is
    const char *audio;
    const char *out;      // in the scratch directory unless it starts with "/"
    const char *format;
    int result;
    const char *message;  // '*' stands for the path named by `which`
    char which;           // 'v' video, 'a' audio, 'o' output
    bool output_exists;   // whether a file is left at out
};

std::string path_of(const char *name, const kt::temp_dir &dir, bool media_file)
{
    if (name[0] == '/') return name;
    return media_file ? media(name) : dir.file(name);
}

class CombineFailure : public testing::TestWithParam<failure_case> {};

TEST_P(CombineFailure, ReportsTheDocumentedResultAndMessage)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    const failure_case &c = GetParam();
    kt::temp_dir dir;
    const std::string video = *c.video ? path_of(c.video, dir, true) : "";
    const std::string audio = *c.audio ? path_of(c.audio, dir, true) : "";
    const std::string out = path_of(c.out, dir, false);
    // an earlier failure's message is replaced, a success empties it
    ASSERT_EQ(kova_combine(nullptr, nullptr, nullptr, nullptr), KOVA_E_ARG);
    const int r = kova_combine(*c.video ? video.c_str() : nullptr, *c.audio ? audio.c_str() : nullptr, out.c_str(),
                               c.format);
    EXPECT_EQ(r, c.result);
    std::string message = c.message;
    if (const size_t star = message.find('*'); star != std::string::npos)
        message.replace(star, 1, c.which == 'v' ? video : c.which == 'a' ? audio : out);
    EXPECT_EQ(std::string(kova_combine_last_error()), message);
    EXPECT_EQ(exists(out), c.output_exists);
}

INSTANTIATE_TEST_SUITE_P(
    Combine, CombineFailure,
    testing::Values(
        failure_case{"null_video", "", "aac44.m4a", "o.mp4", nullptr, KOVA_E_ARG, "null path", 0, false},
        failure_case{"null_audio", "h264.mp4", "", "o.mp4", nullptr, KOVA_E_ARG, "null path", 0, false},
        failure_case{"missing_video", "/nonexistent/v.mp4", "aac44.m4a", "o.mp4", nullptr, KOVA_E_OPEN,
                     "open /nonexistent/v.mp4: No such file or directory", 0, false},
        failure_case{"missing_audio", "h264.mp4", "/nonexistent/a.m4a", "o.mp4", nullptr, KOVA_E_OPEN,
                     "open /nonexistent/a.m4a: No such file or directory", 0, false},
        failure_case{"not_media", "garbage.bin", "aac44.m4a", "o.mp4", nullptr, KOVA_E_OPEN,
                     "open *: Invalid data found when processing input", 'v', false},
        failure_case{"no_video", "aac44.m4a", "aac44.m4a", "o.mp4", nullptr, KOVA_E_RANGE, "no video in *", 'v', false},
        failure_case{"no_audio", "h264.mp4", "h264.mp4", "o.mp4", nullptr, KOVA_E_RANGE, "no audio in *", 'a', false},
        failure_case{"no_muxer", "h264.mp4", "aac44.m4a", "o.nosuchext", nullptr, KOVA_E_OPEN, "no muxer for *",
                     'o', false},
        failure_case{"no_muxer_named", "h264.mp4", "aac44.m4a", "o.nosuchext", "no-such-muxer", KOVA_E_OPEN,
                     "no muxer for *", 'o', false},
        failure_case{"unwritable", "h264.mp4", "aac44.m4a", "/nonexistent/dir/o.mp4", nullptr, KOVA_E_DEMUX,
                     "cannot write *: No such file or directory", 'o', false}),
    [](const testing::TestParamInfo<failure_case> &p) { return std::string(p.param.name); });

// A full disk: the packets and the trailer never reach it. That is a
// failure, not a success with a file that does not play. (/dev/full is a
// device: only an output that is allowed to be one gets that far.)
TEST(Combine, AFullDiskIsAFailure)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char *format : {"matroska", "mp4"}) {
        EXPECT_EQ(kova_combine(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), "/dev/full", format),
                  KOVA_E_ARG);
        EXPECT_STREQ(kova_combine_last_error(), "output is not a plain file: /dev/full");
        int64_t bytes = 0;
        const int r = kova_combine_ex(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), "/dev/full", format,
                                      R"({"any_output":true})", nullptr, nullptr, &bytes);
        const std::string message = kova_combine_last_error();
        EXPECT_EQ(bytes, -1);
        // whichever write notices first, with what FFmpeg said
        if (message.rfind("write_header: ", 0) == 0) EXPECT_EQ(r, KOVA_E_OPEN) << format;
        else EXPECT_EQ(r, KOVA_E_DEMUX) << format;
        EXPECT_TRUE(message.rfind("write_header: No space left on device", 0) == 0 ||
                    message.rfind("write_frame (", 0) == 0 || message == "write_trailer: No space left on device" ||
                    message == "cannot write /dev/full: No space left on device")
            << format << ": " << message;
    }
}

// Opening the output truncates it: an output that names an input is refused
// before anything is opened, and the input is left whole.
TEST(Combine, RefusesAnOutputThatIsAnInput)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string video = dir.file("v.mp4"), audio = dir.file("a.m4a");
    ASSERT_EQ(kt::run_command("cp " + shell_quote(media("h264.mp4")) + " " + shell_quote(video) + " && cp " +
                              shell_quote(media("aac44.m4a")) + " " + shell_quote(audio))
                  .status,
              0);
    struct stat before_v, before_a;
    ASSERT_EQ(stat(video.c_str(), &before_v), 0);
    ASSERT_EQ(stat(audio.c_str(), &before_a), 0);
    // the same name, and another name of the same file
    const std::string other_name = dir.path() + "/./a.m4a";
    for (const std::string &out : {video, audio, other_name}) {
        EXPECT_EQ(kova_combine(video.c_str(), audio.c_str(), out.c_str(), "mp4"), KOVA_E_ARG) << out;
        EXPECT_EQ(std::string(kova_combine_last_error()), "output is an input: " + out);
    }
    struct stat after_v, after_a;
    ASSERT_EQ(stat(video.c_str(), &after_v), 0);
    ASSERT_EQ(stat(audio.c_str(), &after_a), 0);
    EXPECT_EQ(after_v.st_size, before_v.st_size);
    EXPECT_EQ(after_a.st_size, before_a.st_size);
}

// The message of a failure stays until the next call; a success empties it.
TEST(Combine, ASuccessEmptiesTheLastError)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    EXPECT_EQ(kova_combine(nullptr, "a", "b", nullptr), KOVA_E_ARG);
    EXPECT_STREQ(kova_combine_last_error(), "null path");
    EXPECT_STREQ(kova_combine_last_error(), "null path");
    ASSERT_EQ(kova_combine(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), dir.file("o.mkv").c_str(),
                           nullptr),
              0);
    EXPECT_STREQ(kova_combine_last_error(), "");
}

} // namespace
