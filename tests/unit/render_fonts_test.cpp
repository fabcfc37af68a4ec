// Fonts for libass: the font directory with its budgets, bad font files,
// the system fonts, attachments, and reference renderings.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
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

const char *kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"; // 24 copies fit in 16 MiB

std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
}

void write_bytes(const std::string &path, size_t n, char fill)
{
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 16, fill);
    for (size_t done = 0; done < n; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), n - done)));
}

// An engine whose libass is set up with the given font directory.
struct fonts_engine : kt::engine {
    explicit fonts_engine(const std::string &dir)
        : kt::engine("aac44.m4a", ("{\"fonts_dir\":" + json_quote(dir) + "}").c_str())
    {
    }
};

TEST(RenderFonts, DirectoryBudgets)
{
    if (access(kDejaVuMono, R_OK) != 0) KT_SKIP_OR_FAIL("DejaVu Sans Mono missing");
    kt::temp_dir dir;
    // 30 fonts in the top directory and in nested ones; only 24 are taken.
    mkdir(dir.file("a").c_str(), 0755);
    mkdir(dir.file("a/b").c_str(), 0755);
    for (int i = 0; i < 30; i++) {
        const std::string sub = i < 10 ? "" : i < 20 ? "a/" : "a/b/";
        copy_file(kDejaVuMono, dir.file(sub + "font" + std::to_string(i) + (i % 2 ? ".TTF" : ".ttf")));
    }
    fonts_engine e(dir.path());
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_ass_init(e, 640, 360), 0);
    int32_t files = 24;
    uint64_t bytes = 16777216;
    // The walk on its own: it takes 24 of the 30 and stops.
    e->subs.default_font[0] = '\0';
    EXPECT_EQ(ass_load_font_dir(e, dir.path().c_str(), 0, &files, &bytes), 24);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(std::string(e->subs.default_font).rfind(dir.path(), 0), 0u) << e->subs.default_font;
    // The byte budget ends a walk too: DejaVu Sans is too big for 24 copies.
    kt::temp_dir big;
    for (int i = 0; i < 30; i++) copy_file(kDejaVu, big.file("f" + std::to_string(i) + ".ttf"));
    struct stat sb;
    ASSERT_EQ(stat(kDejaVu, &sb), 0);
    files = 24;
    bytes = 16777216;
    const int fit = static_cast<int>(16777216 / sb.st_size);
    EXPECT_EQ(ass_load_font_dir(e, big.path().c_str(), 0, &files, &bytes), fit < 24 ? fit : 24);
}

TEST(RenderFonts, BadFilesAreSkipped)
{
    if (access(kDejaVu, R_OK) != 0) KT_SKIP_OR_FAIL("DejaVu Sans missing");
    kt::temp_dir dir;
    write_bytes(dir.file("huge.ttf"), 20u << 20, 'x');         // over the per-file limit
    write_bytes(dir.file("empty.otf"), 0, 'x');                // nothing to read
    write_bytes(dir.file("text.ttf"), 1000, 'y');              // not a font: libass skips it later
    write_bytes(dir.file("locked.ttc"), 1000, 'z');
    chmod(dir.file("locked.ttc").c_str(), 0);                  // unreadable (unless root)
    write_bytes(dir.file(".hidden.ttf"), 1000, 'h');           // hidden: not even looked at
    write_bytes(dir.file("notes.txt"), 100, 'n');              // not a font extension
    mkdir(dir.file("deep").c_str(), 0755);
    symlink("..", dir.file("deep/loop").c_str());              // a linked directory: not followed
    symlink(".", dir.file("self").c_str());
    symlink(dir.path().c_str(), dir.file("deep/top.ttf").c_str()); // a directory named like a font
    symlink(dir.file("missing.ttf").c_str(), dir.file("dangling.ttf").c_str());
    copy_file(kDejaVu, dir.file("deep/real.ttf"));
    symlink(dir.file("deep/real.ttf").c_str(), dir.file("linked.ttf").c_str()); // a linked file is read
    ASSERT_EQ(mkfifo(dir.file("fifo.ttf").c_str(), 0644), 0);   // would block a plain open for ever

    fonts_engine e(dir.path());
    ASSERT_EQ(kova_ass_init(e, 1280, 720), 0);
    int32_t files = 24;
    uint64_t bytes = 16777216;
    e->subs.default_font[0] = '\0';
    const int added = ass_load_font_dir(e, dir.path().c_str(), 0, &files, &bytes);
    // text.ttf is read (it is a file of the right name and size), the real
    // font and the link to it; locked.ttc only when running as root.
    EXPECT_EQ(added, geteuid() == 0 ? 4 : 3);
    EXPECT_EQ(files, 24 - added);
    EXPECT_EQ(ass_load_font_file_capped(e, dir.file("huge.ttf").c_str(), "huge.ttf", &bytes), -1);
    EXPECT_EQ(ass_load_font_file_capped(e, dir.file("empty.otf").c_str(), "empty.otf", &bytes), -1);
    uint64_t small = 100;
    EXPECT_EQ(ass_load_font_file_capped(e, kDejaVu, "DejaVuSans.ttf", &small), -1); // over the budget left
    EXPECT_EQ(small, 100u);
    chmod(dir.file("locked.ttc").c_str(), 0644);

    // Rendering still works with the junk loaded.
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_GE(sub, 0);
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 15000000), 0);
    ASSERT_FALSE(host.shots.empty());
    EXPECT_FALSE(host.shots.back().opaque_box().empty());
}

