// Subtitle rendering: compositing arithmetic, palette conversion, the
// synthesized script, and what a host sees on screen for text and bitmap
// cues in one or both slots.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "subtitles/cue.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"

namespace {

constexpr int64_t kSecond = 10000000;

// ---------------------------------------------------------------------------
// Compositing
// ---------------------------------------------------------------------------

ASS_Image image(int w, int h, std::vector<uint8_t> *cover, uint32_t color, int x, int y)
{
    ASS_Image img{};
    img.w = w;
    img.h = h;
    img.stride = w;
    img.bitmap = cover->data();
    img.color = color;
    img.dst_x = x;
    img.dst_y = y;
    return img;
}

// "over" on straight alpha in real numbers.
void reference_over(double *dst, const double src[4])
{
    const double sa = src[3], da = dst[3];
    const double ta = sa + da * (1 - sa);
    for (int c = 0; c < 3; c++) dst[c] = ta > 0 ? (src[c] * sa + dst[c] * da * (1 - sa)) / ta : dst[c];
    dst[3] = ta;
}

TEST(RenderComposite, EdgeValues)
{
    std::vector<uint8_t> canvas(4 * 4, 0);
    std::vector<uint8_t> full(1, 255);
    // Fully transparent colour over a transparent canvas leaves it untouched.
    ASS_Image clear = image(1, 1, &full, 0xFFFFFFFF, 0, 0);
    kova_composite_ass(canvas.data(), 2, 2, &clear);
    EXPECT_EQ(std::vector<uint8_t>(canvas.begin(), canvas.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // An opaque white glyph over a transparent pixel.
    ASS_Image white = image(1, 1, &full, 0xFFFFFF00, 1, 0);
    kova_composite_ass(canvas.data(), 2, 2, &white);
    EXPECT_EQ(std::vector<uint8_t>(canvas.begin() + 4, canvas.begin() + 8),
              (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(RenderComposite, MatchesStraightAlphaReference)
{
    // A glyph of several coverages in half-transparent red over a canvas
    // already holding a half-covered blue layer.
    const uint8_t covers[] = {0, 1, 64, 128, 200, 255};
    std::vector<uint8_t> cover(covers, covers + 6);
    std::vector<uint8_t> canvas(6 * 4, 0);
    std::vector<uint8_t> blue_cover(6, 160);
    ASS_Image blue = image(6, 1, &blue_cover, 0x2040E000, 0, 0);          // opaque colour, coverage 160
    ASS_Image red = image(6, 1, &cover, 0xFF100040, 0, 0);                // transparency 0x40
    blue.next = &red;
    kova_composite_ass(canvas.data(), 6, 1, &blue);
    for (int i = 0; i < 6; i++) {
        double px[4] = {0, 0, 0, 0};
        const double b[4] = {0x20 / 255.0, 0x40 / 255.0, 0xE0 / 255.0, 160 / 255.0};
        reference_over(px, b);
        const double r[4] = {1.0, 0x10 / 255.0, 0.0, covers[i] / 255.0 * (255 - 0x40) / 255.0};
        reference_over(px, r);
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(canvas[i * 4 + c], px[c] * 255, 2.0) << "pixel " << i << " channel " << c;
    }
}

TEST(RenderComposite, ImagesPartlyOutsideAreCut)
{
    std::vector<uint8_t> cover(3 * 3, 255);
    std::vector<uint8_t> canvas(4 * 4 * 4, 0);
    const int places[][2] = {{-1, -1}, {3, 3}, {-5, 0}, {0, 7}, {2, -2}};
    for (const auto &p : places) {
        ASS_Image img = image(3, 3, &cover, 0x00FF0000, p[0], p[1]);
        kova_composite_ass(canvas.data(), 4, 4, &img);
    }
    // (-1,-1) covers (0..1, 0..1); (3,3) covers (3,3); (2,-2) covers (2..3, 0).
    auto alpha = [&](int x, int y) { return canvas[(y * 4 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 255);
    EXPECT_EQ(alpha(1, 1), 255);
    EXPECT_EQ(alpha(3, 3), 255);
    EXPECT_EQ(alpha(3, 0), 255);
    EXPECT_EQ(alpha(2, 2), 0);
    EXPECT_EQ(alpha(0, 3), 0);
}

TEST(RenderComposite, RgbaOverKeepsTheLowerLayerWhereTheUpperIsClear)
{
    std::vector<uint8_t> canvas(2 * 4, 0);
    const uint8_t lower[8] = {10, 20, 30, 255, 10, 20, 30, 255};
    const uint8_t upper[8] = {200, 0, 0, 255, 0, 0, 0, 0};
    kova_composite_rgba(canvas.data(), 2, 1, lower, 2, 1, 0, 0);
    kova_composite_rgba(canvas.data(), 2, 1, upper, 2, 1, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(canvas.begin(), canvas.end()),
              (std::vector<uint8_t>{200, 0, 0, 255, 10, 20, 30, 255}));
}

// ---------------------------------------------------------------------------
// Palette conversion
// ---------------------------------------------------------------------------

TEST(RenderPalette, PgsSizedCue)
{
    kova_cue cue{};
    cue.kind = KOVA_CUE_IMAGE;
    cue.w = 600;
    cue.h = 80;
    std::vector<uint8_t> pixels(600 * 80, 0);
    pixels[1] = 1;
    pixels[2] = 2; // at nb_colors: transparent
    pixels[3] = 255;
    uint32_t palette[2] = {0x80FF0000u, 0xFF00FF00u};
    cue.pixels = pixels.data();
    cue.palette = palette;
    cue.nb_colors = 2;
    std::vector<uint8_t> rgba(600 * 80 * 4, 7);
    ASSERT_EQ(kova_cue_rgba(&cue, rgba.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 16),
              (std::vector<uint8_t>{255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
    cue.palette = nullptr; // no palette: everything transparent
    ASSERT_EQ(kova_cue_rgba(&cue, rgba.data()), 0);
    EXPECT_TRUE(std::all_of(rgba.begin(), rgba.end(), [](uint8_t b) { return b == 0; }));
    cue.pixels = nullptr;
    EXPECT_EQ(kova_cue_rgba(&cue, rgba.data()), KOVA_E_NOMEM);
}

// ---------------------------------------------------------------------------
// The synthesized script
// ---------------------------------------------------------------------------

TEST(RenderScript, Times)
{
    const struct {
        int64_t ticks;
        const char *text;
    } cases[] = {
        {0, "0:00:00.00"},
        {10000000, "0:00:01.00"},
        {25000000, "0:00:02.50"},
        {(3600LL + 120 + 3) * kSecond + 4560000, "1:02:03.45"},
        {99999, "0:00:00.00"},
        {-5 * kSecond, "0:00:00.00"},
        {36000000000LL * 100, "100:00:00.00"},
    };
    for (const auto &c : cases) {
        char out[32];
        kova_ass_time(c.ticks, out);
        EXPECT_STREQ(out, c.text) << c.ticks;
    }
}

struct script_stream {
    AVFormatContext *fmt = avformat_alloc_context();
    kova_stream s{};
    explicit script_stream(AVCodecID id)
    {
        AVStream *st = avformat_new_stream(fmt, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = id;
        s.st = st;
        s.kind = KOVA_KIND_SUBTITLE;
    }
    ~script_stream()
    {
        for (int i = 0; i < s.nb_cues; i++) kova_cue_free(&s.cues[i]);
        free(s.cues);
        free(s.cue_order);
        avformat_free_context(fmt);
    }
    void add(int64_t start, int64_t end, const char *text, const char *ass, const char *override = nullptr)
    {
        kova_cue c{};
        c.start_ticks = start;
        c.end_ticks = end;
        c.text = text ? strdup(text) : nullptr;
        c.ass = ass ? strdup(ass) : nullptr;
        c.override = override ? strdup(override) : nullptr;
        kova_cue_append(&s, &c);
    }
    std::string script(int w = 1280, int h = 720)
    {
        kova_buf b{};
        kova_ass_script(&s, w, h, &b);
        std::string out = kova_buf_text(&b, "");
        kova_buf_free(&b);
        return out;
    }
};

std::string events_of(const std::string &script)
{
    const size_t at = script.find("[Events]\n");
    const size_t fmt_end = script.find('\n', script.find("Format:", at));
    return script.substr(fmt_end + 1);
}

TEST(RenderScript, FixedHeaderCarriesThePlayRes)
{
    script_stream ss(AV_CODEC_ID_SUBRIP);
    const std::string s = ss.script(1280, 720);
    EXPECT_NE(s.find("ScaledBorderAndShadow: yes\n\nPlayResX: 1280\nPlayResY: 720\n[V4+ Styles]\n"), std::string::npos)
        << s;
    // FFmpeg's default look (Arial 16, outline 1, margins 10 of 384 x 288)
    // scaled to the frame.
    EXPECT_NE(s.find("Style: Default,Arial,40.00,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,"
                     "2.50,0,2,33,33,25,1\n"),
              std::string::npos)
        << s;
    EXPECT_NE(ss.script(3840, 2160).find("Style: Default,Arial,120.00,"), std::string::npos);
    EXPECT_EQ(events_of(s), "");
}

TEST(RenderScript, DialogueLines)
{
    script_stream ss(AV_CODEC_ID_SUBRIP);
    ss.add(1 * kSecond, 25000000, "Hello, world", "0,0,Default,,0,0,0,,Hello, world");
    ss.add(3 * kSecond, 4 * kSecond, "x", "7,2,Sign,Bob,10,20,30,fx,{\\i1}A,b", "Over\nride");
    ss.add(1 * kSecond, 25000000, "plain\r\ntext", nullptr);            // fallback, line break kept as \N
    ss.add(5 * kSecond, 6 * kSecond, "", nullptr);                       // empty cue: no line
    ss.add(5 * kSecond, 6 * kSecond, nullptr, nullptr, "only override"); // empty cue with override
    EXPECT_EQ(events_of(ss.script()),
              "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\n"
              "Dialogue: 2,0:00:03.00,0:00:04.00,Sign,Bob,10,20,30,fx,Over\\Nride\n"
              "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,plain\\Ntext\n"
              "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,only override\n");
}

TEST(RenderScript, StreamHeaderOfAssIsKept)
{
    script_stream ss(AV_CODEC_ID_ASS);
    const char header[] = "[Script Info]\nPlayResX: 320\n\n[V4+ Styles]\nStyle: X\n";
    AVCodecParameters *par = ss.s.st->codecpar;
    par->extradata = static_cast<uint8_t *>(av_mallocz(sizeof header + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, header, sizeof header - 1);
    par->extradata_size = sizeof header - 1;
    ss.add(0, kSecond, "t", "1,0,Default,,0,0,0,,Hi");
    const std::string s = ss.script();
    EXPECT_EQ(s.rfind(header, 0), 0u) << s;
    EXPECT_EQ(s.find("PlayResY"), std::string::npos);
    EXPECT_NE(s.find("\n[Events]\nFormat: Layer, Start,"), std::string::npos);
    EXPECT_EQ(events_of(s), "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,Hi\n");
}

TEST(RenderScript, BitmapCodecsGiveOnlyEventsAndOverrides)
{
    // The payload of a picture codec is binary: it never becomes a line.
    script_stream ss(AV_CODEC_ID_HDMV_PGS_SUBTITLE);
    ss.add(1 * kSecond, 2 * kSecond, "\x16\xff\x80 binary", nullptr);
    ss.add(3 * kSecond, 4 * kSecond, "\x16\xff\x80 binary", nullptr, "Shown");
    EXPECT_EQ(events_of(ss.script()), "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Shown\n");
}

// ---------------------------------------------------------------------------
// On screen
// ---------------------------------------------------------------------------

std::string write_file(const kt::temp_dir &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// An audio-only source: no video, so text overlays are 1280 x 720.
struct audio_only : kt::engine {
    explicit audio_only(const char *config = nullptr) : kt::engine("aac44.m4a", config) {}
};

// Adds the subtitle file, selects it in the first slot and empties the
// host's log: the subtitle's stream index, or a negative code when the file
// is refused or cannot be selected.
int show_file(audio_only &e, kt::overlay_host &host, const std::string &file)
{
    const int sub = kova_add_external_subtitle(e, file.c_str());
    if (sub < 0) return sub;
    const int selected = kova_select(e, -1, -1, sub, -1);
    if (selected < 0) return selected;
    host.reset();
    return sub;
}

TEST(RenderScreen, TextCueSitsBottomCentre)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    KT_REQUIRE_MEDIA("en.srt");
    audio_only e;
    ASSERT_NE(e.e, nullptr);
    kt::overlay_host host;
    host.install(e);
    const int sub = show_file(e, host, kt::media("en.srt"));
    ASSERT_GE(sub, 0) << kova_last_error(e);

    EXPECT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    // Only the box of the text's visible pixels is handed over, placed on
    // the 1280 x 720 frame: every border row and column has ink.
    EXPECT_EQ(s.stride, s.w * 4);
    EXPECT_LT(s.w, 1280 / 2);
    EXPECT_LT(s.h, 720 / 8);
    EXPECT_EQ(s.opaque_box(1).x0, 0);
    EXPECT_EQ(s.opaque_box(1).y0, 0);
    EXPECT_EQ(s.opaque_box(1).x1, s.w);
    EXPECT_EQ(s.opaque_box(1).y1, s.h);
    EXPECT_EQ(s.start, 10000000);
    EXPECT_EQ(s.duration, 15000000);
    const kt::box b = s.frame_box();
    ASSERT_FALSE(b.empty());
    EXPECT_GT(b.y0, 720 * 3 / 4) << b.text();
    EXPECT_LE(b.y1, 720);
    EXPECT_NEAR((b.x0 + b.x1) / 2.0, 640.0, 40.0) << b.text();
    EXPECT_LT(b.x1 - b.x0, 1280 / 2);

    // The same cue stays: nothing new. Past its end the overlay goes.
    EXPECT_EQ(kova_render_subtitle(e, 20000000), 1);
    EXPECT_EQ(host.shots.size(), 1u);
    EXPECT_EQ(kova_render_subtitle(e, 27000000), 1);
    EXPECT_EQ(host.clears, 1);
    EXPECT_EQ(e->subs.overlay_visible, 0);
}

constexpr char kAssHeader[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,40,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,"
    "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(RenderScreen, PositionTagMovesTheText)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string ass = write_file(dir, "pos.ass",
                                       std::string(kAssHeader) +
                                           "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Centre\n"
                                           "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\pos(200,100)}Moved\n");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int sub = show_file(e, host, ass);
    ASSERT_GE(sub, 0) << kova_last_error(e);
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(kova_render_subtitle(e, 35000000), 0);
    ASSERT_EQ(host.shots.size(), 2u);
    const kt::box moved = host.shots[1].frame_box();
    ASSERT_FALSE(moved.empty());
    // Bottom-centre alignment: (200,100) is the middle of the text's foot.
    EXPECT_NEAR((moved.x0 + moved.x1) / 2.0, 200.0, 12.0) << moved.text();
    EXPECT_NEAR(moved.y1, 100.0, 12.0) << moved.text();
}

TEST(RenderScreen, SimultaneousCuesAndChangesUnderALongCue)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    // A long sign at the top; dialogue starts and ends under it.
    const std::string srt = write_file(dir, "long.srt",
                                       "1\n00:00:00,000 --> 00:00:10,000\n{\\an8}Sign\n\n"
                                       "2\n00:00:02,000 --> 00:00:03,000\nDialogue\n\n");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int sub = show_file(e, host, srt);
    ASSERT_GE(sub, 0) << kova_last_error(e);

    ASSERT_EQ(kova_render_subtitle(e, 1 * kSecond), 0);
    EXPECT_TRUE(host.shots.back().frame_ink_in(0, 0, 1280, 200));
    EXPECT_FALSE(host.shots.back().frame_ink_in(0, 500, 1280, 720));
    EXPECT_EQ(kova_render_subtitle(e, 15000000), 1); // nothing changed on screen

    // Dialogue starts: a new overlay with both texts.
    EXPECT_EQ(kova_render_subtitle(e, 25000000), 0);
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_TRUE(host.shots.back().frame_ink_in(0, 0, 1280, 200));
    EXPECT_TRUE(host.shots.back().frame_ink_in(0, 500, 1280, 720));
    // Dialogue ends: the sign alone again, never a clear in between.
    EXPECT_EQ(kova_render_subtitle(e, 35000000), 0);
    ASSERT_EQ(host.shots.size(), 3u);
    EXPECT_FALSE(host.shots.back().frame_ink_in(0, 500, 1280, 720));
    EXPECT_EQ(host.clears, 0);
}

TEST(RenderScreen, BothSlotsInOneOverlay)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string bottom = write_file(dir, "a.srt", "1\n00:00:01,000 --> 00:00:05,000\nPrimary\n\n");
    const std::string top = write_file(dir, "b.srt", "1\n00:00:02,000 --> 00:00:03,000\n{\\an8}Secondary\n\n");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int a = kova_add_external_subtitle(e, bottom.c_str());
    const int b = kova_add_external_subtitle(e, top.c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(kova_select(e, -1, -1, a, b), 0);
    host.reset();

    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(kova_render_subtitle(e, 25000000), 0);
    ASSERT_EQ(host.shots.size(), 2u);
    const kt::overlay_shot &both = host.shots.back();
    EXPECT_TRUE(both.frame_ink_in(0, 0, 1280, 200)) << "secondary missing";
    EXPECT_TRUE(both.frame_ink_in(0, 500, 1280, 720)) << "primary missing";
    // The pair holds from the later start to the earlier end.
    EXPECT_EQ(both.start, 20000000);
    EXPECT_EQ(both.duration, 10000000);

    // The secondary ends: the primary stays on screen, no clear.
    ASSERT_EQ(kova_render_subtitle(e, 35000000), 0);
    EXPECT_EQ(host.clears, 0);
    EXPECT_FALSE(host.shots.back().frame_ink_in(0, 0, 1280, 200));
    EXPECT_TRUE(host.shots.back().frame_ink_in(0, 500, 1280, 720));
    // Both gone: one clear.
    EXPECT_EQ(kova_render_subtitle(e, 60000000), 1);
    EXPECT_EQ(host.clears, 1);
}

// An image cue in the first subtitle stream of a bitmap file, with the cue
// store filled by hand (the scan is marked done).
struct bitmap_source : kt::engine {
    int sub = -1;
    explicit bitmap_source(const char *config = nullptr) : kt::engine("bitmap.mkv", config)
    {
        if (!e) return;
        e->subs.scanned = 1;
        for (int i = 0; i < e->nb_streams; i++)
            if (e->streams[i].kind == KOVA_KIND_SUBTITLE &&
                e->streams[i].st->codecpar->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE)
                sub = i;
        if (sub < 0) return;
        kova_stream *s = &e->streams[sub];
        for (int i = 0; i < s->nb_cues; i++) kova_cue_free(&s->cues[i]);
        s->nb_cues = 0;
    }
    // A one-colour picture on a plane_w x plane_h plane (the PGS stream's;
    // 0 x 0 is the frame itself).
    void add_image(int64_t start, int64_t end, int x, int y, int w, int h, uint32_t argb, int stream = -1,
                   int plane_w = 1920, int plane_h = 1080)
    {
        kova_cue c{};
        c.kind = KOVA_CUE_IMAGE;
        c.start_ticks = start;
        c.end_ticks = end;
        c.x = x, c.y = y, c.w = w, c.h = h;
        c.plane_w = plane_w, c.plane_h = plane_h;
        c.pixels = static_cast<uint8_t *>(calloc(static_cast<size_t>(w) * h, 1));
        c.palette = static_cast<uint32_t *>(malloc(4));
        c.palette[0] = argb;
        c.nb_colors = 1;
        kova_cue_append(&e->streams[stream < 0 ? sub : stream], &c);
    }
};

// Every overlay is in the pixels of the frame: a 600 x 80 picture at
// (660, 900) of the 1920 x 1080 plane lands at (110, 200) as 100 x 18 over
// the 320 x 240 video.
TEST(RenderScreen, BitmapCueScaledFromItsPlane)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    // Bitmap cues are drawn even with text rendering off.
    bitmap_source src("{\"sub_render\":0}");
    ASSERT_NE(src.e, nullptr);
    ASSERT_GE(src.sub, 0);
    src.add_image(1 * kSecond, 2 * kSecond, 660, 900, 600, 80, 0x80FF0000u);
    kt::overlay_host host;
    host.install(src);
    ASSERT_EQ(kova_select(src, -1, -1, src.sub, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(src, 15000000), 0);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    EXPECT_EQ(s.w, 100);
    EXPECT_EQ(s.h, 18);
    EXPECT_EQ(s.x, 110);
    EXPECT_EQ(s.y, 200);
    EXPECT_EQ(s.stride, 400);
    EXPECT_EQ(std::vector<uint8_t>(s.rgba.begin(), s.rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 128}));
}

TEST(RenderScreen, TextRenderingOffDrawsNoText)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    KT_REQUIRE_MEDIA("en.srt");
    audio_only e("{\"sub_render\":0}");
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 15000000), 1);
    EXPECT_TRUE(host.shots.empty());
    EXPECT_EQ(e->subs.ass_library, nullptr); // libass was never needed
}

// The pixel of an overlay at frame position (x, y); transparent outside it.
std::vector<uint8_t> frame_pixel(const kt::overlay_shot &s, int x, int y)
{
    if (x < s.x || y < s.y || x >= s.x + s.w || y >= s.y + s.h) return {0, 0, 0, 0};
    const uint8_t *p = s.pixel(x - s.x, y - s.y);
    return {p[0], p[1], p[2], p[3]};
}

TEST(RenderScreen, BitmapUnderTextInTwoSlots)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    KT_REQUIRE_MEDIA("en.srt");
    bitmap_source src;
    ASSERT_GE(src.sub, 0);
    src.add_image(0, 10 * kSecond, 600, 540, 120, 108, 0xFF00FF00u);
    kt::overlay_host host;
    host.install(src);
    const int text = kova_add_external_subtitle(src, kt::media("en.srt").c_str());
    ASSERT_GE(text, 0);
    ASSERT_EQ(kova_select(src, -1, -1, text, src.sub), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(src, 15000000), 0);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    // The video is 320 x 240: the text canvas covers it, and the picture is
    // scaled there from its 1920 x 1080 plane: (600, 540) to (720, 648)
    // becomes (100, 120) to (120, 144).
    // Both on the frame, in the box of their visible pixels.
    EXPECT_EQ(s.x, 100);
    EXPECT_EQ(s.y, 120);
    EXPECT_LE(s.x + s.w, 320);
    EXPECT_LE(s.y + s.h, 240);
    const auto alpha = [&](int x, int y) { return frame_pixel(s, x, y)[3]; };
    EXPECT_EQ(frame_pixel(s, 110, 130)[1], 255);
    EXPECT_EQ(alpha(110, 130), 255);
    EXPECT_EQ(alpha(100, 120), 255);
    EXPECT_EQ(alpha(119, 143), 255);
    EXPECT_EQ(alpha(99, 130), 0);
    EXPECT_EQ(alpha(120, 130), 0);
    EXPECT_TRUE(s.frame_ink_in(0, 160, 320, 240));
}

// A picture lands in the same place of the frame alone and beside text in
// the other slot, whichever slot holds it. The PGS stream states its
// 1920 x 1080 plane; the DVB stream transcoded from it states no size (the
// display definition inside its decoder says it), and its pictures must
// land in the same place.
TEST(RenderScreen, PictureBesideTextKeepsItsPlace)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    KT_REQUIRE_MEDIA("en.srt");
    const struct {
        AVCodecID codec;
        bool text_primary;
    } cases[] = {
        {AV_CODEC_ID_HDMV_PGS_SUBTITLE, true},
        {AV_CODEC_ID_HDMV_PGS_SUBTITLE, false},
        {AV_CODEC_ID_DVB_SUBTITLE, true},
        {AV_CODEC_ID_DVB_SUBTITLE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(avcodec_get_name(c.codec)) + (c.text_primary ? ", text primary" : ", text secondary"));
        kt::engine e("bitmap.mkv");
        ASSERT_NE(e.e, nullptr);
        int picture = -1;
        for (int i = 0; i < e->nb_streams; i++)
            if (e->streams[i].kind == KOVA_KIND_SUBTITLE && e->streams[i].st->codecpar->codec_id == c.codec) picture = i;
        ASSERT_GE(picture, 0);
        kt::overlay_host host;
        host.install(e);
        const int text = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
        ASSERT_GE(text, 0);

        // Each alone: the picture scaled from its plane onto the 320 x 240
        // video frame, the text over that frame.
        ASSERT_EQ(kova_select(e, -1, -1, picture, -1), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot alone = host.shots[0];
        EXPECT_EQ(alone.x + alone.w, 210);
        EXPECT_EQ(alone.y + alone.h, 218);
        ASSERT_EQ(kova_select(e, -1, -1, text, -1), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot words = host.shots[0];
        ASSERT_LE(words.x + words.w, 320);
        ASSERT_LE(words.y + words.h, 240);

        ASSERT_EQ(kova_select(e, -1, -1, c.text_primary ? text : picture, c.text_primary ? picture : text), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot &both = host.shots[0];
        ASSERT_LE(both.x + both.w, 320);
        ASSERT_LE(both.y + both.h, 240);

        // The picture's ink alone, in frame pixels.
        const kt::box ink = alone.opaque_box(1);
        ASSERT_FALSE(ink.empty());
        const kt::box want{alone.x + ink.x0, alone.y + ink.y0, alone.x + ink.x1, alone.y + ink.y1};
        // Where the text leaves the canvas clear, the picture inks exactly
        // that box (give or take a pixel of rounding at its edges).
        int inside = 0, clear = 0, stray = 0;
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++) {
                if (frame_pixel(words, x, y)[3] != 0) continue;
                const bool in = x >= want.x0 && x < want.x1 && y >= want.y0 && y < want.y1;
                const bool near = x >= want.x0 - 1 && x <= want.x1 && y >= want.y0 - 1 && y <= want.y1;
                if (in) {
                    clear++;
                    inside += frame_pixel(both, x, y)[3] >= 128;
                } else if (!near && frame_pixel(both, x, y)[3] != 0) {
                    stray++;
                }
            }
        EXPECT_EQ(stray, 0) << "picture expected in " << want.text();
        EXPECT_GT(clear, 0);
        EXPECT_GT(inside, clear / 2) << "picture expected in " << want.text();
        // The text is drawn as it is alone.
        EXPECT_TRUE(both.frame_ink_in(0, 218, 320, 240));
    }
}

TEST(RenderScreen, NoSlotSelected)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    EXPECT_EQ(kova_render_subtitle(e, 0), 1);
    e->subs.overlay_visible = 1;
    EXPECT_EQ(kova_render_subtitle(e, 0), 1);
    EXPECT_EQ(host.clears, 1);
    EXPECT_EQ(e->subs.overlay_visible, 0);
    EXPECT_EQ(kova_render_subtitle(nullptr, 0), KOVA_E_ARG);
}

TEST(RenderScreen, OneBadByteCostsOnlyItsLine)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    KT_REQUIRE_MEDIA("en.srt");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_GE(sub, 0);
    // A host override that is not UTF-8 on the first cue.
    kova_stream *s = &e->streams[sub];
    s->cues[0].override = strdup("Caf\xe9 au lait");
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 35000000), 0) << kova_last_error(e);
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_FALSE(host.shots[0].opaque_box().empty());
}

} // namespace

namespace {

TEST(RenderScreen, OverrideReplacesTheDrawnText)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    KT_REQUIRE_MEDIA("en.srt");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int sub = show_file(e, host, kt::media("en.srt"));
    ASSERT_GE(sub, 0) << kova_last_error(e);
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    const kt::box plain = host.shots.back().opaque_box();
    ASSERT_EQ(kova_sub_set_cue_override(e, sub, 0, "A much longer replacement line\nover two lines"), 0);
    // Presented again at once, although the same cue is current.
    ASSERT_EQ(kova_render_subtitle(e, 16000000), 0);
    ASSERT_EQ(host.shots.size(), 2u);
    const kt::box replaced = host.shots.back().opaque_box();
    EXPECT_GT(replaced.x1 - replaced.x0, plain.x1 - plain.x0) << plain.text() << " " << replaced.text();
    EXPECT_GT(replaced.y1 - replaced.y0, (plain.y1 - plain.y0) * 3 / 2) << "two lines";
    // Removing it brings the file's text back.
    ASSERT_EQ(kova_sub_clear_overrides(e, sub), 1);
    ASSERT_EQ(kova_render_subtitle(e, 17000000), 0);
    EXPECT_EQ(host.shots.back().md5(), host.shots[0].md5());
}

TEST(RenderScreen, AnimatedTextIsRedrawnWhileItMoves)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string ass = write_file(dir, "move.ass",
                                       std::string(kAssHeader) +
                                           "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,{\\move(100,600,1100,600)}Moving\n"
                                           "Dialogue: 0,0:00:04.00,0:00:06.00,Default,,0,0,0,,Still\n");
    audio_only e;
    kt::overlay_host host;
    host.install(e);
    const int sub = show_file(e, host, ass);
    ASSERT_GE(sub, 0) << kova_last_error(e);
    int presented = 0;
    for (int64_t t = 10000000; t < 30000000; t += 1000000) presented += kova_render_subtitle(e, t) == 0;
    EXPECT_EQ(presented, 20); // every step shows the text somewhere else
    ASSERT_EQ(host.shots.size(), 20u);
    EXPECT_LT(host.shots.front().frame_box().x0 + 300, host.shots.back().frame_box().x0);
    // A still line is drawn once, however often it is asked for.
    host.reset();
    presented = 0;
    for (int64_t t = 40000000; t < 60000000; t += 1000000) presented += kova_render_subtitle(e, t) == 0;
    EXPECT_EQ(presented, 1);
}

} // namespace

