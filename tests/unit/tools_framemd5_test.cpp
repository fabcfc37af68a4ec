// Frame checksums against FFmpeg's own framemd5 output of the same file:
// every picture, in order, with the same size and hash; the header lines;
// the argument checks; host-decoded streams; host-I/O sources whose reads
// stop or fail.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "tools/tools.h"

namespace {

using kt::media;
using kt::shell_quote;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The picture lines of a listing, cut to "size, hash" when whole is false.
std::vector<std::string> pictures(const std::string &listing, bool whole)
{
    std::vector<std::string> out;
    for (const std::string &line : lines_of(listing)) {
        if (line.empty() || line[0] == '#') continue;
        if (whole) {
            out.push_back(line);
            continue;
        }
        size_t cut = line.rfind(',');
        cut = cut == 0 || cut == std::string::npos ? std::string::npos : line.rfind(',', cut - 1);
        out.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
    }
    return out;
}

std::string ffmpeg_framemd5(const std::string &file, const std::string &options = "")
{
    return kt::run_command("ffmpeg -v error -threads 1 -i " + shell_quote(file) + " -map 0:v:0 " + options +
                           " -f framemd5 - 2>/dev/null")
        .out;
}

struct agreement_case {
    const char *file;
    bool same_times;   // the source starts at 0, so FFmpeg's times are the engine's
};

void PrintTo(const agreement_case &c, std::ostream *os)
{
    *os << c.file;
}

std::string case_name(const char *file)
{
    std::string name = file;
    for (char &ch : name)
        if (ch == '.') ch = '_';
    return name;
}

class Framemd5Agreement : public testing::TestWithParam<agreement_case> {};

// Every picture FFmpeg decodes is listed, in its order, with its size and
// hash (and its times where the source starts at 0).
TEST_P(Framemd5Agreement, ListsEveryPictureAsFfmpegDoes)
{
    const agreement_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_framemd5(e, e->sel_video, nullptr), 0) << kova_last_error(e);
    const std::string ours = kova_framemd5_text(e);
    const std::string theirs = ffmpeg_framemd5(media(c.file));
    ASSERT_FALSE(pictures(theirs, false).empty());
    EXPECT_EQ(pictures(ours, c.same_times), pictures(theirs, c.same_times));
}

// Converted to packed RGBA, the hashes are those of FFmpeg's bilinear
// conversion to RGBA.
TEST_P(Framemd5Agreement, ListsRgbaAsFfmpegConvertsIt)
{
    const agreement_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_framemd5(e, e->sel_video, "rgba"), 0) << kova_last_error(e);
    const std::string theirs = ffmpeg_framemd5(media(c.file), "-sws_flags bilinear -pix_fmt rgba");
    ASSERT_FALSE(pictures(theirs, false).empty());
    EXPECT_EQ(pictures(kova_framemd5_text(e), c.same_times), pictures(theirs, c.same_times));
    const int size = e->streams[e->sel_video].st->codecpar->width * e->streams[e->sel_video].st->codecpar->height * 4;
    for (const std::string &line : pictures(kova_framemd5_text(e), false))
        EXPECT_EQ(std::stoi(line), size) << line;
}

INSTANTIATE_TEST_SUITE_P(Tools, Framemd5Agreement,
                         testing::Values(agreement_case{"h264.mp4", true}, agreement_case{"hevc8.mkv", true},
                                         agreement_case{"hevc10.mkv", true}, agreement_case{"vp9.webm", true},
                                         agreement_case{"av1.mkv", true}, agreement_case{"mpeg2.mkv", true},
                                         agreement_case{"mpeg2.mpg", false}, agreement_case{"bars709.mp4", true},
                                         agreement_case{"bars_full.mp4", true},
                                         agreement_case{"hevc_pq_sei.mkv", true},
                                         // audio starts before the video: a backward seek to the
                                         // start would skip the first key frame
                                         agreement_case{"audio_first.ts", false},
                                         // times that are no whole frame count: only rounding to
                                         // the nearest frame gives FFmpeg's
                                         agreement_case{"rate2997.mkv", true},
                                         // pixels of 16:11 stated only in the bitstream
                                         agreement_case{"sar16_11.ts", false},
                                         // raw streams: no times at all, and the probe's
                                         // packets are the only way to their first pictures
                                         agreement_case{"raw.h264", true}, agreement_case{"raw.hevc", true}),
                         [](const testing::TestParamInfo<agreement_case> &p) { return case_name(p.param.file); });

