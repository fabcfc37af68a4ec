// Frame grab against FFmpeg's own pictures: the RGBA of a time and size
// next to `ffmpeg -ss T -vf scale -pix_fmt rgba`, colours of BT.709 and
// full-range bars, the PNG decoded back, the size rules and their overflow,
// the failures, and playback going on at the clock after a grab.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "engine/engine.h"
#include "support/engine.h"
#include "support/file_limit.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "tools/tools.h"

namespace {

using kt::media;
using kt::shell_quote;

constexpr int64_t kSecond = 10000000;

// FFmpeg's RGBA picture at a time (accurate seek), scaled bilinearly.
std::string ffmpeg_rgba(const std::string &file, const char *at, int w, int h)
{
    std::string cmd = "ffmpeg -v error -ss " + std::string(at) + " -i " + shell_quote(file) + " -frames:v 1";
    if (w > 0) cmd += " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear";
    return kt::run_command(cmd + " -pix_fmt rgba -f rawvideo - 2>/dev/null").out;
}

double psnr(const std::string &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = static_cast<uint8_t>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

std::vector<uint8_t> grab(kova_engine *e, int64_t at, int w, int h, int *result)
{
    const int n = kova_grab_frame(e, at, w, h, nullptr, 0);
    std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
    *result = kova_grab_frame(e, at, w, h, out.data(), n);
    return out;
}

struct picture_case {
    const char *name;
    const char *at;      // seconds, for FFmpeg
    int64_t at_ticks;
    int width, height;   // 0: the stream's
};

class GrabPicture : public testing::TestWithParam<picture_case> {};

// Key frames, pictures between them, scaled and not: as FFmpeg makes them.
TEST_P(GrabPicture, MatchesFfmpegsPicture)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const picture_case &c = GetParam();
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    int r = 0;
    const auto ours = grab(e, c.at_ticks, c.width, c.height, &r);
    const int w = c.width > 0 ? c.width : 320, h = c.height > 0 ? c.height : 240;
    ASSERT_EQ(r, w * 4 * h) << kova_last_error(e);
    const std::string theirs = ffmpeg_rgba(media("h264.mp4"), c.at, c.width, c.height);
    EXPECT_GT(psnr(theirs, ours), 40.0);
    // opaque
    for (size_t i = 3; i < ours.size(); i += 4) ASSERT_EQ(ours[i], 255) << i;
}

INSTANTIATE_TEST_SUITE_P(Tools, GrabPicture,
                         testing::Values(picture_case{"start", "0", 0, 0, 0},
                                         picture_case{"key_frame", "2", 2 * kSecond, 0, 0},
                                         picture_case{"between_keys", "3.4", 34 * kSecond / 10, 0, 0},
                                         picture_case{"scaled_down", "3.4", 34 * kSecond / 10, 160, 90},
                                         picture_case{"scaled_up", "1.2", 12 * kSecond / 10, 640, 360},
                                         picture_case{"width_only", "5", 5 * kSecond, 100, 0}),
                         [](const testing::TestParamInfo<picture_case> &p) { return std::string(p.param.name); });

// BT.709 and full-range pictures keep their colours: every channel of every
// pixel within a few levels of FFmpeg's RGBA (a scaler left at its BT.601
// limited-range default turns BT.709 green (0,188,0) into (13,221,3)).
TEST(GrabColours, FollowThePicturesMatrixAndRange)
{
    for (const char *file : {"bars709.mp4", "bars_full.mp4"}) {
        KT_REQUIRE_MEDIA(file);
        kt::engine e(file);
        ASSERT_NE(e.e, nullptr);
        int r = 0;
        const auto ours = grab(e, 0, 0, 0, &r);
        ASSERT_EQ(r, 320 * 240 * 4) << file;
        const std::string theirs =
            kt::run_command("ffmpeg -v error -i " + shell_quote(media(file)) +
                            " -frames:v 1 -pix_fmt rgba -f rawvideo - 2>/dev/null")
                .out;
        ASSERT_EQ(theirs.size(), ours.size()) << file;
        // Inside the bars (away from their edges, where the chroma
        // interpolation of the two scalers may differ) the colours agree.
        int worst = 0;
        for (int y = 10; y < 140; y++) {
            for (int x = 0; x < 320; x++) {
                const size_t i = (static_cast<size_t>(y) * 320 + static_cast<size_t>(x)) * 4;
                bool edge = false;
                for (int dx = -2; dx <= 2 && !edge; dx++) {
                    const int xx = std::min(319, std::max(0, x + dx));
                    const size_t j = (static_cast<size_t>(y) * 320 + static_cast<size_t>(xx)) * 4;
                    for (int ch = 0; ch < 3; ch++)
                        if (std::abs(static_cast<uint8_t>(theirs[j + ch]) - static_cast<uint8_t>(theirs[i + ch])) > 8)
                            edge = true;
                }
                if (edge) continue;
                for (int ch = 0; ch < 3; ch++)
                    worst = std::max(worst, std::abs(static_cast<int>(ours[i + ch]) - static_cast<uint8_t>(theirs[i + ch])));
            }
        }
        EXPECT_LE(worst, 3) << file;
    }
}

// Size queries change nothing: no decoding, no seek.
TEST(GrabSize, QueriesAndShortBuffersOnlyAnswerTheSize)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    const uint32_t epoch = kova_source_epoch(e);
    EXPECT_EQ(kova_grab_frame(e, -1, 0, 0, nullptr, 0), 320 * 240 * 4);
    EXPECT_EQ(kova_grab_frame(e, 0, 1920, 1080, nullptr, 0), 8294400);
    EXPECT_EQ(kova_grab_frame(e, 0, 320, 180, nullptr, 0), 230400);
    EXPECT_EQ(kova_grab_frame(e, 0, -5, 10, nullptr, 0), 320 * 4 * 10);
    std::vector<uint8_t> short_buffer(320 * 240 * 4 - 1, 0xAB);
    EXPECT_EQ(kova_grab_frame(e, 0, 0, 0, short_buffer.data(), static_cast<int32_t>(short_buffer.size())),
              320 * 240 * 4);
    for (uint8_t b : short_buffer) ASSERT_EQ(b, 0xAB);
    EXPECT_EQ(kova_source_epoch(e), epoch);
}

