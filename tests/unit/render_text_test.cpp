// Text cues as a viewer sees them: the default look against FFmpeg's
// subtitles filter at several picture sizes, and the host's style settings.
#include <cstdarg>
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

// An engine on source (audio only by default: 1280 x 720 overlays) showing
// the subtitle file in slot 0.
struct shown : kt::engine {
    kt::overlay_host host;
    int sub = -1;
    explicit shown(const std::string &file, const char *source = "aac44.m4a") : kt::engine(source)
    {
        if (!e) return;
        host.install(e);
        sub = kova_add_external_subtitle(e, file.c_str());
        if (sub >= 0 && kova_select(e, -1, -1, sub, -1) == 0) host.reset();
    }
};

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
    shown e(kt::media("en.srt"), "av.mkv");
    ASSERT_GE(e.sub, 0);
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(e.host.shots.size(), 1u);
    const kt::overlay_shot &s = e.host.shots[0];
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

namespace {

// The pixel of an overlay at frame position (x, y); transparent outside it.
std::vector<uint8_t> at(const kt::overlay_shot &s, int x, int y)
{
    if (x < s.x || y < s.y || x >= s.x + s.w || y >= s.y + s.h) return {0, 0, 0, 0};
    const uint8_t *p = s.pixel(x - s.x, y - s.y);
    return {p[0], p[1], p[2], p[3]};
}

// bitmap.mkv (320 x 240 video, a PGS stream on a 1920 x 1080 plane) with one
// opaque green picture over the lower quarter of the plane, where the text
// of en.srt is drawn, and en.srt added.
struct text_over_picture : kt::engine {
    int picture = -1, text = -1;
    text_over_picture() : kt::engine("bitmap.mkv")
    {
        if (!e) return;
        e->subs.scanned = 1;
        for (int i = 0; i < e->nb_streams; i++)
            if (e->streams[i].kind == KOVA_KIND_SUBTITLE &&
                e->streams[i].st->codecpar->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE)
                picture = i;
        if (picture < 0) return;
        kova_stream *s = &e->streams[picture];
        for (int i = 0; i < s->nb_cues; i++) kova_cue_free(&s->cues[i]);
        s->nb_cues = 0;
        kova_cue c{};
        c.kind = KOVA_CUE_IMAGE;
        c.start_ticks = 0;
        c.end_ticks = 10 * kSecond;
        c.x = 0, c.y = 810, c.w = 1920, c.h = 270;
        c.plane_w = 1920, c.plane_h = 1080; // the PGS stream's plane
        c.pixels = static_cast<uint8_t *>(calloc(static_cast<size_t>(c.w) * c.h, 1));
        c.palette = static_cast<uint32_t *>(malloc(4));
        c.palette[0] = 0xFF00FF00u;
        c.nb_colors = 1;
        kova_cue_append(s, &c);
        text = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    }
};

// Where a text slot and a picture slot overlap, the primary slot is on top,
// on screen and burnt in.
TEST(RenderText, PrimarySlotIsOnTopWhereTextAndPictureOverlap)
{
    KT_REQUIRE_MEDIA("bitmap.mkv");
    KT_REQUIRE_MEDIA("en.srt");
    for (const bool text_primary : {true, false}) {
        SCOPED_TRACE(text_primary ? "text primary" : "picture primary");
        text_over_picture e;
        ASSERT_GE(e.picture, 0);
        ASSERT_GE(e.text, 0);
        kt::overlay_host host;
        host.install(e);
        // The text's fill alone: its white pixels.
        ASSERT_EQ(kova_select(e, -1, -1, e.text, -1), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot words = host.shots[0];
        std::vector<std::pair<int, int>> fill;
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++) {
                const std::vector<uint8_t> p = at(words, x, y);
                if (p[3] == 255 && p[0] >= 160) fill.emplace_back(x, y);
            }
        ASSERT_GT(fill.size(), 50u);
        ASSERT_GE(fill.front().second, 180) << "the text is expected over the picture";

        ASSERT_EQ(kova_select(e, -1, -1, text_primary ? e.text : e.picture, text_primary ? e.picture : e.text), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot &both = host.shots[0];
        std::vector<uint8_t> burnt(320 * 240 * 4, 0);
        ASSERT_EQ(kova_subs_burn(e, 15000000, burnt.data(), 320, 240, 320 * 4), 2);
        int white = 0, green = 0, burnt_white = 0, burnt_green = 0;
        for (const auto &[x, y] : fill) {
            const std::vector<uint8_t> p = at(both, x, y);
            const std::vector<uint8_t> alone = at(words, x, y);
            white += p == alone;
            green += p == std::vector<uint8_t>{0, 255, 0, 255};
            const uint8_t *q = &burnt[(static_cast<size_t>(y) * 320 + x) * 4];
            burnt_white += std::vector<uint8_t>(q, q + 3) == std::vector<uint8_t>(alone.begin(), alone.begin() + 3);
            burnt_green += q[0] == 0 && q[1] == 255 && q[2] == 0;
        }
        const int n = static_cast<int>(fill.size());
        EXPECT_EQ(text_primary ? white : green, n) << "on screen";
        EXPECT_EQ(text_primary ? burnt_white : burnt_green, n) << "burnt in";
    }
}

} // namespace

namespace {

std::string write_file(const kt::temp_dir &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

constexpr char kAssHeader[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,40,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,"
    "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Ten code points of a private-use plane: no font has them.
std::string missing_run()
{
    std::string run;
    for (uint32_t cp = 0xF0000; cp < 0xF000A; cp++) {
        run += static_cast<char>(0xF0 | (cp >> 18));
        run += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        run += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        run += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return run;
}


// Still text is drawn once while the same cues are current; a cue starting
// under it draws again, once.
TEST(RenderText, StillCuesAreRenderedOncePerSetOfCues)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    shown e(write_file(dir, "still.srt",
                       "1\n00:00:01,000 --> 00:00:05,000\nStill " + missing_run() +
                           "\n\n2\n00:00:03,000 --> 00:00:04,000\n{\\an8}Over it\n\n"));
    ASSERT_GE(e.sub, 0);
    for (int64_t t = 10000000; t < 30000000; t += 200000) EXPECT_EQ(kova_render_subtitle(e, t), t == 10000000 ? 0 : 1);
    EXPECT_EQ(e->subs.ass_renders, 1);
    EXPECT_EQ(e.host.shots.size(), 1u);
    for (int64_t t = 30000000; t < 40000000; t += 200000) kova_render_subtitle(e, t);
    EXPECT_EQ(e->subs.ass_renders, 2);
    EXPECT_EQ(e.host.shots.size(), 2u);
    // The code points no font has were searched for in the first rendering
    // only: the second had them replaced.
    EXPECT_EQ(e->subs.glyph_gaps.count, 10);
    EXPECT_EQ(e->subs.glyph_gaps.misses, 10);
}

// Moving text is drawn again as it moves, but libass searches a font for
// the characters no font has only once.
TEST(RenderText, MovingTextSearchesForMissingGlyphsOnce)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    shown e(write_file(dir, "move.ass",
                       std::string(kAssHeader) + "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,{\\move(100,600,1100,600)}Moving " +
                           missing_run() + "\n"));
    ASSERT_GE(e.sub, 0);
    int presented = 0;
    for (int64_t t = 10000000; t < 30000000; t += 1000000) presented += kova_render_subtitle(e, t) == 0;
    EXPECT_EQ(presented, 20);
    EXPECT_EQ(e->subs.ass_renders, 20);
    EXPECT_EQ(e->subs.glyph_gaps.misses, 10);
    ASSERT_NE(e->subs.ass_track[0], nullptr);
    ASSERT_EQ(e->subs.ass_track[0]->n_events, 1);
    const std::string text = e->subs.ass_track[0]->events[0].Text;
    EXPECT_EQ(text.find(missing_run().substr(0, 4)), std::string::npos) << text;
    EXPECT_NE(text.find("\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << "replacement characters expected";
}

TEST(RenderText, WhatAnimates)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    const struct {
        const char *text;
        bool animates;
    } cases[] = {
        {"{\\move(0,0,100,100)}a", true}, {"{\\fad(200,200)}a", true}, {"{\\fade(255,0,255,0,100,200,300)}a", true},
        {"{\\t(\\fs40)}a", true},         {"{\\k20}a{\\k30}b", true}, {"{\\kf20}a", true},
        {"{\\K20}a", true},               {"{\\pos(10,10)}a", false}, {"{\\fs30\\b1\\an8}still", false},
    };
    kt::temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        shown e(write_file(dir, "a.ass", std::string(kAssHeader) + "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,," +
                                             c.text + "\n"));
        ASSERT_GE(e.sub, 0);
        for (int64_t t = 10000000; t < 20000000; t += 1000000) kova_render_subtitle(e, t);
        EXPECT_EQ(e->subs.ass_renders, c.animates ? 10 : 1);
    }
}

} // namespace

namespace {

struct limited_track {
    ASS_Library *lib = ass_library_init();
    ASS_Track *track = nullptr;
    explicit limited_track(const std::string &events, int w = 1280, int h = 720)
    {
        ass_set_message_cb(lib, [](int, const char *, va_list, void *) {}, nullptr);
        const std::string text = std::string(kAssHeader) + events;
        track = ass_read_memory(lib, const_cast<char *>(text.data()), text.size(), nullptr);
        if (track) kova_ass_limit_track(track, w, h);
    }
    ~limited_track()
    {
        if (track) ass_free_track(track);
        ass_library_done(lib);
    }
    std::string text(int i = 0) const { return track && i < track->n_events ? track->events[i].Text : ""; }
};

// Drawings are held to the frame either way from their origin, in their own
// units (\p2 halves them) and under their scales; rectangle clips stay.
TEST(RenderText, DrawingsAreBounded)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"{\\p1}m 0 0 l 20000 0 20000 20000 0 20000", "{\\p1}m 0 0 l 1280 0 1280 1280 0 1280"},
        {"{\\p2}m 0 0 l 20000 -20000{\\p0}20000", "{\\p2}m 0 0 l 2560 -2560{\\p0}20000"},
        {"{\\fscx500\\p1}m 0 0 l 300 200 b 1e9 0 5 5 9 9", "{\\fscx500\\p1}m 0 0 l 256 200 b 256 0 5 5 9 9"},
        {"{\\p1}m 0 0 l 640 360 0 720", "{\\p1}m 0 0 l 640 360 0 720"},
        {"{\\clip(m 0 0 l 99999 0 99999 99999)}x", "{\\clip(m 0 0 l 1280 0 1280 1280)}x"},
        {"{\\iclip(2,m 0 0 l 99999 0)}x", "{\\iclip(2,m 0 0 l 1280 0)}x"},
        {"{\\clip(0,0,99999,99999)}x", "{\\clip(0,0,99999,99999)}x"},
        {"20000 plain {\\p0}text 99999", "20000 plain {\\p0}text 99999"},
    };
    for (const auto &c : cases) {
        limited_track t(std::string("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,") + c.in + "\n");
        ASSERT_NE(t.track, nullptr);
        EXPECT_EQ(t.text(), c.out) << c.in;
    }
}

