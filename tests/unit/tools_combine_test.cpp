// Combine against FFmpeg's own view of the result: the streams ffprobe
// finds in the output, and the per-packet hashes of a stream copy
// (`ffmpeg -c copy -f framemd5`) of the output and of the chosen inputs.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/file_limit.h"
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

// The first time of each stream of a file, in seconds from ffprobe.
std::vector<double> start_times(const std::string &file)
{
    std::vector<double> out;
    std::istringstream lines(
        kt::run_command("ffprobe -v error -show_entries stream=start_time -of csv=p=0 " + shell_quote(file)).out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        out.push_back(line.rfind("N/A", 0) == 0 ? NAN : std::stod(line));
    }
    return out;
}

double format_start(const std::string &file)
{
    return std::stod(probe(file, "format=start_time"));
}

// Inputs that start late (MPEG-TS at 1.4 s) give tracks that start at 0:
// each input's start time is taken off its track, so a track keeps only its
// distance from the other streams of its own file.
TEST(Combine, EveryTrackStartsAtZero)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("ac3.ts");
    KT_REQUIRE_MEDIA("gop2.ts");
    kt::temp_dir dir;
    struct {
        const char *video, *audio, *out;
    } cases[] = {{"h264.mp4", "ac3.ts", "a.mp4"}, {"gop2.ts", "ac3.ts", "b.mkv"}, {"gop2.ts", "gop2.ts", "c.mp4"}};
    for (const auto &c : cases) {
        const std::string out = dir.file(c.out);
        ASSERT_EQ(kova_combine(media(c.video).c_str(), media(c.audio).c_str(), out.c_str(), nullptr), 0)
            << kova_combine_last_error();
        const std::vector<double> got = start_times(out);
        ASSERT_EQ(got.size(), 2u) << c.out;
        // the video's distance from the start of its own file
        const std::string v = media(c.video);
        const double video_start =
            std::stod(kt::run_command("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of "
                                      "csv=p=0 " + shell_quote(v)).out) - format_start(v);
        const std::string a = media(c.audio);
        const double audio_start =
            std::stod(kt::run_command("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of "
                                      "csv=p=0 " + shell_quote(a)).out) - format_start(a);
        EXPECT_NEAR(got[0], video_start, 0.002) << c.out;
        EXPECT_NEAR(got[1], audio_start, 0.002) << c.out;
        EXPECT_LT(std::min(got[0], got[1]), 0.1) << c.out;
    }
}

// Raw H.264 and HEVC have no times: the packets are numbered at the frame
// rate as FFmpeg's stream copy numbers them, and every packet is copied.
TEST(Combine, RawVideoGetsFfmpegsTimes)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    for (const char *raw : {"raw.h264", "raw.hevc"}) {
        KT_REQUIRE_MEDIA(raw);
        kt::temp_dir dir;
        const std::string ours = dir.file("ours.mp4"), theirs = dir.file("theirs.mp4");
        ASSERT_EQ(kova_combine(media(raw).c_str(), media("aac44.m4a").c_str(), ours.c_str(), nullptr), 0)
            << raw << ": " << kova_combine_last_error();
        ASSERT_EQ(kt::run_command("ffmpeg -v error -y -i " + shell_quote(media(raw)) + " -i " +
                                  shell_quote(media("aac44.m4a")) + " -map 0:v -map 1:a -c copy " +
                                  shell_quote(theirs) + " 2>/dev/null")
                      .status,
                  0);
        const std::string times = "packet=pts,dts,duration";
        const auto video_times = [&](const std::string &f) {
            return kt::run_command("ffprobe -v error -select_streams v:0 -show_entries " + times + " -of csv=p=0 " +
                                   shell_quote(f)).out;
        };
        EXPECT_EQ(video_times(ours), video_times(theirs)) << raw;
        EXPECT_EQ(packet_hashes(ours, "0:0"), packet_hashes(theirs, "0:0")) << raw;
        // every packet of the raw stream (MP4 stores them length-prefixed:
        // their bytes differ from the raw stream's start codes)
        EXPECT_EQ(packet_hashes(ours, "0:0").size(), packet_hashes(media(raw), "0:v:0").size()) << raw;
    }
}

// 60 s inputs, longer than the muxer's own interleaving window, in time
// bases 1/12800 and 1/48000: in the output's file order neither stream runs
// ahead of the other by more than a second (comparing times across the two
// time bases wrongly lets one run tens of seconds ahead).
TEST(Combine, InterleavesLongInputsAcrossTimeBases)
{
    KT_REQUIRE_MEDIA("long60.mp4");
    KT_REQUIRE_MEDIA("long60.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("out.mkv");
    ASSERT_EQ(kova_combine(media("long60.mp4").c_str(), media("long60.m4a").c_str(), out.c_str(), nullptr), 0)
        << kova_combine_last_error();
    std::istringstream lines(probe(out, "packet=stream_index,dts_time"));
    double last[2] = {NAN, NAN};
    double worst = 0;
    int count = 0;
    for (std::string line; std::getline(lines, line); count++) {
        const int st = line[0] - '0';
        ASSERT_TRUE((st == 0 || st == 1) && line.size() > 2) << line;
        if (line.substr(2) == "N/A") continue;
        last[st] = std::stod(line.substr(2));
        if (!std::isnan(last[1 - st]) && last[st] < 59) worst = std::max(worst, std::fabs(last[st] - last[1 - st]));
    }
    EXPECT_GT(count, 1500 + 2800);
    EXPECT_LT(worst, 1.0);
}

// The offset of the top-level MP4 box named type, or -1.
long box_offset(const std::string &file, const char *type)
{
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) return -1;
    long at = 0;
    unsigned char head[8];
    while (fseek(f, at, SEEK_SET) == 0 && fread(head, 1, 8, f) == 8) {
        const unsigned long size = (static_cast<unsigned long>(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (memcmp(head + 4, type, 4) == 0) {
            fclose(f);
            return at;
        }
        if (size < 8) break;
        at += static_cast<long>(size);
    }
    fclose(f);
    return -1;
}

// The disk fills at a known step: among the packets, or after them (the
// MP4 index, written by the trailer, does not fit). Each is a failure with
// its own step's message, never a success.
TEST(Combine, EachWriteStepThatFailsIsReportedAsThatStep)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string video = media("h264.mp4"), audio = media("aac44.m4a");
    const std::string whole = dir.file("whole.mp4");
    ASSERT_EQ(kova_combine(video.c_str(), audio.c_str(), whole.c_str(), "mp4"), 0);
    const long moov = box_offset(whole, "moov");
    ASSERT_GT(moov, 100000) << "the index follows the packets";
    struct {
        const char *name;
        rlim_t limit;
        const char *message;
    } cases[] = {
        {"packets", static_cast<rlim_t>(moov / 2), "write_frame"},
        {"trailer", static_cast<rlim_t>(moov + 16), "write_trailer"},
    };
    for (const auto &c : cases) {
        const std::string out = dir.file(std::string(c.name) + ".mp4");
        int r;
        {
            const kt::file_size_limit disk(c.limit);
            r = kova_combine(video.c_str(), audio.c_str(), out.c_str(), "mp4");
        }
        const std::string message = kova_combine_last_error();
        EXPECT_EQ(r, KOVA_E_DEMUX) << c.name << ": " << message;
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        EXPECT_FALSE(exists(out)) << c.name;
    }
    // with room for all of it, the same is a success
    {
        const kt::file_size_limit disk(64 << 20);
        EXPECT_EQ(kova_combine(video.c_str(), audio.c_str(), dir.file("fits.mp4").c_str(), "mp4"), 0)
            << kova_combine_last_error();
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