// The byte count is formed in 64 bits: 65537 x 4 x 16384 wraps to 65536 in
// 32, and a 64 KiB buffer would pass for a 4 GiB picture. Anything above
// INT32_MAX is refused before any work, and nothing is written.
TEST(GrabSize, RefusesPicturesAboveInt32MaxBeforeAnyWork)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    const uint32_t epoch = kova_source_epoch(e);
    std::vector<uint8_t> buffer(65536, 0xAB);
    struct {
        int w, h;
    } cases[] = {{65537, 16384}, {16384, 32768}, {23171, 23171}, {INT32_MAX, INT32_MAX}};
    for (const auto &c : cases) {
        EXPECT_EQ(kova_grab_frame(e, 0, c.w, c.h, buffer.data(), 65536), KOVA_E_RANGE) << c.w << "x" << c.h;
        EXPECT_EQ(kova_grab_frame(e, 0, c.w, c.h, nullptr, 0), KOVA_E_RANGE);
        EXPECT_NE(std::string(kova_last_error(e)).find("is too large"), std::string::npos) << kova_last_error(e);
    }
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB);
    EXPECT_EQ(kova_source_epoch(e), epoch);
    kt::temp_dir dir;
    const std::string path = dir.file("big.png");
    EXPECT_EQ(kova_grab_frame_to_file(e, 0, 65537, 16384, path.c_str()), KOVA_E_RANGE);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    EXPECT_EQ(kova_source_epoch(e), epoch);
    // the largest allowed count still is a count
    EXPECT_EQ(kova_grab_frame(e, 0, 8191, 65535, nullptr, 0), 8191 * 4 * 65535);
}

// h264.mp4 and the 160 x 120 RGBA that kova_grab_frame gives of its picture
// at `at`: what a file grabbed there must hold.
struct grabbed_160x120 {
    kt::engine e{"h264.mp4"};
    std::vector<uint8_t> rgba;
    int result = 0;
    explicit grabbed_160x120(int64_t at)
    {
        if (e.e) rgba = grab(e, at, 160, 120, &result);
    }
};