namespace {

struct picture {
    int w, h, stride;
    std::vector<uint8_t> px;
    picture(int width, int height) : w(width), h(height), stride(width * 4 + 16), px(static_cast<size_t>(stride) * height)
    {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = &px[static_cast<size_t>(y) * stride + x * 4];
                p[0] = p[1] = p[2] = 40;
                p[3] = 255;
            }
    }
    // Pixels of [x0,x1) x [y0,y1) that are not the grey background.
    int changed(int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const uint8_t *p = &px[static_cast<size_t>(y) * stride + x * 4];
                n += p[0] != 40 || p[1] != 40 || p[2] != 40 || p[3] != 255;
            }
        return n;
    }
};

TEST(RenderBurn, TextIntoAPicture)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    host.reset();
    picture pic(320, 240);
    EXPECT_EQ(kova_subs_burn(e, 15000000, pic.px.data(), pic.w, pic.h, pic.stride), 1);
    EXPECT_GT(pic.changed(0, 180, 320, 240), 100);
    EXPECT_EQ(pic.changed(0, 0, 320, 120), 0);
    // The padding past each row is not written.
    EXPECT_EQ(pic.px[320 * 4], 0);
    // Nothing current: the picture stays as it was.
    picture empty(320, 240);
    EXPECT_EQ(kova_subs_burn(e, 27000000, empty.px.data(), empty.w, empty.h, empty.stride), 0);
    EXPECT_EQ(empty.changed(0, 0, 320, 240), 0);
    // The screen was not touched.
    EXPECT_TRUE(host.shots.empty());
    EXPECT_EQ(e->subs.overlay_visible, 0);
    EXPECT_EQ(kova_subs_burn(e, 0, nullptr, 320, 240, 1280), KOVA_E_ARG);
    EXPECT_EQ(kova_subs_burn(e, 0, pic.px.data(), 320, 240, 100), KOVA_E_ARG);
}