// Fonts three directory levels below the font directory are found, a
// fourth level is not searched.
TEST(RenderFonts, WalkGoesThreeLevelsDeep)
{
    kt::temp_dir dir;
    std::string sub;
    for (const char *level : {"a", "b", "c", "d"}) {
        sub += std::string(level) + "/";
        ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
        write_bytes(dir.file(sub + "font.ttf"), 100 + sub.size(), 'f');
    }
    fonts_engine e(dir.path());
    ASSERT_EQ(kova_ass_init(e, 640, 360), 0);
    int32_t files = 24;
    uint64_t bytes = 16777216;
    EXPECT_EQ(ass_load_font_dir(e, dir.path().c_str(), 0, &files, &bytes), 3);
    EXPECT_EQ(bytes, 16777216u - (102 + 104 + 106));
    // A walk started at depth 2 goes one level further.
    files = 24;
    bytes = 16777216;
    EXPECT_EQ(ass_load_font_dir(e, dir.file("a").c_str(), 2, &files, &bytes), 2);
    EXPECT_EQ(bytes, 16777216u - (102 + 104));
}

// Links to directories are not followed: links to ".", to "/" (as in
// /proc) and to other places would multiply or widen the walk.
TEST(RenderFonts, LinkedDirectoriesAreNotFollowed)
{
    kt::temp_dir dir, elsewhere;
    write_bytes(elsewhere.file("far.ttf"), 500, 'f');
    symlink(elsewhere.path().c_str(), dir.file("away").c_str());
    symlink("/", dir.file("root").c_str());
    for (int i = 0; i < 30; i++) symlink(".", dir.file("self" + std::to_string(i)).c_str());
    write_bytes(dir.file("near.ttf"), 300, 'n');
    fonts_engine e(dir.path());
    ASSERT_EQ(kova_ass_init(e, 640, 360), 0);
    int32_t files = 24;
    uint64_t bytes = 16777216;
    EXPECT_EQ(ass_load_font_dir(e, dir.path().c_str(), 0, &files, &bytes), 1);
    EXPECT_EQ(bytes, 16777216u - 300);
    // The directory given is taken even when it is a link itself.
    files = 24;
    bytes = 16777216;
    EXPECT_EQ(ass_load_font_dir(e, dir.file("away").c_str(), 0, &files, &bytes), 1);
    EXPECT_EQ(bytes, 16777216u - 500);
    // A font directory with nothing but processes in it finds nothing.
    files = 24;
    bytes = 16777216;
    EXPECT_EQ(ass_load_font_dir(e, "/proc", 0, &files, &bytes), 0);
}

TEST(RenderFonts, SystemFontsWithoutAProvider)
{
    if (access("/usr/share/fonts", R_OK) != 0) KT_SKIP_OR_FAIL("no system font directory");
    kt::engine e("aac44.m4a");
    ASSERT_EQ(kova_ass_init(e, 1280, 720), 0);
    // With fontconfig, nothing of the system is loaded into memory.
    EXPECT_STREQ(e->subs.default_font, "");
    int32_t files = 2;
    uint64_t bytes = 16777216;
    EXPECT_GE(kova_ass_load_system_fonts(e, &files, &bytes), 1);
    EXPECT_EQ(std::string(e->subs.default_font).rfind("/usr/share/fonts/", 0), 0u) << e->subs.default_font;
}