// As if FFmpeg had no PNG encoder, while it lives.
struct without_png {
    without_png() { kova_tools_without_png = true; }
    ~without_png() { kova_tools_without_png = false; }
};

// The name chooses the kind. A PNG (any name but .ppm/.jpg/.jpeg) is RGB
// without the constant alpha channel, as FFmpeg writes one, and decodes
// back to the RGBA of kova_grab_frame.
TEST(GrabFile, WritesAnRgbPngThatDecodesToTheGrabbedPixels)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    grabbed_160x120 g(34 * kSecond / 10);
    kt::engine &e = g.e;
    const std::vector<uint8_t> &rgba = g.rgba;
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(g.result, 160 * 120 * 4);
    kt::temp_dir dir;
    for (const char *name : {"frame.png", "frame.PNG", "frame", "frame.jpg.png"}) {
        const std::string path = dir.file(name);
        ASSERT_EQ(kova_grab_frame_to_file(e, 34 * kSecond / 10, 160, 120, path.c_str()), 1) << kova_last_error(e);
        const std::string head = kt::run_command("head -c 8 " + shell_quote(path)).out;
        EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << name;
        EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 " + shell_quote(path)).out,
                  "rgb24\n")
            << name;
        const std::string decoded =
            kt::run_command("ffmpeg -v error -i " + shell_quote(path) + " -f rawvideo -pix_fmt rgba - 2>/dev/null").out;
        ASSERT_EQ(decoded.size(), rgba.size()) << name;
        EXPECT_EQ(0, memcmp(decoded.data(), rgba.data(), rgba.size())) << name;
    }
}

// A picture with alpha that varies keeps its alpha channel.
TEST(GrabFile, APictureWithAlphaStaysRgba)
{
    std::vector<uint8_t> rgba(8 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<uint8_t>(i * 7);
    kt::temp_dir dir;
    const std::string path = dir.file("alpha.png");
    ASSERT_EQ(kova_write_picture(rgba.data(), 8, 4, path.c_str(), 0), 1);
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 " + shell_quote(path)).out,
              "rgba\n");
    const std::string decoded =
        kt::run_command("ffmpeg -v error -i " + shell_quote(path) + " -f rawvideo -pix_fmt rgba - 2>/dev/null").out;
    ASSERT_EQ(decoded.size(), rgba.size());
    EXPECT_EQ(0, memcmp(decoded.data(), rgba.data(), rgba.size()));
    EXPECT_EQ(kova_write_picture(nullptr, 8, 4, path.c_str(), 0), KOVA_E_ARG);
    EXPECT_EQ(kova_write_picture(rgba.data(), 0, 4, path.c_str(), 0), KOVA_E_ARG);
    EXPECT_EQ(kova_write_picture(rgba.data(), 8, 4, nullptr, 0), KOVA_E_ARG);
}

// ".jpg" and ".jpeg" are JPEGs: FFmpeg's MJPEG, close to the grabbed
// pixels, smaller at a lower quality and closer at a higher one.
TEST(GrabFile, WritesAJpegWithTheQualityAsked)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    grabbed_160x120 g(34 * kSecond / 10);
    kt::engine &e = g.e;
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(g.result, 160 * 120 * 4);
    kt::temp_dir dir;
    struct quality {
        int q;
        size_t size;
        double psnr;
    } out[] = {{10, 0, 0}, {95, 0, 0}};
    for (quality &q : out) {
        const std::string path = dir.file("frame" + std::to_string(q.q) + (q.q < 50 ? ".jpg" : ".JPEG"));
        int64_t when = -1;
        ASSERT_EQ(kova_grab_frame_to_file_at(e, 34 * kSecond / 10, 160, 120, path.c_str(), q.q, &when), 3)
            << kova_last_error(e);
        EXPECT_EQ(when, 34 * kSecond / 10);
        EXPECT_EQ(kt::run_command("head -c 3 " + shell_quote(path)).out, "\xff\xd8\xff");
        EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + shell_quote(path)).out,
                  "mjpeg\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        q.size = static_cast<size_t>(st.st_size);
        const std::string decoded =
            kt::run_command("ffmpeg -v error -i " + shell_quote(path) + " -f rawvideo -pix_fmt rgba - 2>/dev/null").out;
        q.psnr = psnr(decoded, g.rgba);
    }
    EXPECT_LT(out[0].size, out[1].size);
    EXPECT_LT(out[0].psnr, out[1].psnr);
    // (4:2:0 chroma on the test pattern's sharp colour edges bounds both)
    EXPECT_GT(out[1].psnr, 24.0);
    EXPECT_GT(out[0].psnr, 18.0);
}

