// kova grab --subs: the subtitle current at the grab's time drawn into the
// picture the tool writes, as a host draws the overlay it is handed. The
// written files are read back with FFmpeg and compared with the plain grab
// and with the library's own burning of the same subtitle.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../cli/picture.h"
#include "kova.h"
#include "subtitles/render.h"
#include "support/engine.h"
#include "support/media.h"

namespace {

using kt::media;
using kt::shell_quote;

kt::command_result kova(const std::string &args)
{
    return kt::run_command(std::string(KOVA_CLI_PATH) + " " + args + " 2>&1");
}

// An image file as FFmpeg decodes it: packed RGB.
struct rgb_image {
    int w = 0, h = 0;
    std::string px;
    const uint8_t *at(int x, int y) const
    {
        return reinterpret_cast<const uint8_t *>(px.data()) + (static_cast<size_t>(y) * w + x) * 3;
    }
};

rgb_image read_image(const std::string &path, int w, int h)
{
    rgb_image img;
    img.w = w;
    img.h = h;
    img.px = kt::run_command("ffmpeg -v error -i " + shell_quote(path) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null").out;
    return img;
}

// The box around the pixels where two pictures differ, and how many do.
struct difference {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1; // x1, y1 exclusive
    int count = 0;
    int largest = 0; // largest channel difference
};

difference compare(const rgb_image &a, const rgb_image &b)
{
    difference d;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            const uint8_t *p = a.at(x, y), *q = b.at(x, y);
            int most = 0;
            for (int k = 0; k < 3; k++) most = std::max(most, std::abs(p[k] - q[k]));
            if (!most) continue;
            d.count++;
            d.largest = std::max(d.largest, most);
            d.x0 = std::min(d.x0, x);
            d.y0 = std::min(d.y0, y);
            d.x1 = std::max(d.x1, x + 1);
            d.y1 = std::max(d.y1, y + 1);
        }
    return d;
}

struct grabbed {
    kt::command_result run;
    rgb_image img;
};

grabbed grab(const kt::temp_dir &dir, const std::string &name, const std::string &args, int w, int h)
{
    grabbed g;
    const std::string out = dir.file(name);
    g.run = kova("grab " + args + " -o " + shell_quote(out));
    if (g.run.status == 0) g.img = read_image(out, w, h);
    return g;
}

// Text cues, bitmap cues, scaled pictures: the burnt picture differs from the
// plain one only inside the box where a player shows the subtitle.
TEST(CliGrabSubs, DrawsTheSubtitleOnlyWhereItIsShown)
{
    for (const char *file : {"av.mkv", "bitmap.mkv", "full.mkv", "h264.mp4"}) KT_REQUIRE_MEDIA(file);
    kt::temp_dir dir;
    const std::string av = shell_quote(media("av.mkv")), bitmap = shell_quote(media("bitmap.mkv"));
    struct {
        const char *name;
        std::string args; // besides --at and -o
        std::string subs;
        int w, h;
        int x0, y0, x1, y1; // the box the subtitle must stay in
        int min_changed;    // pixels it must change at least
        const char *said;
    } cases[] = {
        // one line of SRT text at the bottom centre of 320 x 240 (13 px, 16 of
        // 288 lines as FFmpeg draws it)
        {"srt", av, "--subs", 320, 240, 90, 200, 230, 236, 450, "subtitle of stream 2 burnt in"},
        {"srt_index", av, "--subs 2", 320, 240, 90, 200, 230, 236, 450, "subtitle of stream 2 burnt in"},
        // the same scaled to twice the size: twice the box
        {"srt_big", av + " --size 640x480", "--subs", 640, 480, 180, 400, 460, 472, 1800, "burnt in"},
        // and to a picture of another shape
        {"srt_wide", av + " --size 480x120", "--subs", 480, 120, 135, 100, 345, 118, 380, "burnt in"},
        // an ASS stream (its own script header, PlayRes 384 x 288)
        {"ass", shell_quote(media("full.mkv")), "--subs 4", 320, 240, 90, 200, 230, 236, 700, "burnt in"},
        // an external file on a source without subtitles
        {"file", shell_quote(media("h264.mp4")), "--sub-file " + shell_quote(media("en.srt")), 320, 240, 90, 200,
         230, 236, 450, "subtitle of stream 1 burnt in"},
        // PGS and DVB: 600 x 80 at (660, 900) on 1920 x 1080, four transparent
        // rows at top and bottom: (110, 200) to (210, 218) on 320 x 240
        {"pgs", bitmap, "--subs 1", 320, 240, 110, 200, 210, 218, 1500, "subtitle of stream 1 burnt in"},
        {"dvb", bitmap, "--subs 3", 320, 240, 110, 200, 210, 218, 1500, "subtitle of stream 3 burnt in"},
        {"pgs_small", bitmap + " --size 160x120", "--subs 1", 160, 120, 55, 100, 105, 109, 400, "burnt in"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = c.args + " --at 1.5";
        const grabbed plain = grab(dir, std::string(c.name) + "_plain.png", base, c.w, c.h);
        const grabbed burnt = grab(dir, std::string(c.name) + ".png", base + " " + c.subs, c.w, c.h);
        ASSERT_EQ(plain.run.status, 0) << plain.run.out;
        ASSERT_EQ(burnt.run.status, 0) << burnt.run.out;
        EXPECT_NE(burnt.run.out.find(c.said), std::string::npos) << burnt.run.out;
        EXPECT_NE(burnt.run.out.find("(PNG, " + std::to_string(c.w) + "x" + std::to_string(c.h)), std::string::npos)
            << burnt.run.out;
        ASSERT_EQ(plain.img.px.size(), static_cast<size_t>(c.w) * c.h * 3);
        ASSERT_EQ(burnt.img.px.size(), plain.img.px.size());
        const difference d = compare(plain.img, burnt.img);
        EXPECT_GE(d.count, c.min_changed);
        EXPECT_GT(d.largest, 100);
        EXPECT_GE(d.x0, c.x0);
        EXPECT_GE(d.y0, c.y0);
        EXPECT_LE(d.x1, c.x1);
        EXPECT_LE(d.y1, c.y1);
        // centred: the text's (and the picture's) middle is the picture's
        EXPECT_LE(std::abs((d.x0 + d.x1) - c.w), c.w / 16 + 2) << d.x0 << ".." << d.x1;
    }
}

// Every picture cue of a stream is placed on the plane its decoder reports,
// also one that would fit the video frame: a small PGS picture at (20, 20)
// of a 1920 x 1080 plane is drawn at a sixth of its place and size on
// 320 x 240, as is the stream's other cue at (1200, 1000).
TEST(CliGrabSubs, PictureCuesShareTheirStreamsPlane)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string sup = dir.file("two_places.sup");
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); import gen_pgs as g\n"
        "g.OBJ_W, g.OBJ_H = 200, 40\n"
        "def one(x, y, cue, path):\n"
        "    g.OBJ_X, g.OBJ_Y = x, y\n"
        "    g.main(path, (cue,))\n"
        "    return open(path, 'rb').read()\n"
        "data = one(20, 20, (1.0, 2.0), sys.argv[2]) + one(1200, 1000, (3.0, 4.0), sys.argv[2])\n"
        "open(sys.argv[2], 'wb').write(data)\n";
    ASSERT_EQ(kt::run_command("python3 -c " + shell_quote(script) + " " +
                              shell_quote(std::string(KOVA_TEST_SOURCE_DIR) + "/fixtures/tools") + " " +
                              shell_quote(sup))
                  .status,
              0);
    // In a container beside the video, so that the tool grabs its pictures.
    const std::string mkv = dir.file("two_places.mkv");
    ASSERT_EQ(kt::run_command("ffmpeg -v error -copyts -i " + shell_quote(media("h264.mp4")) + " -i " +
                              shell_quote(sup) + " -map 0:v -map 1:s -c copy -fflags +bitexact " + shell_quote(mkv) +
                              " 2>&1")
                  .status,
              0);
    const std::string video = shell_quote(mkv);
    struct {
        const char *at;
        int x0, y0, x1, y1;
    } cases[] = {
        // (20, 24) to (220, 56) without the transparent rows, over 6 and 4.5
        {"1.5", 3, 5, 37, 13},
        // (1200, 1004) to (1400, 1036)
        {"3.5", 200, 223, 234, 231},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        const grabbed plain = grab(dir, "plain.png", video + " --at " + c.at, 320, 240);
        const grabbed burnt = grab(dir, "burnt.png", video + " --at " + c.at + " --subs", 320, 240);
        ASSERT_EQ(burnt.run.status, 0) << burnt.run.out;
        EXPECT_NE(burnt.run.out.find("burnt in"), std::string::npos) << burnt.run.out;
        const difference d = compare(plain.img, burnt.img);
        EXPECT_GT(d.count, 100);
        EXPECT_GE(d.x0, c.x0);
        EXPECT_GE(d.y0, c.y0);
        EXPECT_LE(d.x1, c.x1);
        EXPECT_LE(d.y1, c.y1);
        EXPECT_LE(c.x1 - d.x1 + d.x0 - c.x0, 3) << d.x0 << ".." << d.x1;
    }
}