TEST(RenderFonts, FrameSizeChangeReconfiguresOnly)
{
    kt::engine e("aac44.m4a");
    ASSERT_EQ(kova_ass_init(e, 1280, 720), 0);
    ASS_Library *lib = e->subs.ass_library;
    ASSERT_NE(lib, nullptr);
    ASSERT_NE(e->subs.ass_renderer[0], nullptr);
    EXPECT_EQ(e->subs.ass_renderer[1], nullptr); // made on first use by the secondary slot
    ASSERT_NE(kova_ass_slot_renderer(e, 1), nullptr);
    EXPECT_EQ(kova_ass_init(e, 640, 480), 0);
    EXPECT_EQ(e->subs.ass_library, lib);
    EXPECT_EQ(e->subs.ass_width, 640);
    EXPECT_EQ(e->subs.ass_height, 480);
    kova_ass_close(e);
    EXPECT_EQ(e->subs.ass_library, nullptr);
    EXPECT_EQ(e->subs.ass_renderer[0], nullptr);
    EXPECT_EQ(e->subs.ass_renderer[1], nullptr);
    EXPECT_EQ(e->subs.ass_ready, 0);
    EXPECT_EQ(e->subs.track_stream[0], -1);
    kova_ass_close(e); // twice is harmless
    kova_ass_close(nullptr);
}

} // namespace

namespace {

// The script of fontattach.mkv's subtitle track, with the style's font given.
std::string attach_script(const char *font)
{
    return std::string("[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
                       "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                       "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                       "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,") +
           font +
           ",32,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
           "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Fonts differ\n";
}

// The overlay of the external script at 1.5 s over the given source.
kt::overlay_shot render_external(const char *source, const std::string &script_path)
{
    kt::engine e(source);
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, script_path.c_str());
    EXPECT_GE(sub, 0) << kova_last_error(e);
    kova_select(e, -1, -1, sub, -1);
    host.reset();
    EXPECT_EQ(kova_render_subtitle(e, 15000000), 0);
    return host.shots.empty() ? kt::overlay_shot{} : host.shots.back();
}

} // namespace

TEST(RenderFonts, AttachmentWinsOverAnInstalledFontOfTheSameFamily)
{
    KT_REQUIRE_MEDIA("fontattach.mkv");
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    const std::string sans = dir.file("sans.ass"), serif = dir.file("serif.ass");
    std::ofstream(sans) << attach_script("DejaVu Sans");
    std::ofstream(serif) << attach_script("DejaVu Serif");
    // fontattach.mkv carries DejaVu Serif under the name "DejaVu Sans".
    const kt::overlay_shot attached = render_external("fontattach.mkv", sans);
    const kt::overlay_shot installed = render_external("av.mkv", sans);
    const kt::overlay_shot serif_installed = render_external("av.mkv", serif);
    // Within the 320 x 240 frame of the video.
    ASSERT_LE(attached.x + attached.w, 320);
    ASSERT_LE(installed.y + installed.h, 240);
    ASSERT_FALSE(attached.opaque_box().empty());
    EXPECT_NE(attached.md5(), installed.md5()) << "the installed DejaVu Sans was used";
    EXPECT_EQ(attached.md5(), serif_installed.md5()) << "the attachment's serif glyphs were not drawn";
}

// Reference renderings with the DejaVu fonts of the setup (Debian 12's
// libass, FreeType and fontconfig). A change here means the pixels a host
// receives changed.
TEST(RenderFonts, ReferenceOverlays)
{
    KT_REQUIRE_MEDIA("en.srt");
    const struct {
        const char *source;
        int64_t clock;
        int x, y, w, h; // the box of the text's visible pixels on the frame
        const char *md5;
    } cases[] = {
        {"aac44.m4a", 15000000, 539, 658, 203, 36, "f1f3cc8c4d9e8204b9619fdb979cf735"},
        {"aac44.m4a", 35000000, 537, 658, 204, 32, "54ce595d07ca0f91492089782b817baf"},
        {"av.mkv", 15000000, 126, 219, 68, 13, "8b1413ebf0e95e40ccdedc294b0c17ba"},
    };
    for (const auto &c : cases) {
        kt::engine e(c.source);
        kt::overlay_host host;
        host.install(e);
        const int sub = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
        ASSERT_GE(sub, 0);
        kova_select(e, -1, -1, sub, -1);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, c.clock), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        EXPECT_EQ(host.shots[0].x, c.x);
        EXPECT_EQ(host.shots[0].y, c.y);
        EXPECT_EQ(host.shots[0].w, c.w);
        EXPECT_EQ(host.shots[0].h, c.h);
        EXPECT_EQ(host.shots[0].md5(), c.md5) << c.source << " at " << c.clock;
    }
}