// ".ppm" is a binary PPM, the RGB of every pixel.
TEST(GrabFile, WritesAPpmByName)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    grabbed_160x120 g(12 * kSecond / 10);
    kt::engine &e = g.e;
    const std::vector<uint8_t> &rgba = g.rgba;
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(g.result, 160 * 120 * 4);
    kt::temp_dir dir;
    const std::string path = dir.file("frame.ppm");
    ASSERT_EQ(kova_grab_frame_to_file(e, 12 * kSecond / 10, 160, 120, path.c_str()), 2);
    const std::string bytes = kt::run_command("cat " + shell_quote(path)).out;
    const std::string header = "P6\n160 120\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 160 * 120 * 3);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    for (size_t i = 0; i < 160 * 120; i++)
        for (size_t c = 0; c < 3; c++)
            ASSERT_EQ(static_cast<uint8_t>(bytes[header.size() + i * 3 + c]), rgba[i * 4 + c]) << i;
    // FFmpeg reads it as the same picture
    const std::string decoded =
        kt::run_command("ffmpeg -v error -f image2 -c:v ppm -i " + shell_quote(path) +
                        " -f rawvideo -pix_fmt rgb24 - 2>/dev/null")
            .out;
    EXPECT_EQ(decoded, bytes.substr(header.size()));
    // a PPM that does not fit on the disk is a failure, and leaves no file
    const std::string full = dir.file("full.ppm");
    {
        const kt::file_size_limit disk(100);
        EXPECT_EQ(kova_grab_frame_to_file(e, 0, 16, 16, full.c_str()), KOVA_E_DEMUX);
    }
    EXPECT_EQ(std::string(kova_last_error(e)), "grab: cannot write " + full);
    EXPECT_NE(access(full.c_str(), F_OK), 0);
}

// A PNG that cannot be made is a failure: no PPM (or anything else) is
// written under the PNG's name.
TEST(GrabFile, APngThatCannotBeEncodedFailsAndWritesNothing)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    kt::temp_dir dir;
    const std::string path = dir.file("frame.png");
    int written = 0;
    {
        const without_png none;
        written = kova_grab_frame_to_file(e, 12 * kSecond / 10, 160, 120, path.c_str());
    }
    EXPECT_EQ(written, KOVA_E_CODEC);
    EXPECT_STREQ(kova_last_error(e), "grab: FFmpeg has no PNG encoder");
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

struct failure_case {
    const char *name;
    const char *file;
    int64_t at_ticks;
    const char *path;     // file variant; null: kova_grab_frame
    int result;
    const char *message;  // the last error afterwards; null: unchanged
    bool reseeked;        // the epoch counts the seek back to the clock
};

class GrabFailure : public testing::TestWithParam<failure_case> {};