// The header lines as FFmpeg's muxer writes them, with the fixed software
// line, and picture times counting at the frame rate.
TEST(Framemd5, HeaderAndTimes)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_framemd5(e, 0, nullptr), 0);
    const auto lines = lines_of(kova_framemd5_text(e));
    ASSERT_EQ(lines.size(), 10u + 150u);
    const std::vector<std::string> header(lines.begin(), lines.begin() + 10);
    EXPECT_EQ(header, (std::vector<std::string>{
                          "#format: frame checksums", "#version: 2", "#hash: MD5", "#software: Lavf63.1.102",
                          "#tb 0: 1/25", "#media_type 0: video", "#codec_id 0: rawvideo", "#dimensions 0: 320x240",
                          "#sar 0: 1/1", "#stream#, dts,        pts, duration,     size, hash"}));
    // FFmpeg's listing agrees from its fifth line on (its software line
    // names the linked library)
    const auto theirs = lines_of(ffmpeg_framemd5(media("h264.mp4")));
    ASSERT_EQ(theirs.size(), lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
              std::vector<std::string>(theirs.begin() + 4, theirs.end()));
    EXPECT_EQ(lines[10].substr(0, 47), "0,          0,          0,        1,   115200, ");
    EXPECT_EQ(lines[159].substr(0, 47), "0,        149,        149,        1,   115200, ");
}

// A second run lists the same again: it starts over at the first packet,
// whatever playback did before.
TEST(Framemd5, StartsOverAtTheFirstPacket)
{
    KT_REQUIRE_MEDIA("audio_first.ts");
    kt::player e(kova_open_path(media("audio_first.ts").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_framemd5(e, 0, nullptr), 0);
    const std::string first = kova_framemd5_text(e);
    EXPECT_EQ(pictures(first, false).size(), 25u);
    for (int i = 0; i < 20; i++) kova_pump(e, 0);
    ASSERT_EQ(kova_seek(e, 5000000, 0), 0);
    for (int i = 0; i < 5; i++) kova_pump(e, 0);
    ASSERT_EQ(kova_framemd5(e, 0, nullptr), 0);
    EXPECT_EQ(std::string(kova_framemd5_text(e)), first);
}

// Bad arguments: the documented results, no message, the last listing kept.
TEST(Framemd5, RefusesBadArgumentsAndKeepsTheListing)
{
    KT_REQUIRE_MEDIA("av.mkv");
    EXPECT_EQ(kova_framemd5(nullptr, 0, nullptr), KOVA_E_ARG);
    EXPECT_STREQ(kova_framemd5_text(nullptr), "");
    kt::engine e("av.mkv");
    ASSERT_NE(e.e, nullptr);
    EXPECT_STREQ(kova_framemd5_text(e), "");
    ASSERT_EQ(kova_framemd5(e, 0, "gray"), 0);
    const std::string listing = kova_framemd5_text(e);
    EXPECT_EQ(std::stoi(pictures(listing, false).at(0)), 320 * 240);
    struct {
        int index;
        const char *pix_fmt;
        int result;
    } cases[] = {
        {-1, nullptr, KOVA_E_RANGE},
        {kova_nb_streams(e), nullptr, KOVA_E_RANGE},
        {1, nullptr, KOVA_E_ARG},        // audio
        {2, nullptr, KOVA_E_ARG},        // subtitles
        {0, "no-such-format", KOVA_E_ARG},
        {0, "cuda", KOVA_E_ARG},         // known, but no scaler makes it
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kova_framemd5(e, c.index, c.pix_fmt), c.result) << c.index << " " << (c.pix_fmt ? c.pix_fmt : "");
        EXPECT_EQ(kova_last_error_code(e), 0);
        EXPECT_EQ(std::string(kova_framemd5_text(e)), listing);
    }
    // "" is the decoder's own format, as null is
    ASSERT_EQ(kova_framemd5(e, 0, ""), 0);
    EXPECT_EQ(std::stoi(pictures(kova_framemd5_text(e), false).at(0)), 320 * 240 * 3 / 2);
}