TEST(RenderFonts, FontDirectoryFontsComeBeforeInstalledOnes)
{
    KT_REQUIRE_MEDIA("fontattach.mkv");
    kt::temp_dir fonts, scripts;
    std::vector<char> font;
    {
        // The serif font named "DejaVu Sans", taken out of the fixture.
        kt::engine src("fontattach.mkv");
        const int64_t size = kova_attachment_data(src, 0, nullptr, 0);
        ASSERT_GT(size, 1000);
        font.resize(static_cast<size_t>(size));
        ASSERT_EQ(kova_attachment_data(src, 0, font.data(), font.size()), size);
    }
    std::ofstream(fonts.file("serif_as_sans.ttf"), std::ios::binary).write(font.data(), static_cast<std::streamsize>(font.size()));
    const std::string sans = scripts.file("sans.ass"), serif = scripts.file("serif.ass");
    std::ofstream(sans) << attach_script("DejaVu Sans");
    std::ofstream(serif) << attach_script("DejaVu Serif");

    kt::engine e("av.mkv", ("{\"fonts_dir\":" + json_quote(fonts.path()) + "}").c_str());
    kt::overlay_host host;
    host.install(e);
    const int sub = kova_add_external_subtitle(e, sans.c_str());
    ASSERT_GE(sub, 0);
    ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
    host.reset();
    ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
    EXPECT_EQ(std::string(e->subs.default_font), fonts.file("serif_as_sans.ttf"));
    EXPECT_EQ(host.shots.back().md5(), render_external("av.mkv", serif).md5());
    EXPECT_NE(host.shots.back().md5(), render_external("av.mkv", sans).md5());
}

namespace {

// An attachment is held to the limit of a font file on disk (16 MiB): the
// same font padded past it is not given to libass.
TEST(RenderFonts, AttachmentsOverTheFileLimitAreSkipped)
{
    KT_REQUIRE_MEDIA("fontattach.mkv");
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    std::vector<char> font;
    {
        kt::engine src("fontattach.mkv");
        const int64_t size = kova_attachment_data(src, 0, nullptr, 0);
        ASSERT_GT(size, 1000);
        font.resize(static_cast<size_t>(size));
        ASSERT_EQ(kova_attachment_data(src, 0, font.data(), font.size()), size);
    }
    const std::string sans = dir.file("sans.ass"), serif = dir.file("serif.ass");
    std::ofstream(sans) << attach_script("DejaVu Sans");
    std::ofstream(serif) << attach_script("DejaVu Serif");
    const std::string installed_sans = render_external("av.mkv", sans).md5();
    const std::string serif_look = render_external("av.mkv", serif).md5();
    ASSERT_NE(installed_sans, serif_look);
    const struct {
        size_t size;
        bool used;
    } cases[] = {{1u << 20, true}, {16u << 20, true}, {(16u << 20) + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The serif font named "DejaVu Sans", padded: FreeType reads its
        // tables by offset and ignores what follows them.
        std::vector<char> padded = font;
        padded.resize(c.size, '\0');
        const std::string ttf = dir.file("padded.ttf"), mkv = dir.file("padded.mkv");
        std::ofstream(ttf, std::ios::binary).write(padded.data(), static_cast<std::streamsize>(padded.size()));
        unlink(mkv.c_str());
        ASSERT_EQ(kt::run_command("ffmpeg -v error -i " + kt::shell_quote(kt::media("h264.mp4")) +
                                  " -map 0:v -c copy -attach " + kt::shell_quote(ttf) +
                                  " -metadata:s:t:0 mimetype=font/ttf " + kt::shell_quote(mkv) + " 2>&1")
                      .status,
                  0);
        kova_engine *e = kova_open_path(mkv.c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(kova_attachment_data(e, 0, nullptr, 0), static_cast<int64_t>(c.size));
        kt::overlay_host host;
        host.install(e);
        const int sub = kova_add_external_subtitle(e, sans.c_str());
        ASSERT_GE(sub, 0);
        ASSERT_EQ(kova_select(e, -1, -1, sub, -1), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0);
        ASSERT_EQ(host.shots.size(), 1u);
        EXPECT_EQ(host.shots[0].md5(), c.used ? serif_look : installed_sans);
        kova_close(e);
    }
}

} // namespace