TEST_P(GrabFailure, ReportsTheDocumentedResult)
{
    const failure_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    const std::string before = kova_last_error(e);
    const uint32_t epoch = kova_source_epoch(e);
    int r;
    if (c.path) {
        r = kova_grab_frame_to_file(e, c.at_ticks, 0, 0, c.path);
    } else {
        std::vector<uint8_t> out(static_cast<size_t>(std::max(0, kova_grab_frame(e, 0, 0, 0, nullptr, 0))));
        r = kova_grab_frame(e, c.at_ticks, 0, 0, out.data(), static_cast<int32_t>(out.size()));
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(std::string(kova_last_error(e)), c.message ? std::string(c.message) : before);
    EXPECT_EQ(kova_source_epoch(e), epoch + (c.reseeked ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, GrabFailure,
    testing::Values(
        failure_case{"audio_only", "aac44.m4a", 0, nullptr, KOVA_E_RANGE, "grab: no video stream", false},
        failure_case{"audio_only_file", "aac44.m4a", 0, "/tmp/never.png", KOVA_E_RANGE, "grab: no video stream",
                     false},
        // past the last picture: the end of the stream, re-seeked all the same
        failure_case{"past_the_end", "h264.mp4", 60 * kSecond, nullptr, KOVA_E_CODEC, nullptr, true},
        // a video stream without a single packet: at the start of an
        // untouched source nothing is sought and no picture comes; later
        // there is no index to seek in; the seek back fails too, and leaves
        // the grab's message alone
        failure_case{"no_pictures", "no_pictures.mkv", 0, nullptr, KOVA_E_CODEC, nullptr, false},
        failure_case{"no_pictures_later", "no_pictures.mkv", 2 * kSecond, nullptr, KOVA_E_SEEK, "grab: seek failed",
                     false},
        failure_case{"unwritable", "h264.mp4", 0, "/nonexistent/dir/f.png", KOVA_E_DEMUX,
                     "grab: cannot write /nonexistent/dir/f.png", true},
        // a device is no picture file: refused before anything is decoded
        failure_case{"device", "h264.mp4", 0, "/dev/full", KOVA_E_ARG, "grab: output is not a plain file: /dev/full",
                     false}),
    [](const testing::TestParamInfo<failure_case> &p) { return std::string(p.param.name); });

TEST(GrabFailure, NullArguments)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    uint8_t byte = 0;
    EXPECT_EQ(kova_grab_frame(nullptr, 0, 1, 1, &byte, 1), KOVA_E_ARG);
    EXPECT_EQ(kova_grab_frame_to_file(nullptr, 0, 0, 0, "/tmp/x.png"), KOVA_E_ARG);
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(kova_grab_frame_to_file(e, 0, 0, 0, nullptr), KOVA_E_ARG);
}

// A failed packet or frame allocation ends the grab like any other failure:
// the private decoder is released (the sanitizer build checks) and playback
// is re-seeked.
TEST(GrabFailure, AllocationFailureReleasesTheDecoder)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    std::vector<uint8_t> out(320 * 240 * 4);
    for (int fails : {1, 2}) {
        const uint32_t epoch = kova_source_epoch(e);
        kova_tools_fail_allocs = fails;
        EXPECT_EQ(kova_grab_frame(e, 0, 0, 0, out.data(), static_cast<int32_t>(out.size())), KOVA_E_CODEC);
        kova_tools_fail_allocs = 0;
        EXPECT_EQ(kova_source_epoch(e), epoch + 1);
    }
    EXPECT_EQ(kova_grab_frame(e, 0, 0, 0, out.data(), static_cast<int32_t>(out.size())), 320 * 240 * 4);
}

// After a grab during playback the pictures go on from the clock, not from
// the grabbed time and not from the start.
TEST(GrabPlayback, PlaybackGoesOnAtTheClock)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::player e(kova_open_path(media("h264.mp4").c_str(), R"({"clock_system":1})"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    ASSERT_EQ(kova_play(e), 0);
    // play 2 s of hand-clock time
    for (int step = 0; step < 50; step++) {
        e.now_ns += 40000000;
        kova_pump(e, 0);
    }
    const int64_t clock = kova_clock_now(e);
    ASSERT_GE(clock, 19 * kSecond / 10);
    rapidjson::Document before;
    before.Parse(kova_fake_log_json(e));
    const size_t shown = before["frames"].GetArray().Size();

    // a negative time is the clock's
    std::vector<uint8_t> now(320 * 240 * 4), at_clock(320 * 240 * 4);
    ASSERT_EQ(kova_grab_frame(e, -1, 0, 0, now.data(), static_cast<int32_t>(now.size())), 320 * 240 * 4);
    ASSERT_EQ(kova_grab_frame(e, clock, 0, 0, at_clock.data(), static_cast<int32_t>(at_clock.size())), 320 * 240 * 4);
    EXPECT_EQ(now, at_clock);

    std::vector<uint8_t> out(320 * 240 * 4);
    ASSERT_EQ(kova_grab_frame(e, 5 * kSecond, 0, 0, out.data(), static_cast<int32_t>(out.size())), 320 * 240 * 4);
    EXPECT_EQ(kova_last_seek_landed_ticks(e), clock);
    // one more second: the pictures from the clock on, one after the other
    for (int step = 0; step < 25; step++) {
        e.now_ns += 40000000;
        kova_pump(e, 0);
    }
    rapidjson::Document after;
    after.Parse(kova_fake_log_json(e));
    const auto frames = after["frames"].GetArray();
    ASSERT_GT(frames.Size(), shown + 20);
    int64_t expected = clock;
    for (rapidjson::SizeType i = static_cast<rapidjson::SizeType>(shown); i < frames.Size(); i++) {
        EXPECT_EQ(frames[i].GetInt64(), expected) << "picture " << i;
        expected += 400000;
    }
}

// A host-I/O source after a pause longer than the read limit: the grab's
// reads get their own deadline and find the picture.
TEST(GrabPlayback, AfterAPauseOnAHostIoSource)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::memory_io m = kt::memory_io::from_file(media("h264.mp4"));
    kova_io io = m.io();
    kt::player e(kova_open_io(&io, "h264.mp4", R"({"read_timeout_ms":20})"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    for (int i = 0; i < 5; i++) kova_pump(e, 0);
    ASSERT_EQ(kova_pause(e), 0);
    usleep(40000);
    int r = 0;
    const auto ours = grab(e, 34 * kSecond / 10, 0, 0, &r);
    ASSERT_EQ(r, 320 * 240 * 4) << kova_last_error(e);
    EXPECT_GT(psnr(ffmpeg_rgba(media("h264.mp4"), "3.4", 0, 0), ours), 40.0);
}

} // namespace

namespace {

// The picture FFmpeg decodes for a time when it decodes from the start and
// picks by time (the first picture whose time since the source's start is
// at or after it): its RGBA at the stream's size, and its time.
struct ffmpeg_pick {
    std::string rgba;
    double seconds = -1;
};

ffmpeg_pick ffmpeg_picture_at(const std::string &file, const char *at)
{
    // Times kept as they are in the file (-copyts): the engine's times count
    // from the source's start time (all streams), and FFmpeg's own shift
    // would count from the video's.
    const std::string start =
        kt::run_command("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + shell_quote(file)).out;
    const double start_time = start.empty() || start[0] == 'N' ? 0 : std::stod(start);
    const std::string select = "select='gte(t\\," + std::to_string(start_time + std::stod(at)) + ")'";
    const std::string input = "-threads 1 -copyts -i " + shell_quote(file) + " -map 0:v:0 -vf \"" + select;
    ffmpeg_pick pick;
    pick.rgba =
        kt::run_command("ffmpeg -v error " + input + "\" -frames:v 1 -pix_fmt rgba -f rawvideo - 2>/dev/null").out;
    const std::string info = kt::run_command("ffmpeg -hide_banner -nostdin " + input +
                                             ",showinfo\" -frames:v 1 -f null - 2>&1 | grep -o 'pts_time:[0-9.]*'")
                                 .out;
    if (info.size() > 9) pick.seconds = std::stod(info.substr(9)) - start_time;
    return pick;
}

struct landing_case {
    const char *file;
    const char *at;
    int64_t at_ticks;
};

std::string landing_name(const testing::TestParamInfo<landing_case> &p)
{
    std::string name = std::string(p.param.file) + "_at_" + p.param.at;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class GrabLanding : public testing::TestWithParam<landing_case> {};

// MPEG-TS and MPEG-PS seeks land on a packet after the key frame before the
// time: the grab lands as an accurate seek does and gives the picture
// decoding from the start gives, not the next key frame's (or none).
TEST_P(GrabLanding, GivesThePictureDecodingFromTheStartGives)
{
    const landing_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    const int n = kova_grab_frame(e, c.at_ticks, 0, 0, nullptr, 0);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> ours(static_cast<size_t>(n));
    int64_t when = -1;
    ASSERT_EQ(kova_grab_frame_at(e, c.at_ticks, 0, 0, ours.data(), n, &when), n) << kova_last_error(e);
    const ffmpeg_pick theirs = ffmpeg_picture_at(media(c.file), c.at);
    ASSERT_GE(theirs.seconds, 0);
    EXPECT_NEAR(static_cast<double>(when) / kSecond, theirs.seconds, 0.0015);
    EXPECT_GT(psnr(theirs.rgba, ours), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Tools, GrabLanding,
                         testing::Values(landing_case{"gop2.ts", "1", kSecond},
                                         landing_case{"gop2.ts", "2.5", 25 * kSecond / 10},
                                         landing_case{"gop2.ts", "3.96", 396 * kSecond / 100},
                                         landing_case{"gop2.mpg", "1", kSecond},
                                         landing_case{"gop2.mpg", "3.96", 396 * kSecond / 100},
                                         landing_case{"interlaced.ts", "1", kSecond},
                                         landing_case{"interlaced.ts", "3.96", 396 * kSecond / 100},
                                         landing_case{"bframes.ts", "0.5", 5 * kSecond / 10},
                                         landing_case{"h264.mp4", "3.97", 397 * kSecond / 100}),
                         landing_name);

// A source that cannot seek, untouched since the open, is decoded from its
// first packet with what the probe read ahead: the picture for any time is
// FFmpeg's. Once read, it cannot go back: the grab says so instead of
// giving a later picture.
TEST(GrabUnseekable, UntouchedSourcesAreDecodedFromTheStart)
{
    KT_REQUIRE_MEDIA("av.mkv");
    for (const char *at : {"0", "1.5"}) {
        auto m = kt::memory_io::from_file(media("av.mkv"));
        m.with_seek = false;
        kova_io io = m.io();
        kt::player e(kova_open_io(&io, "av.mkv", nullptr));
        ASSERT_NE(e.get(), nullptr);
        const int64_t at_ticks = static_cast<int64_t>(std::stod(at) * kSecond);
        const int n = kova_grab_frame(e, at_ticks, 0, 0, nullptr, 0);
        ASSERT_GT(n, 0);
        std::vector<uint8_t> ours(static_cast<size_t>(n));
        int64_t when = -1;
        ASSERT_EQ(kova_grab_frame_at(e, at_ticks, 0, 0, ours.data(), n, &when), n) << at << ": " << kova_last_error(e);
        const ffmpeg_pick theirs = ffmpeg_picture_at(media("av.mkv"), at);
        EXPECT_NEAR(static_cast<double>(when) / kSecond, theirs.seconds, 0.0015) << at;
        EXPECT_GT(psnr(theirs.rgba, ours), 40.0) << at;
        // the first grab read the source
        EXPECT_EQ(kova_grab_frame(e, 0, 0, 0, ours.data(), n), KOVA_E_SEEK);
        EXPECT_STREQ(kova_last_error(e), "grab: the source cannot seek back to the picture");
    }
}

// Rows of an odd width: 161 x 121 at its own size and scaled to another odd
// size are byte for byte FFmpeg's bilinear conversion (a row stride of
// anything but width x 4 shears the picture).
TEST(GrabOddSize, RowsOfOddWidthsAreFfmpegs)
{
    KT_REQUIRE_MEDIA("odd161.mkv");
    kt::engine e("odd161.mkv");
    ASSERT_NE(e.e, nullptr);
    for (const auto &size : {std::pair<int, int>{0, 0}, std::pair<int, int>{81, 61}}) {
        int r = 0;
        const auto ours = grab(e, 4 * kSecond / 10, size.first, size.second, &r);
        const int w = size.first ? size.first : 161, h = size.second ? size.second : 121;
        ASSERT_EQ(r, w * h * 4) << kova_last_error(e);
        std::string cmd = "ffmpeg -v error -ss 0.4 -i " + shell_quote(media("odd161.mkv")) +
                          " -frames:v 1 -sws_flags bilinear";
        if (size.first) cmd += " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear";
        const std::string theirs = kt::run_command(cmd + " -pix_fmt rgba -f rawvideo - 2>/dev/null").out;
        ASSERT_EQ(theirs.size(), ours.size());
        EXPECT_EQ(0, memcmp(theirs.data(), ours.data(), ours.size())) << w << "x" << h;
        // the last column of the last row is a picture pixel, opaque
        EXPECT_EQ(ours.back(), 255);
    }
}

} // namespace