// A stream on the host decoder is listed through the software decoder; the
// switch is no fallback.
TEST(Framemd5, AHostDecodedStreamIsListedInSoftware)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::player e(kova_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, R"({"hw":"h264"})"), 0);
    ASSERT_EQ(kova_decoder_open(e, &e->streams[0], 0), 0);
    ASSERT_NE(e->streams[0].hw_dec, nullptr) << kova_status_json(e);
    ASSERT_EQ(kova_framemd5(e, 0, nullptr), 0);
    EXPECT_EQ(e->streams[0].hw_dec, nullptr);
    EXPECT_EQ(e->streams[0].dec_software, 1);
    EXPECT_EQ(pictures(kova_framemd5_text(e), true), pictures(ffmpeg_framemd5(media("h264.mp4")), true));
    const std::string status = kova_status_json(e);
    EXPECT_NE(status.find("\"fallbacks\":[]"), std::string::npos) << status;
}

// A video stream without a decodable picture: result 2 and only the
// header lines.
TEST(Framemd5, NoPictureGivesTwoAndTheHeader)
{
    KT_REQUIRE_MEDIA("no_pictures.mkv");
    kt::engine e("no_pictures.mkv");
    ASSERT_NE(e.e, nullptr);
    ASSERT_GE(e->sel_video, 0);
    EXPECT_EQ(kova_framemd5(e, e->sel_video, nullptr), 2);
    const auto lines = lines_of(kova_framemd5_text(e));
    EXPECT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.at(7), "#dimensions 0: 320x240");
}

// Host-I/O sources: the pump's last read deadline has passed when the
// host paused; the listing still covers the whole source. A read that
// fails before the end is reported, not passed off as a complete listing.
TEST(Framemd5, HostIoReadsGetTheirOwnDeadlineAndFailuresAreReported)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const std::string reference = ffmpeg_framemd5(media("h264.mp4"));
    {
        kt::memory_io m = kt::memory_io::from_file(media("h264.mp4"));
        kova_io io = m.io();
        kt::player e(kova_open_io(&io, "h264.mp4", R"({"read_timeout_ms":20})"));
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
        for (int i = 0; i < 10; i++) kova_pump(e, 0);
        usleep(40000); // paused past the read limit the pump armed
        ASSERT_EQ(kova_framemd5(e, 0, nullptr), 0) << kova_last_error(e);
        EXPECT_EQ(pictures(kova_framemd5_text(e), true), pictures(reference, true));
    }
    {
        kt::memory_io m = kt::memory_io::from_file(media("h264.mp4"));
        kova_io io = m.io();
        kt::player e(kova_open_io(&io, "h264.mp4", nullptr));
        ASSERT_NE(e.get(), nullptr);
        // the host's reads fail half way through
        m.fail_after = static_cast<int64_t>(m.data.size() / 2);
        const int r = kova_framemd5(e, 0, nullptr);
        EXPECT_EQ(r, KOVA_E_DEMUX);
        EXPECT_EQ(std::string(kova_last_error(e)).rfind("framemd5: av_read_frame: ", 0), 0u) << kova_last_error(e);
        EXPECT_LT(pictures(kova_framemd5_text(e), true).size(), 150u);
    }
}

} // namespace

// Pictures are hashed row by row from their planes, or through a packed copy
// for bit-packed formats: every layout gives the hashes of FFmpeg's own
// conversion (planar with odd chroma sizes, semi-planar, packed, alpha,
// high bit depth and one bit per pixel).
TEST(Framemd5Layouts, EveryPixelFormatHashesAsFfmpeg)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const char *format : {"yuv420p", "yuv422p", "yuv444p", "yuv410p", "nv12", "nv21", "gray", "yuva420p",
                               "rgb24", "gbrp", "yuv420p10le", "p010le", "monob", "monow"}) {
        kt::engine e("h264.mp4");
        ASSERT_NE(e.e, nullptr);
        ASSERT_EQ(kova_framemd5(e, e->sel_video, format), 0) << format << ": " << kova_last_error(e);
        const std::string theirs =
            ffmpeg_framemd5(media("h264.mp4"), std::string("-sws_flags bilinear -pix_fmt ") + format);
        ASSERT_FALSE(pictures(theirs, false).empty()) << format;
        EXPECT_EQ(pictures(kova_framemd5_text(e), true), pictures(theirs, true)) << format;
    }
}

