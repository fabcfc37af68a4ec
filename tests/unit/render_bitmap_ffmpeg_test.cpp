// Bitmap subtitles against FFmpeg's own rendering of them: the ffmpeg tool
// overlays the decoded subtitle pictures onto a transparent canvas of the
// subtitle plane, and the engine's overlay, put on the same canvas, must
// give the same pixels.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"

namespace {

constexpr int kPlaneW = 1920, kPlaneH = 1080;

// Frame `frame` (10 per second, so frame 15 is 1.5 s) of the subtitle stream
// `map` of file, drawn by ffmpeg over a transparent plane of the PGS
// presentation size. The blend runs in RGB (no YUV rounding); the overlay
// filter still rounds half-transparent colours by a step or two.
std::string ffmpeg_plane(const std::string &file, const std::string &map, int frame)
{
    char graph[256];
    snprintf(graph, sizeof graph, "[0:v][1:%s]overlay=format=rgb:alpha=straight:eof_action=pass,format=rgba,select=eq(n\\,%d)",
             map.c_str(), frame);
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
                            "'color=c=black@0.0:s=1920x1080:r=10:d=3,format=rgba' -canvas_size 1920x1080 -i " +
                            kt::shell_quote(file) + " -filter_complex '" + graph +
                            "' -frames:v 1 -f rawvideo -pix_fmt rgba -";
    const kt::command_result r = kt::run_command(cmd);
    return r.status == 0 ? r.out : std::string();
}

struct bitmap_case {
    const char *file;
    const char *map;        // ffmpeg's stream specifier of the subtitle input
    AVCodecID codec;
};

class BitmapVsFfmpeg : public testing::TestWithParam<bitmap_case> {};

TEST_P(BitmapVsFfmpeg, SamePixelsOnThePlane)
{
    const bitmap_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    const std::string want = ffmpeg_plane(kt::media(c.file), c.map, 15);
    ASSERT_EQ(want.size(), static_cast<size_t>(kPlaneW) * kPlaneH * 4) << "ffmpeg gave no picture";

    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    int sub = -1;
    for (int i = 0; i < e->nb_streams; i++)
        if (e->streams[i].kind == KOVA_KIND_SUBTITLE && e->streams[i].st->codecpar->codec_id == c.codec) sub = i;
    ASSERT_GE(sub, 0);
    kt::overlay_host host;
    host.install(e);
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0) << kova_last_error(e);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    EXPECT_EQ(s.stride, s.w * 4);

    std::vector<uint8_t> got(want.size(), 0);
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const int px = s.x + x, py = s.y + y;
            if (px < 0 || py < 0 || px >= kPlaneW || py >= kPlaneH) continue;
            memcpy(&got[(static_cast<size_t>(py) * kPlaneW + px) * 4], s.pixel(x, y), 4);
        }
    int alpha_off = 0, colour_off = 0, inked = 0;
    for (size_t i = 0; i < got.size(); i += 4) {
        const int a = got[i + 3], b = static_cast<uint8_t>(want[i + 3]);
        if (abs(a - b) > 2) alpha_off++;
        if (a > 32) {
            inked++;
            const int tolerance = a >= 250 ? 1 : 3;
            for (int ch = 0; ch < 3; ch++)
                if (abs(got[i + ch] - static_cast<uint8_t>(want[i + ch])) > tolerance) {
                    colour_off++;
                    break;
                }
        }
    }
    EXPECT_GT(inked, 1000);
    EXPECT_EQ(alpha_off, 0);
    EXPECT_EQ(colour_off, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BitmapVsFfmpeg,
                         testing::Values(bitmap_case{"bitmap.mkv", "s:0", AV_CODEC_ID_HDMV_PGS_SUBTITLE},
                                         bitmap_case{"bitmap.mkv", "s:2", AV_CODEC_ID_DVB_SUBTITLE},
                                         bitmap_case{"xsub.avi", "s:0", AV_CODEC_ID_XSUB}),
                         [](const testing::TestParamInfo<bitmap_case> &param) {
                             std::string n = std::string(param.param.file) + "_" + param.param.map;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A cleared picture leaves the screen: PGS events have no end of their own,
// the clearing display set at 2.5 s ends the first picture.
TEST(BitmapTiming, ClearingEventEndsThePicture)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    kt::engine e("bitmap.mkv");
    kt::overlay_host host;
    host.install(e);
    ASSERT_EQ(e->streams[1].st->codecpar->codec_id, AV_CODEC_ID_HDMV_PGS_SUBTITLE);
    ASSERT_EQ(kova_select(e, -1, -1, 1, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    EXPECT_EQ(host.shots.back().start, 10000000);
    EXPECT_EQ(host.shots.back().duration, 15000000);
    EXPECT_EQ(kova_render_subtitle(e, 27000000), 1);
    EXPECT_EQ(host.clears, 1);
    ASSERT_EQ(kova_render_subtitle(e, 35000000), 0);
    EXPECT_EQ(host.shots.back().start, 30000000);
    EXPECT_EQ(host.shots.back().w, 600);
}

} // namespace
