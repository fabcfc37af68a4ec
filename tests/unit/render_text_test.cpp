// Text cues as a viewer sees them: the default look against FFmpeg's
// subtitles filter at several picture sizes, and the host's style settings.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"

namespace {

constexpr int64_t kSecond = 10000000;

// Box of the pixels that are bright: the text's fill, not its dark outline.
struct gray_picture {
    int w = 0, h = 0;
    std::vector<uint8_t> px; // one byte a pixel
    kt::box bright(int threshold = 128) const
    {
        kt::box b{w, h, 0, 0};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (px[static_cast<size_t>(y) * w + x] >= threshold) {
                    b.x0 = std::min(b.x0, x);
                    b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x + 1);
                    b.y1 = std::max(b.y1, y + 1);
                }
        return b;
    }
};

// FFmpeg's subtitles filter drawing the subtitle file over black at 1.5 s.
gray_picture ffmpeg_burn(const std::string &subtitle, int w, int h)
{
    gray_picture g;
    g.w = w;
    g.h = h;
    const std::string cmd = "ffmpeg -v error -f lavfi -i color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) +
                            ":r=10:d=2 -vf " + kt::shell_quote("subtitles=filename=" + subtitle + ",select=eq(n\\,15)") +
                            " -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null";
    const std::string out = kt::run_command(cmd).out;
    if (out.size() == static_cast<size_t>(w) * h) g.px.assign(out.begin(), out.end());
    return g;
}

// The engine burning the same file into a black picture of w x h at 1.5 s.
gray_picture engine_burn(const std::string &subtitle, int w, int h, const char *config = nullptr)
{
    gray_picture g;
    kt::engine e("aac44.m4a", config);
    if (!e.e) return g;
    const int sub = kova_add_external_subtitle(e, subtitle.c_str());
    if (sub < 0 || kova_select(e, -1, -1, sub, -1) != 0) return g;
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    if (kova_subs_burn(e, 15000000, rgba.data(), w, h, w * 4) != 1) return g;
    g.w = w;
    g.h = h;
    g.px.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < g.px.size(); i++) g.px[i] = rgba[i * 4];
    return g;
}

// The default text size follows the picture as FFmpeg's default SRT header
// does (16 of 288 lines): the same file looks alike at every size.
TEST(RenderText, DefaultSizeAgreesWithFfmpegsSubtitlesFilter)
{
    KT_REQUIRE_MEDIA("en.srt");
    KT_REQUIRE_MEDIA("aac44.m4a");
    if (kt::run_command("ffmpeg -hide_banner -filters 2>/dev/null | grep -q ' subtitles '").status != 0)
        KT_SKIP_OR_FAIL("ffmpeg has no subtitles filter");
    const int sizes[][2] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const auto &size : sizes) {
        const int w = size[0], h = size[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const gray_picture theirs = ffmpeg_burn(kt::media("en.srt"), w, h);
        const gray_picture ours = engine_burn(kt::media("en.srt"), w, h);
        ASSERT_FALSE(theirs.px.empty());
        ASSERT_FALSE(ours.px.empty());
        const kt::box t = theirs.bright(), o = ours.bright();
        ASSERT_FALSE(t.empty());
        ASSERT_FALSE(o.empty()) << "no text drawn";
        // "Hello, world" is about 5 % of the height tall (its comma reaches
        // below the line).
        EXPECT_GT(t.y1 - t.y0, h / 25) << t.text();
        EXPECT_NEAR(o.y1 - o.y0, t.y1 - t.y0, 3) << "ours " << o.text() << ", FFmpeg's " << t.text();
        EXPECT_NEAR(o.x1 - o.x0, t.x1 - t.x0, 6) << "ours " << o.text() << ", FFmpeg's " << t.text();
        EXPECT_NEAR(o.y1, t.y1, 3) << "ours " << o.text() << ", FFmpeg's " << t.text();
        EXPECT_NEAR((o.x0 + o.x1) / 2.0, (t.x0 + t.x1) / 2.0, 3) << "ours " << o.text() << ", FFmpeg's " << t.text();
    }
}

// The overlay on screen is sized for the selected video like the burn-in.
TEST(RenderText, OverlayOnScreenHasTheDefaultSize)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("en.srt");
    if (kt::run_command("ffmpeg -hide_banner -filters 2>/dev/null | grep -q ' subtitles '").status != 0)
        KT_SKIP_OR_FAIL("ffmpeg has no subtitles filter");
    kt::engine e("av.mkv");
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_GE(sub, 0);
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    // The fill: bright and mostly opaque.
    kt::box o{100000, 100000, -100000, -100000};
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const uint8_t *p = s.pixel(x, y);
            if (p[0] * p[3] / 255 < 128) continue;
            o.x0 = std::min(o.x0, s.x + x);
            o.y0 = std::min(o.y0, s.y + y);
            o.x1 = std::max(o.x1, s.x + x + 1);
            o.y1 = std::max(o.y1, s.y + y + 1);
        }
    const kt::box t = ffmpeg_burn(kt::media("en.srt"), 320, 240).bright();
    ASSERT_FALSE(t.empty());
    ASSERT_FALSE(o.empty());
    EXPECT_NEAR(o.y1 - o.y0, t.y1 - t.y0, 2) << "ours " << o.text() << ", FFmpeg's " << t.text();
    EXPECT_NEAR(o.y1, t.y1, 2) << "ours " << o.text() << ", FFmpeg's " << t.text();
}

} // namespace