// A host-I/O source without a seek callback, read to its end by playback,
// cannot go back to its start: the listing is an error, not "no pictures".
TEST(Framemd5, RefusedRewindAfterPlaybackIsAnError)
{
    KT_REQUIRE_MEDIA("bframes.ts");
    auto m = kt::memory_io::from_file(media("bframes.ts"));
    m.with_seek = false;
    kova_io io = m.io();
    kova_engine *e = kova_open_io(&io, "bframes.ts", nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_play(e), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    const int r = kova_framemd5(e, e->sel_video, nullptr);
    EXPECT_EQ(r, KOVA_E_SEEK);
    EXPECT_NE(std::string(kova_last_error(e)).find("framemd5: cannot rewind the source"), std::string::npos)
        << kova_last_error(e);
    kova_close(e);
}

namespace {

// The header and picture lines of a listing from its fifth line on (the
// fourth names the library version FFmpeg links).
std::vector<std::string> from_fifth_line(const std::string &listing)
{
    const std::vector<std::string> lines = lines_of(listing);
    return lines.size() > 4 ? std::vector<std::string>(lines.begin() + 4, lines.end()) : lines;
}

// Sources whose times do not start at 0, or whose rate varies, or whose
// aspect ratio is only in the bitstream: with FFmpeg's times the whole
// listing is FFmpeg's, header included.
class Framemd5FfmpegTimes : public testing::TestWithParam<const char *> {};

TEST_P(Framemd5FfmpegTimes, TheWholeListingIsFfmpegs)
{
    const char *file = GetParam();
    KT_REQUIRE_MEDIA(file);
    kt::engine e(file);
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_framemd5_ex(e, e->sel_video, nullptr, KOVA_FRAMEMD5_FFMPEG_TIMES), 0) << kova_last_error(e);
    const std::string theirs = ffmpeg_framemd5(media(file));
    ASSERT_GT(pictures(theirs, true).size(), 20u);
    EXPECT_EQ(from_fifth_line(kova_framemd5_text(e)), from_fifth_line(theirs));
}

INSTANTIATE_TEST_SUITE_P(Tools, Framemd5FfmpegTimes,
                         testing::Values("bframes.ts", "late_video.ts", "gop2.ts", "interlaced.ts", "mpeg2.mpg",
                                         "gop2.mpg", "h264.flv", "vfr.mp4", "sar16_11.ts", "rate2997.mkv",
                                         "h264.mp4", "raw.h264"),
                         [](const testing::TestParamInfo<const char *> &p) { return case_name(p.param); });

// Without the flag the header's time base stays the average frame rate's
// and the times the source's own; the flag is checked.
TEST(Framemd5FfmpegTimesFlag, PlainTimesAndBadFlags)
{
    KT_REQUIRE_MEDIA("vfr.mp4");
    kt::engine e("vfr.mp4");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_framemd5_ex(e, e->sel_video, nullptr, 0), 0);
    const std::string plain = kova_framemd5_text(e);
    // the inverted average rate (2000/101 fps), not FFmpeg's 1/25
    EXPECT_NE(plain.find("#tb 0: 101/2000\n"), std::string::npos) << plain.substr(0, 200);
    ASSERT_EQ(kova_framemd5(e, e->sel_video, nullptr), 0);
    EXPECT_EQ(std::string(kova_framemd5_text(e)), plain);
    EXPECT_EQ(kova_framemd5_ex(e, e->sel_video, nullptr, 2), KOVA_E_ARG);
    EXPECT_EQ(std::string(kova_framemd5_text(e)), plain);
}

