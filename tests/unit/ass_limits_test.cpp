// Subtitle scripts that ask libass for more than a frame can show: a tiny
// PlayRes under a large frame, huge fonts, scales, borders and blur, in
// styles and in override tags. Unbounded, each of them takes libass
// gigabytes and minutes for a few words. The engine holds them to the frame
// before the track is rendered, and the overlay still appears.
#include <ass/ass.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kova.h"
#include "subtitles/render.h"
#include "support/media.h"

namespace {

std::string script(const char *playres, const char *style_size, const char *text)
{
    return std::string("[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: ") + playres +
           "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
           "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,DejaVu Sans," +
           style_size +
           ",&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,1,2,10,10,10,1\n\n[Events]\n"
           "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,," +
           text + "\n";
}

// The input fuzzing found: a damaged ASS file whose PlayResY reads as 2
// under a 240-line frame (915 MB and 18 s for one rendering).
const char kFoundByFuzzing[] =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 320\n"
    "PlayResY: 2\377\000p\02640\n"
    ",&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,1,2,10,1t, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.50,DefaDialogue: 1,0:00:03.00,0:00:04.00,Default,Bob,10,20,30,fgue: 0,"
    "0:00:01.00,0:00:02.50,DefaDialogue: 1,0:00:03.00,0:00:04.00,Default,Bob,10,20,30,fx,{\\i1}Zwex,{\\i1}"
    "Zweiter{\\i0} Sa\n"
    "[V4+ Styles]\n"
    "Format: Name, Fon,10,1\n"
    "\n"
    "[Evenst]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.50,DeHallo, Welt\n"
    "Dialogue: 1,0\357:00:03.00,0:00:04.00,Default,Bob,10,20,3\001\000fx,ding\n"
    "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H00000\231x\000\000&H00000000,&H00000000,0,0,0,0,100,100,0,"
    "0,1,1,1,2,10,10,10,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effec't, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hallo, Welt\n"
    "Dialogue: 1,0:00:00:03.00,0:00:04.00,De,0,100,1,Default,Bob,10,20,3\001\000fx,{\\i1}Zweiter{\\i0} Sat"
    "z\n";

struct track_holder {
    ASS_Library *lib = ass_library_init();
    ASS_Track *track = nullptr;
    explicit track_holder(const std::string &text)
    {
        track = ass_read_memory(lib, const_cast<char *>(text.data()), text.size(), nullptr);
    }
    ~track_holder()
    {
        if (track) ass_free_track(track);
        ass_library_done(lib);
    }
};

TEST(AssLimits, SizesAreHeldToTheFrame)
{
    track_holder h(script("2", "50000", R"({\fs20000\fscx100000\fscy-9e9\bord5000\shad700\blur1e6\be999\fsp99999}big)"
                                        R"({\t(0,500,\fs30000)}x{\fs18}ok \fs20000 outside)"));
    ASSERT_NE(h.track, nullptr);
    kova_ass_limit_track(h.track, 320, 240);
    EXPECT_EQ(h.track->PlayResX, 320);
    EXPECT_EQ(h.track->PlayResY, 15); // 240 / 16
    ASSERT_GE(h.track->n_styles, 1);
    const ASS_Style &st = h.track->styles[h.track->n_styles - 1];
    EXPECT_EQ(st.FontSize, 15);
    ASSERT_EQ(h.track->n_events, 1);
    EXPECT_STREQ(h.track->events[0].Text,
                 R"({\fs15.00\fscx1000.00\fscy-1000.00\bord3.75\shad3.75\blur100.00\be100.00\fsp320.00}big)"
                 R"({\t(0,500,\fs15.00)}x{\fs15.00}ok \fs20000 outside)");
}

TEST(AssLimits, OrdinaryScriptsAreLeftAlone)
{
    const std::string text = script("240", "20", R"({\fs24\fscx120\bord2\blur1.5\an8}Hallo, Welt)");
    track_holder h(text);
    ASSERT_NE(h.track, nullptr);
    kova_ass_limit_track(h.track, 1920, 1080);
    EXPECT_EQ(h.track->PlayResY, 240);
    EXPECT_EQ(h.track->styles[h.track->n_styles - 1].FontSize, 20);
    EXPECT_STREQ(h.track->events[0].Text, R"({\fs24\fscx120\bord2\blur1.5\an8}Hallo, Welt)");
}

// Through the engine: each hostile script as an external subtitle on a
// 320 x 240 video is rendered, and shows.
TEST(AssLimits, HostileScriptsRenderAsOverlays)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const std::string scripts[] = {
        script("2", "20", "Hallo, Welt"),
        script("240", "20", R"({\fs20000}Hallo, Welt)"),
        script("240", "90000", "Hallo, Welt"),
        script("240", "20", R"({\fscx100000\fscy100000}Hallo)"),
        script("240", "20", R"({\bord9000\shad9000\blur9000}Hallo)"),
        // Its one readable Dialogue line has no time left: nothing shows.
        std::string(kFoundByFuzzing, sizeof kFoundByFuzzing - 1),
    };
    kt::temp_dir dir;
    int n = 0;
    for (const std::string &s : scripts) {
        SCOPED_TRACE(n);
        const std::string path = dir.file("hostile" + std::to_string(n++) + ".ass");
        std::ofstream(path, std::ios::binary) << s;
        kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        const int sub = kova_add_external_subtitle(e, path.c_str());
        ASSERT_GE(sub, 0) << kova_last_error(e);
        ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
        ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
        const bool shows = n < static_cast<int>(std::size(scripts));
        EXPECT_EQ(kova_render_subtitle(e, 15000000), shows ? 0 : 1);
        int32_t w = 0, h = 0, x = 0, y = 0;
        uint32_t hash = 0;
        EXPECT_EQ(kova_fake_last_overlay(e, &w, &h, &x, &y, &hash), 0);
        // Cut to the text's visible pixels, on the 320 x 240 frame.
        EXPECT_EQ(w > 0 && h > 0, shows);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + w, 320);
        EXPECT_LE(y + h, 240);
        kova_close(e);
    }
}

} // namespace
