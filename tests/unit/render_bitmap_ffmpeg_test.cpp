// Bitmap subtitles against FFmpeg's own rendering of them: the ffmpeg tool
// overlays the decoded subtitle pictures onto a transparent canvas of the
// subtitle plane and scales that canvas to the video frame; the engine's
// overlay (in frame pixels), put on a transparent frame, must give the same
// pixels: exactly when plane and frame agree, up to the filters' rounding
// at picture edges when the plane is scaled.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"

namespace {

// Frame `frame` (10 per second, so frame 15 is 1.5 s after the start) of
// the subtitle stream `map` of file, drawn by ffmpeg over a transparent
// plane of plane_w x plane_h and scaled (bilinear) to frame_w x frame_h.
// The blend runs in RGB (no YUV rounding); the overlay filter still rounds
// half-transparent colours by a step or two.
std::string ffmpeg_frame(const std::string &file, const std::string &map, int frame, int plane_w, int plane_h,
                         int frame_w, int frame_h)
{
    char graph[384];
    char scale[96] = "";
    if (plane_w != frame_w || plane_h != frame_h)
        snprintf(scale, sizeof scale, ",scale=%d:%d:flags=bilinear", frame_w, frame_h);
    snprintf(graph, sizeof graph,
             "[0:v][1:%s]overlay=format=rgb:alpha=straight:eof_action=pass,format=rgba%s,select=eq(n\\,%d)",
             map.c_str(), scale, frame);
    char canvas[128];
    snprintf(canvas, sizeof canvas, "'color=c=black@0.0:s=%dx%d:r=10:d=3,format=rgba' -canvas_size %dx%d", plane_w,
             plane_h, plane_w, plane_h);
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i " + std::string(canvas) +
                            " -i " + kt::shell_quote(file) + " -filter_complex '" + graph +
                            "' -frames:v 1 -f rawvideo -pix_fmt rgba -";
    const kt::command_result r = kt::run_command(cmd);
    return r.status == 0 ? r.out : std::string();
}

struct bitmap_case {
    const char *file;
    const char *map;        // ffmpeg's stream specifier of the subtitle input
    AVCodecID codec;
    int plane_w, plane_h;   // the plane ffmpeg draws on
    int frame_w, frame_h;   // the video frame the engine's overlay is in
};

struct ink {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1, count = 0;
    void add(int x, int y)
    {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        count++;
    }
};

class BitmapVsFfmpeg : public testing::TestWithParam<bitmap_case> {};

TEST_P(BitmapVsFfmpeg, SamePixelsOnTheFrame)
{
    const bitmap_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    const size_t frame_bytes = static_cast<size_t>(c.frame_w) * c.frame_h * 4;
    const std::string want = ffmpeg_frame(kt::media(c.file), c.map, 15, c.plane_w, c.plane_h, c.frame_w, c.frame_h);
    ASSERT_EQ(want.size(), frame_bytes) << "ffmpeg gave no picture";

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
    EXPECT_GE(s.x, 0);
    EXPECT_GE(s.y, 0);
    EXPECT_LE(s.x + s.w, c.frame_w);
    EXPECT_LE(s.y + s.h, c.frame_h);

    std::vector<uint8_t> got(want.size(), 0);
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const int px = s.x + x, py = s.y + y;
            if (px < 0 || py < 0 || px >= c.frame_w || py >= c.frame_h) continue;
            memcpy(&got[(static_cast<size_t>(py) * c.frame_w + px) * 4], s.pixel(x, y), 4);
        }
    const bool scaled = c.plane_w != c.frame_w || c.plane_h != c.frame_h;
    int alpha_off = 0, colour_off = 0, inked = 0;
    ink ours, theirs;
    for (size_t i = 0; i < got.size(); i += 4) {
        const int a = got[i + 3], b = static_cast<uint8_t>(want[i + 3]);
        const int px = static_cast<int>((i / 4) % c.frame_w), py = static_cast<int>((i / 4) / c.frame_w);
        if (a >= 128) ours.add(px, py);
        if (b >= 128) theirs.add(px, py);
        if (abs(a - b) > (scaled ? 48 : 2)) alpha_off++;
        if (a > 32) {
            inked++;
            // Scaled, only pixels opaque in both are compared: the edges
            // blend with their transparent neighbours differently.
            if (scaled && (a < 250 || b < 250)) continue;
            const int tolerance = scaled ? 24 : a >= 250 ? 1 : 3;
            for (int ch = 0; ch < 3; ch++)
                if (abs(got[i + ch] - static_cast<uint8_t>(want[i + ch])) > tolerance) {
                    colour_off++;
                    break;
                }
        }
    }
    EXPECT_GT(inked, 200);
    // The same place and size: the boxes of opaque ink agree.
    const int slack = scaled ? 1 : 0;
    EXPECT_NEAR(ours.x0, theirs.x0, slack);
    EXPECT_NEAR(ours.y0, theirs.y0, slack);
    EXPECT_NEAR(ours.x1, theirs.x1, slack);
    EXPECT_NEAR(ours.y1, theirs.y1, slack);
    if (scaled) {
        // ffmpeg's scaler blurs a reduced picture's colour edges over a
        // pixel more than the engine's area average does.
        EXPECT_LE(alpha_off, inked / 50);
        EXPECT_LE(colour_off, inked / 10);
    } else {
        EXPECT_EQ(alpha_off, 0);
        EXPECT_EQ(colour_off, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, BitmapVsFfmpeg,
    testing::Values(
        // two pictures per display set, on video of the plane's size
        bitmap_case{"bitmap_hd.mkv", "s:0", AV_CODEC_ID_HDMV_PGS_SUBTITLE, 1920, 1080, 1920, 1080},
        bitmap_case{"bitmap_hd.mkv", "s:1", AV_CODEC_ID_DVD_SUBTITLE, 1920, 1080, 1920, 1080},
        bitmap_case{"bitmap_hd.mkv", "s:2", AV_CODEC_ID_DVB_SUBTITLE, 1920, 1080, 1920, 1080},
        // an SD DVB plane (no display definition: 720 x 576) over HD video
        bitmap_case{"dvb_sd_hd.ts", "s:0", AV_CODEC_ID_DVB_SUBTITLE, 720, 576, 1920, 1080},
        // HD planes over 320 x 240 video
        bitmap_case{"bitmap.mkv", "s:0", AV_CODEC_ID_HDMV_PGS_SUBTITLE, 1920, 1080, 320, 240},
        bitmap_case{"bitmap.mkv", "s:2", AV_CODEC_ID_DVB_SUBTITLE, 1920, 1080, 320, 240},
        bitmap_case{"xsub.avi", "s:0", AV_CODEC_ID_XSUB, 1920, 1080, 320, 240}),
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
    EXPECT_EQ(host.shots.back().w, 100); // 600 of the 1920 plane on the 320 frame
}

// Open ends (FFmpeg gives every PGS event UINT32_MAX ms) stop at the end of
// the 6 s source: the clearing set at 4 s that closes bitmap.mkv's PGS, and
// the last picture of pgs_open.sup (shown from 5 s of its own time, never
// cleared) added to a 6 s video. Nothing is current an hour in.
TEST(BitmapTiming, OpenEndsStopAtTheSourcesEnd)
{
    for (const char *file : {"bitmap.mkv", "h264.mp4", "pgs_open.sup"}) KT_REQUIRE_MEDIA(file);
    struct {
        const char *source, *external;
        int64_t last_start; // the last cue's start
        bool picture;       // it is a picture (else the clearing event)
    } cases[] = {
        {"bitmap.mkv", nullptr, 40000000, false},
        {"h264.mp4", "pgs_open.sup", 50000000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        kt::engine e(c.source);
        kt::overlay_host host;
        host.install(e);
        int sub = -1;
        if (c.external) sub = kova_add_external_subtitle(e, kt::media(c.external).c_str());
        else
            for (int i = 0; i < e->nb_streams; i++)
                if (e->streams[i].kind == KOVA_KIND_SUBTITLE && sub < 0) sub = i;
        ASSERT_GE(sub, 0) << kova_last_error(e);
        ASSERT_GT(kova_sub_count(e), 0);
        const int64_t duration = kova_duration_ticks(e);
        ASSERT_NEAR(static_cast<double>(duration), 6e7, 1e6);
        const kova_stream *s = &e->streams[sub];
        const kova_cue &last = s->cues[s->nb_cues - 1];
        EXPECT_EQ(last.start_ticks, c.last_start);
        EXPECT_EQ(last.kind, c.picture ? KOVA_CUE_IMAGE : KOVA_CUE_TEXT);
        EXPECT_EQ(last.end_ticks, duration);
        char window[256];
        EXPECT_EQ(kova_sub_peek_window(e, sub, 36000000000LL, 36000000000LL, window, sizeof window), 0);
        EXPECT_STREQ(window, "[]");
        if (c.picture) {
            ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
            host.reset();
            ASSERT_EQ(kova_render_subtitle(e, 55000000), 0) << kova_last_error(e);
            EXPECT_EQ(host.shots.back().start, c.last_start);
            EXPECT_EQ(host.shots.back().duration, duration - c.last_start);
        }
    }
}

long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A 300 KB file of 16000 x 16000 PGS pictures (a 16000 x 16000 plane): the
// pictures are past the pixel limit, refused before decoding with a message,
// and cost the cue store and the renderer no memory to speak of (kept, each
// would be 256 MB of indexes and 1 GB as RGBA).
TEST(BitmapLimits, OversizedPlaneIsRefused)
{
    KT_REQUIRE_MEDIA("pgs_bomb.mkv");
    const long before = peak_rss_kb();
    kt::engine e("pgs_bomb.mkv");
    ASSERT_NE(e.e, nullptr);
    kt::overlay_host host;
    host.install(e);
    EXPECT_EQ(kova_sub_count(e), 0);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_RANGE);
    EXPECT_NE(std::string(kova_last_error(e)).find("16000x16000"), std::string::npos) << kova_last_error(e);
    ASSERT_EQ(kova_select(e, -1, -1, 0, -1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 15000000), 1);
    EXPECT_TRUE(host.shots.empty());
    EXPECT_LT(peak_rss_kb() - before, 128 * 1024) << "kB";
}

} // namespace