// YUV and gray targets keep the picture's BT.709 matrix, as FFmpeg's
// conversion does; through BT.601 every hash of the bars would differ.
TEST(Framemd5Matrix, YuvTargetsKeepThePicturesMatrix)
{
    for (const char *file : {"bars709.mp4", "bars_full.mp4"}) {
        KT_REQUIRE_MEDIA(file);
        for (const char *format : {"yuv444p", "yuv422p", "nv12", "gray", "yuv420p10le", "p010le"}) {
            kt::engine e(file);
            ASSERT_NE(e.e, nullptr);
            ASSERT_EQ(kova_framemd5(e, e->sel_video, format), 0) << file << " " << format;
            const std::string theirs =
                ffmpeg_framemd5(media(file), std::string("-sws_flags bilinear -pix_fmt ") + format);
            ASSERT_FALSE(pictures(theirs, false).empty()) << file << " " << format;
            EXPECT_EQ(pictures(kova_framemd5_text(e), true), pictures(theirs, true)) << file << " " << format;
        }
    }
}

// Sources that cannot seek: untouched since the open, the listing starts
// with the packets the probe read ahead and is FFmpeg's, whole.
TEST(Framemd5Unseekable, AnUntouchedSourceIsListedWhole)
{
    for (const char *file : {"av.mkv", "mpeg2.mpg", "bframes.ts"}) {
        KT_REQUIRE_MEDIA(file);
        auto m = kt::memory_io::from_file(media(file));
        m.with_seek = false;
        kova_io io = m.io();
        kt::player e(kova_open_io(&io, file, nullptr));
        ASSERT_NE(e.get(), nullptr) << file;
        ASSERT_EQ(kova_framemd5(e, e->sel_video, nullptr), 0) << file << ": " << kova_last_error(e);
        const std::string theirs = ffmpeg_framemd5(media(file));
        EXPECT_EQ(pictures(kova_framemd5_text(e), false), pictures(theirs, false)) << file;
        EXPECT_EQ(pictures(kova_framemd5_text(e), false).size(), 150u) << file;
        // a second listing cannot go back to the start: an error, not a
        // shorter listing
        EXPECT_EQ(kova_framemd5(e, e->sel_video, nullptr), KOVA_E_SEEK) << file;
        EXPECT_EQ(std::string(kova_last_error(e)).rfind("framemd5: cannot rewind the source", 0), 0u)
            << kova_last_error(e);
    }
}

// The step budget counts the listed stream's packets and pictures: av.mkv's
// 150 pictures take 300 steps, with its ~280 audio packets 580. A budget
// that ends the listing is reported, with the pictures listed until then.
TEST(Framemd5Budget, CountsTheStreamsWorkAndSaysWhenItEnds)
{
    KT_REQUIRE_MEDIA("av.mkv");
    struct restore {
        ~restore() { kova_tools_checksum_steps = 200000; }
    } restore_budget;
    const std::string theirs = ffmpeg_framemd5(media("av.mkv"));
    {
        kova_tools_checksum_steps = 400;
        kt::engine e("av.mkv");
        ASSERT_NE(e.e, nullptr);
        ASSERT_EQ(kova_framemd5(e, e->sel_video, nullptr), 0) << kova_last_error(e);
        EXPECT_EQ(pictures(kova_framemd5_text(e), true), pictures(theirs, true));
    }
    {
        kova_tools_checksum_steps = 201;
        kt::engine e("av.mkv");
        ASSERT_NE(e.e, nullptr);
        EXPECT_EQ(kova_framemd5(e, e->sel_video, nullptr), KOVA_E_RANGE);
        const std::string why = kova_last_error(e);
        EXPECT_EQ(why.rfind("framemd5: the budget of 201 steps ran out after ", 0), 0u) << why;
        const auto listed = pictures(kova_framemd5_text(e), true);
        EXPECT_GT(listed.size(), 50u);
        EXPECT_LT(listed.size(), 150u);
        EXPECT_NE(why.find(" " + std::to_string(listed.size()) + " pictures"), std::string::npos) << why;
        const auto all = pictures(theirs, true);
        EXPECT_EQ(listed, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(listed.size())));
    }
}

} // namespace