// One event is cut after 2000 characters (override tags not counted) or
// 64 KiB; shorter ones stay whole.
TEST(RenderText, LongEventsAreCut)
{
    const std::string words(5000, 'w');
    std::string tagged;
    for (int i = 0; i < 1500; i++) tagged += "{\\b1}ab";
    const std::string tags(70000, 'x');
    limited_track t("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + words +
                    "\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + tagged +
                    "\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{" + tags + "}after" +
                    "\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}" + std::string(1999, 'y') + "\n");
    ASSERT_NE(t.track, nullptr);
    ASSERT_EQ(t.track->n_events, 4);
    EXPECT_EQ(t.text(0), std::string(2000, 'w'));
    std::string tagged_cut;
    for (int i = 0; i < 1000; i++) tagged_cut += "{\\b1}ab";
    EXPECT_EQ(t.text(1), tagged_cut);
    EXPECT_LE(t.text(2).size(), 65537u);
    EXPECT_EQ(t.text(2).back(), '}');
    EXPECT_EQ(t.text(3), "{\\i1}" + std::string(1999, 'y'));
}

} // namespace

namespace {

// The engine burning a subtitle file into a 1280 x 720 picture of grey 100 at
// 1.5 s with a style configuration, RGB kept.
struct styled {
    std::vector<uint8_t> rgba;
    bool ok = false;
    styled(const std::string &subtitle, const std::string &style)
    {
        kt::engine e("aac44.m4a", ("{\"sub_style\":" + style + "}").c_str());
        if (!e.e) return;
        const int sub = kova_add_external_subtitle(e, subtitle.c_str());
        if (sub < 0 || kova_select(e, -1, -1, sub, -1) != 0) return;
        rgba.assign(1280 * 720 * 4, 100);
        for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
        ok = kova_subs_burn(e, 15000000, rgba.data(), 1280, 720, 1280 * 4) == 1;
    }
    const uint8_t *px(int x, int y) const { return &rgba[(static_cast<size_t>(y) * 1280 + x) * 4]; }
    // Box of the pixels for which the test holds.
    template <typename F> kt::box where(F test) const
    {
        kt::box b{1280, 720, 0, 0};
        for (int y = 0; y < 720; y++)
            for (int x = 0; x < 1280; x++)
                if (test(px(x, y))) {
                    b.x0 = std::min(b.x0, x);
                    b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x + 1);
                    b.y1 = std::max(b.y1, y + 1);
                }
        return b;
    }
    template <typename F> int count(F test) const
    {
        int n = 0;
        for (int y = 0; y < 720; y++)
            for (int x = 0; x < 1280; x++) n += test(px(x, y));
        return n;
    }
};