// At the video's own size the tool's picture is the library's own burning
// of the same time (the grabbed picture, the cue drawn over it), up to the
// rounding of compositing the overlay first and the picture then.
TEST(CliGrabSubs, AgreesWithTheLibrarysBurning)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("full.mkv");
    kt::temp_dir dir;
    // (Bitmaps are left out: the library scales them by nearest pixel, the
    // tool averages, so a fine checkerboard comes out differently.)
    struct {
        const char *file;
        int stream;
        int tolerance;
    } cases[] = {
        {"av.mkv", 2, 3},
        {"full.mkv", 4, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const grabbed tool = grab(dir, "tool.png",
                                  shell_quote(media(c.file)) + " --at 1.5 --subs " + std::to_string(c.stream), 320, 240);
        ASSERT_EQ(tool.run.status, 0) << tool.run.out;
        kt::engine e(c.file);
        ASSERT_EQ(kova_select(e, -1, -1, c.stream, -2), 0);
        std::vector<uint8_t> pic(320 * 240 * 4);
        ASSERT_EQ(kova_grab_frame(e, 15000000, 0, 0, pic.data(), static_cast<int32_t>(pic.size())), 320 * 240 * 4);
        ASSERT_EQ(kova_subs_burn(e, 15000000, pic.data(), 320, 240, 320 * 4), 1);
        rgb_image lib;
        lib.w = 320;
        lib.h = 240;
        for (size_t i = 0; i < pic.size(); i += 4) lib.px.append(reinterpret_cast<const char *>(&pic[i]), 3);
        const difference d = compare(tool.img, lib);
        EXPECT_LE(d.largest, c.tolerance);
        EXPECT_LT(d.count, 320 * 240 / 50);
    }
}