TEST(RenderBurn, BitmapScaledFromItsPlane)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    // The PGS stream states its 1920 x 1080 plane, the DVB stream made from
    // it states none: the pictures land alike.
    for (const AVCodecID codec : {AV_CODEC_ID_HDMV_PGS_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE}) {
        SCOPED_TRACE(avcodec_get_name(codec));
        kt::engine e("bitmap.mkv");
        int sub = -1;
        for (int i = 0; i < e->nb_streams; i++)
            if (e->streams[i].kind == KOVA_KIND_SUBTITLE && e->streams[i].st->codecpar->codec_id == codec) sub = i;
        ASSERT_GE(sub, 0);
        ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
        picture pic(320, 240);
        ASSERT_EQ(kova_subs_burn(e, 15000000, pic.px.data(), pic.w, pic.h, pic.stride), 1);
        // 600 x 80 at (660, 900) on 1920 x 1080 is (110, 200) to (210, 217) on 320 x 240.
        EXPECT_GT(pic.changed(110, 200, 210, 217), 500);
        EXPECT_EQ(pic.changed(0, 0, 320, 200), 0);
        EXPECT_EQ(pic.changed(0, 218, 320, 240), 0);
        EXPECT_EQ(pic.changed(0, 0, 110, 240), 0);
        EXPECT_EQ(pic.changed(210, 0, 320, 240), 0);
    }
}

} // namespace