bool whiteish(const uint8_t *p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }
bool dark(const uint8_t *p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; }

TEST(RenderText, StyleSettingsChangeTheLook)
{
    KT_REQUIRE_MEDIA("en.srt");
    KT_REQUIRE_MEDIA("aac44.m4a");
    const std::string srt = kt::media("en.srt");
    const styled plain(srt, "{}");
    ASSERT_TRUE(plain.ok);
    const kt::box text = plain.where(whiteish);
    ASSERT_FALSE(text.empty());
    const int height = text.y1 - text.y0;
    // The default margin, 10/288 of the height, below the line (the comma
    // reaches a little into it).
    EXPECT_NEAR(text.y1, 720 - 25, 6) << text.text();
    const int outline = plain.count(dark);
    EXPECT_GT(outline, 100);

    const styled big(srt, R"({"scale_percent":200})");
    const kt::box b = big.where(whiteish);
    EXPECT_NEAR(b.y1 - b.y0, 2 * height, height / 5) << b.text();
    EXPECT_NEAR(b.x1 - b.x0, 2 * (text.x1 - text.x0), (text.x1 - text.x0) / 5) << b.text();

    const styled red(srt, R"({"color":"#FF2000"})");
    EXPECT_TRUE(red.where(whiteish).empty());
    const kt::box r = red.where([](const uint8_t *p) { return p[0] == 255 && p[1] == 0x20 && p[2] == 0; });
    EXPECT_NEAR(r.y1, text.y1, 1) << r.text();

    const styled half(srt, R"({"color":"#FFFFFF80"})");
    const int solid = plain.count([](const uint8_t *p) { return p[0] == 255; });
    EXPECT_GT(solid, 100);
    EXPECT_EQ(half.count([](const uint8_t *p) { return p[0] == 255; }), 0) << "half-transparent text shows the grey";
    EXPECT_GT(half.count([](const uint8_t *p) { return p[0] > 170 && p[0] < 185; }), solid / 2);

    const styled top(srt, R"({"position":"top"})");
    const kt::box t = top.where(whiteish);
    EXPECT_NEAR(t.y0, 25, 8) << t.text();
    const styled middle(srt, R"({"position":"middle"})");
    const kt::box m = middle.where(whiteish);
    EXPECT_NEAR((m.y0 + m.y1) / 2.0, 360, 10) << m.text();
    const styled raised(srt, R"({"margin_permille":250})");
    EXPECT_NEAR(raised.where(whiteish).y1, 720 - 180, 6);

    const styled thick(srt, R"({"outline_percent":400,"outline_color":"#000000"})");
    EXPECT_GT(thick.count(dark), outline * 2);
    const styled none(srt, R"({"outline_percent":0})");
    EXPECT_EQ(none.count(dark), 0);
    const styled blue_outline(srt, R"({"outline_color":"#0000FF"})");
    EXPECT_EQ(blue_outline.count(dark), 0);
    EXPECT_GT(blue_outline.count([](const uint8_t *p) { return p[2] == 255 && p[0] < 40; }), outline / 2);

    // A box behind the line: a solid rectangle around the text.
    const styled boxed(srt, R"({"box":true,"box_color":"#0000FF"})");
    const kt::box blue = boxed.where([](const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 255; });
    ASSERT_FALSE(blue.empty());
    EXPECT_LE(blue.x0, text.x0);
    EXPECT_GE(blue.x1, text.x1);
    EXPECT_LE(blue.y0, text.y0);
    EXPECT_GE(blue.y1, text.y1);
    EXPECT_GT(boxed.count([](const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 255; }),
              (blue.x1 - blue.x0) * (blue.y1 - blue.y0) / 2);

    // Another family draws other glyphs of about the same size.
    const styled serif(srt, R"({"font":"DejaVu Serif"})");
    const kt::box s = serif.where(whiteish);
    EXPECT_NE(serif.rgba, plain.rgba);
    EXPECT_NEAR(s.y1 - s.y0, height, height / 4) << s.text();
}

// ASS scripts keep their own styles unless the host forces its settings.
TEST(RenderText, ForcedStyleReachesAssScripts)
{
    KT_REQUIRE_MEDIA("de.ass");
    KT_REQUIRE_MEDIA("aac44.m4a");
    const std::string ass = kt::media("de.ass");
    const styled own(ass, R"({"color":"#FF0000","scale_percent":200})");
    ASSERT_TRUE(own.ok);
    const kt::box white = own.where(whiteish);
    EXPECT_FALSE(white.empty()) << "the script's white text";
    const styled forced(ass, R"({"color":"#FF0000","scale_percent":200,"position":"top","force":true})");
    ASSERT_TRUE(forced.ok);
    EXPECT_TRUE(forced.where(whiteish).empty());
    const kt::box red = forced.where([](const uint8_t *p) { return p[0] == 255 && p[1] == 0 && p[2] == 0; });
    ASSERT_FALSE(red.empty());
    EXPECT_LT(red.y1, 360) << red.text();
    EXPECT_NEAR(red.y1 - red.y0, 2 * (white.y1 - white.y0), (white.y1 - white.y0) / 4) << red.text() << " " << white.text();
}

// A style changed while a cue is on screen shows at the next rendering.
TEST(RenderText, StyleChangeRedrawsTheCurrentCue)
{
    KT_REQUIRE_MEDIA("en.srt");
    KT_REQUIRE_MEDIA("aac44.m4a");
    shown e(kt::media("en.srt"));
    ASSERT_GE(e.sub, 0);
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(kova_set_config(e, R"({"sub_style":{"scale_percent":300}})"), 0);
    ASSERT_EQ(kova_render_subtitle(e, 16000000), 0);
    ASSERT_EQ(e.host.shots.size(), 2u);
    const kt::box a = e.host.shots[0].opaque_box(), b = e.host.shots[1].opaque_box();
    EXPECT_GT(b.y1 - b.y0, 2 * (a.y1 - a.y0)) << a.text() << " " << b.text();
    EXPECT_NE(std::string(kova_get_config(e)).find("\"scale_percent\":300"), std::string::npos);
}

TEST(RenderText, StyleMembersAndTheirRanges)
{
    const struct {
        const char *json;
        const char *doc; // the document's sub_style member
    } cases[] = {
        {R"({"sub_style":{}})", R"({"scale_percent":100,"font":"","color":"#FFFFFFFF","outline_color":"#000000FF","outline_percent":100,"box":false,"box_color":"#000000FF","margin_permille":-1,"position":"bottom","force":false})"},
        {R"({"sub_style":{"scale_percent":5,"outline_percent":5000,"margin_permille":900}})", R"({"scale_percent":10,"font":"","color":"#FFFFFFFF","outline_color":"#000000FF","outline_percent":1000,"box":false,"box_color":"#000000FF","margin_permille":450,"position":"bottom","force":false})"},
        {R"({"sub_style":{"color":"#12aBcD","outline_color":"#01020304","box_color":"#0a0b0c","box":1,"force":true,"position":"top","font":"A \"B\""}})", R"({"scale_percent":100,"font":"A \"B\"","color":"#12ABCDFF","outline_color":"#01020304","outline_percent":100,"box":true,"box_color":"#0A0B0CFF","margin_permille":-1,"position":"top","force":true})"},
        // Colours that are not "#RRGGBB" or "#RRGGBBAA", unknown positions,
        // a member that is no object: left as they were.
        {R"({"sub_style":{"color":"red","outline_color":"#12345","box_color":"#GG0000","position":"left","margin_permille":-7}})", R"({"scale_percent":100,"font":"","color":"#FFFFFFFF","outline_color":"#000000FF","outline_percent":100,"box":false,"box_color":"#000000FF","margin_permille":-1,"position":"bottom","force":false})"},
        {R"({"sub_style":"big"})", R"({"scale_percent":100,"font":"","color":"#FFFFFFFF","outline_color":"#000000FF","outline_percent":100,"box":false,"box_color":"#000000FF","margin_permille":-1,"position":"bottom","force":false})"},
    };
    for (const auto &c : cases) {
        kova_cfg cfg;
        kova_cfg_defaults(&cfg);
        ASSERT_EQ(kova_cfg_parse(&cfg, c.json), 0) << c.json;
        kova_buf b{};
        kova_cfg_json(&cfg, &b);
        const std::string doc = kova_buf_text(&b, "");
        kova_buf_free(&b);
        const size_t at = doc.find("\"sub_style\":");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(doc.substr(at + 12, strlen(c.doc)), c.doc) << c.json;
    }
}

} // namespace

namespace {

// The overlay of a line of text is the box of its pixels, also on a huge
// frame: a full-frame canvas would be 132 MB per change at 8K.
TEST(RenderText, OverlayIsTheBoxOfTheVisiblePixels)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("en.srt");
    shown e(kt::media("en.srt"), "av.mkv");
    ASSERT_GE(e.sub, 0);
    ASSERT_NE(e.video(), nullptr);
    e.video()->st->codecpar->width = 7680;
    e.video()->st->codecpar->height = 4320;
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_EQ(e.host.shots.size(), 1u);
    const kt::overlay_shot &s = e.host.shots[0];
    EXPECT_LT(static_cast<int64_t>(s.w) * s.h, 7680LL * 4320 / 50) << s.w << "x" << s.h;
    const kt::box ink = s.opaque_box(1);
    EXPECT_EQ(ink.x0, 0);
    EXPECT_EQ(ink.y0, 0);
    EXPECT_EQ(ink.x1, s.w);
    EXPECT_EQ(ink.y1, s.h);
    // Where it sits on the frame: centred at the foot, 240 lines text high
    // (16/288 of 4320).
    EXPECT_NEAR(s.x + s.w / 2.0, 3840, 40);
    EXPECT_GT(s.y, 4320 - 400);
    EXPECT_LE(s.y + s.h, 4320);
    EXPECT_GT(s.h, 200);
    // The same pixels as burning it into a picture of that size.
    std::vector<uint8_t> burnt(static_cast<size_t>(7680) * 4320 * 4, 0);
    for (size_t i = 3; i < burnt.size(); i += 4) burnt[i] = 255; // opaque black
    ASSERT_EQ(kova_subs_burn(e, 15000000, burnt.data(), 7680, 4320, 7680 * 4), 1);
    int differ = 0;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const uint8_t *p = s.pixel(x, y);
            const uint8_t *q = &burnt[(static_cast<size_t>(s.y + y) * 7680 + s.x + x) * 4];
            // Over black, the burnt pixel is the overlay's colour times its alpha.
            for (int c = 0; c < 3; c++) differ += std::abs(p[c] * p[3] / 255 - q[c]) > 2;
        }
    EXPECT_EQ(differ, 0);
}

} // namespace