// No cue current at the time: the same picture as without --subs.
TEST(CliGrabSubs, NothingCurrentLeavesThePictureAlone)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("bitmap.mkv");
    kt::temp_dir dir;
    struct {
        std::string args;
        const char *subs;
    } cases[] = {
        {shell_quote(media("av.mkv")) + " --at 2.7", "--subs"},         // between the two cues
        {shell_quote(media("av.mkv")) + " --at 0.5", "--subs 2"},       // before the first
        {shell_quote(media("av.mkv")) + " --at 5", "--subs"},           // after the last
        {shell_quote(media("bitmap.mkv")) + " --at 2.7", "--subs 1"},   // PGS: the clearing set
        {shell_quote(media("bitmap.mkv")) + " --at 0.4", "--subs 3"},   // DVB, before the first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const grabbed plain = grab(dir, "plain.png", c.args, 320, 240);
        const grabbed burnt = grab(dir, "burnt.png", c.args + " " + c.subs, 320, 240);
        ASSERT_EQ(plain.run.status, 0);
        ASSERT_EQ(burnt.run.status, 0) << burnt.run.out;
        EXPECT_NE(burnt.run.out.find("no subtitle of stream"), std::string::npos) << burnt.run.out;
        ASSERT_EQ(plain.img.px.size(), 320u * 240 * 3);
        EXPECT_TRUE(plain.img.px == burnt.img.px);
    }
}