namespace {

TEST(RenderScreen, CanvasFollowsTheSelectedVideo)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    EXPECT_LE(host.shots.back().x + host.shots.back().w, 320);
    EXPECT_LE(host.shots.back().y + host.shots.back().h, 240);
    EXPECT_GT(host.shots.back().y, 200);
    // Without a video the canvas is 1280 x 720; the renderer follows, libass
    // is not set up again.
    ASS_Library *lib = e->subs.ass_library;
    ASSERT_EQ(kova_select(e, -2, -1, -1, -1), 0);
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    EXPECT_GT(host.shots.back().x, 320);
    EXPECT_GT(host.shots.back().y, 600);
    EXPECT_LE(host.shots.back().y + host.shots.back().h, 720);
    EXPECT_EQ(e->subs.ass_library, lib);
    EXPECT_EQ(e->subs.ass_width, 1280);
    EXPECT_FALSE(host.shots.back().opaque_box().empty());
}

} // namespace

namespace {

// libass drops a whole script whose bytes do not convert from the code page
// it is given; the engine gives none, so a Latin-1 header keeps its lines.
TEST(RenderScript, Latin1HeaderStillGivesEvents)
{
    script_stream ss(AV_CODEC_ID_ASS);
    const char header[] = "[Script Info]\nTitle: Caf\xe9\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                          "Format: Name, Fontname, Fontsize\nStyle: Default,DejaVu Sans,20\n\n[Events]\n"
                          "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    AVCodecParameters *par = ss.s.st->codecpar;
    par->extradata = static_cast<uint8_t *>(av_mallocz(sizeof header + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(par->extradata, header, sizeof header - 1);
    par->extradata_size = sizeof header - 1;
    ss.add(0, kSecond, "t", "1,0,Default,,0,0,0,,One");
    ss.add(kSecond, 2 * kSecond, "t", "2,0,Default,,0,0,0,,Two \xe9t\xe9");
    std::string script = ss.script();
    ASS_Library *lib = ass_library_init();
    ass_set_message_cb(lib, [](int, const char *, va_list, void *) {}, nullptr);
    ASS_Track *strict = ass_read_memory(lib, script.data(), script.size(), const_cast<char *>("UTF-8"));
    EXPECT_EQ(strict, nullptr) << "libass took the bytes as UTF-8";
    if (strict) ass_free_track(strict);
    ASS_Track *track = ass_read_memory(lib, script.data(), script.size(), nullptr);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->n_events, 2);
    ass_free_track(track);
    ass_library_done(lib);
}

} // namespace

namespace {

TEST(RenderScreen, TwoPicturesInOneOverlay)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    bitmap_source src;
    ASSERT_GE(src.sub, 0);
    int dvb = -1;
    for (int i = 0; i < src->nb_streams; i++)
        if (src->streams[i].kind == KOVA_KIND_SUBTITLE && src->streams[i].st->codecpar->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
            dvb = i;
    ASSERT_GE(dvb, 0);
    kova_stream *d = &src->streams[dvb];
    for (int i = 0; i < d->nb_cues; i++) kova_cue_free(&d->cues[i]);
    d->nb_cues = 0;
    // On planes of the frame's size.
    src.add_image(0, 10 * kSecond, 100, 100, 10, 10, 0xFFFF0000u, -1, 0, 0);      // primary: red
    src.add_image(0, 10 * kSecond, 105, 90, 20, 20, 0xFF0000FFu, dvb, 0, 0);      // secondary: blue, partly under it
    src.add_image(20 * kSecond, 30 * kSecond, 0, 0, 4, 4, 0xFFFF0000u, -1, 0, 0);
    src.add_image(20 * kSecond, 30 * kSecond, 60000, 60000, 4, 4, 0xFF0000FFu, dvb, 0, 0); // off the frame
    kt::overlay_host host;
    host.install(src);
    ASSERT_EQ(kova_select(src, -1, -1, src.sub, dvb), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(src, 1 * kSecond), 0);
    ASSERT_EQ(host.shots.size(), 1u);
    const kt::overlay_shot &s = host.shots[0];
    // The box around both: (100, 90) to (125, 110).
    EXPECT_EQ(s.x, 100);
    EXPECT_EQ(s.y, 90);
    EXPECT_EQ(s.w, 25);
    EXPECT_EQ(s.h, 20);
    EXPECT_EQ(s.pixel(7, 15)[0], 255); // (107, 105): the primary on top
    EXPECT_EQ(s.pixel(7, 15)[2], 0);
    EXPECT_EQ(s.pixel(20, 2)[2], 255); // (120, 92): the secondary alone
    EXPECT_EQ(s.pixel(0, 0)[3], 0);    // (100, 90): neither
    // A picture off the frame shows nothing: the primary alone.
    ASSERT_EQ(kova_render_subtitle(src, 25 * kSecond), 0);
    EXPECT_EQ(host.shots.back().x, 0);
    EXPECT_EQ(host.shots.back().w, 4);
}

} // namespace