TEST(CliGrabSubs, BadArguments)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string out = " -o " + shell_quote(dir.file("x.png"));
    const std::string av = shell_quote(media("av.mkv")) + " --at 1.5" + out;
    struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {shell_quote(media("h264.mp4")) + " --at 1.5" + out + " --subs", 1,
         "kova grab: " + media("h264.mp4") + " has no subtitle stream"},
        {av + " --subs 0", 1, "kova grab: stream 0 is not a subtitle stream"},
        {av + " --subs 1", 1, "kova grab: stream 1 is not a subtitle stream"},
        {av + " --subs 3", 1, "kova grab: no stream 3 (the source has 3)"},
        {av + " --subs 99999", 2, "not a stream index: 99999"},
        {av + " --subs -1", 2, ""},
        {av + " --subs two", 2, "not a stream index: two"},
        {av + " --sub-file /nonexistent/subs.srt", 1, "kova grab: cannot add /nonexistent/subs.srt: external subtitle open"},
        {av + " --sub-file " + shell_quote(media("h264.mp4")), 1, "kova grab: cannot add "},
        {shell_quote(media("av.mkv")) + " --at 1.5 -o /nonexistent/dir/x.png --subs", 1,
         "kova grab: cannot write /nonexistent/dir/x.png"},
    };
    for (const auto &c : cases) {
        const auto r = kova("grab " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
    }
    struct stat st;
    EXPECT_NE(stat(dir.file("x.png").c_str(), &st), 0);
}

// The drawing itself: placement on the picture and the "over" arithmetic at
// the plane's own size and scaled.
TEST(CliGrabSubs, OverlayPlacement)
{
    // At the plane's own size: straight-alpha "over" pixel by pixel.
    const uint8_t overlay[2 * 4] = {255, 0, 0, 128, 10, 20, 30, 0};
    std::vector<uint8_t> pic(4 * 3 * 4, 100);
    cli::burn_overlay(pic.data(), 4, 3, overlay, 2, 1, 8, 1, 2, {4, 3});
    const uint8_t expect_red[4] = {(128 * 255 + 127 * 100) / 255, (127 * 100) / 255, (127 * 100) / 255, 255};
    EXPECT_EQ(std::vector<uint8_t>(pic.begin() + (2 * 4 + 1) * 4, pic.begin() + (2 * 4 + 2) * 4),
              std::vector<uint8_t>(expect_red, expect_red + 4));
    for (int i = 0; i < 4 * 3; i++)
        if (i != 2 * 4 + 1) {
            EXPECT_EQ(pic[static_cast<size_t>(i) * 4], 100) << i; // the transparent one too
        }

    // Halved: an opaque 4 x 4 white block at (2, 2) of an 8 x 8 plane covers
    // picture pixels (1, 1) to (3, 3) of 4 x 4; a block at (1, 1) covers the
    // edge pixels by half, and transparent pixels beside it do not darken it.
    for (int at : {2, 1}) {
        std::vector<uint8_t> block(6 * 6 * 4, 0);
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 5; x++) {
                uint8_t *p = &block[(static_cast<size_t>(y) * 6 + x) * 4];
                p[0] = p[1] = p[2] = p[3] = 255;
            }
        std::vector<uint8_t> small(4 * 4 * 4, 0);
        for (size_t i = 3; i < small.size(); i += 4) small[i] = 255;
        cli::burn_overlay(small.data(), 4, 4, block.data(), 6, 6, 24, at - 1, at - 1, {8, 8});
        auto red = [&](int x, int y) { return small[(static_cast<size_t>(y) * 4 + x) * 4]; };
        if (at == 2) {
            EXPECT_EQ(red(1, 1), 255);
            EXPECT_EQ(red(2, 2), 255);
            EXPECT_EQ(red(0, 0), 0);
            EXPECT_EQ(red(3, 3), 0);
        } else {
            EXPECT_EQ(red(1, 1), 255);
            EXPECT_EQ(red(0, 1), 128); // half covered: alpha 128 over black
            EXPECT_EQ(red(0, 0), 64);  // a quarter: alpha 64
            EXPECT_EQ(red(2, 1), 128);
            EXPECT_EQ(red(3, 1), 0);
        }
    }
}

} // namespace
