// Forced-only display and the subtitle-by-subtitle step: forced flags read
// from PGS composition objects, slots that show forced cues only (on screen
// and burnt in), and the cue before and after a time.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "subtitles/render.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"

namespace {

constexpr int64_t S = 10000000;

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets the forced flag (0x40) of the objects of the n-th composition that
// shows objects. A segment: "PG", pts, dts, type, size, payload; a
// composition's objects start 11 bytes into it, 8 bytes each, the flags
// in their fourth byte.
int mark_forced(std::vector<uint8_t> &sup, int n)
{
    int shown = 0, marked = 0;
    for (size_t at = 0; at + 13 <= sup.size();) {
        const uint8_t type = sup[at + 10];
        const size_t size = static_cast<size_t>(sup[at + 11]) << 8 | sup[at + 12];
        const size_t body = at + 13;
        if (type == 0x16 && size >= 11 && sup[body + 10] > 0 && shown++ == n) {
            for (unsigned k = 0; k < sup[body + 10] && body + 11 + 8 * k + 8 <= body + size; k++) {
                sup[body + 11 + 8 * k + 3] |= 0x40;
                marked++;
            }
        }
        at = body + size;
    }
    return marked;
}

bool parse_strict(rapidjson::Document &doc, const char *text)
{
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
    return !doc.HasParseError();
}

// The second of pgs.sup's two pictures (1.0-2.5 s, 3.0-4.0 s) marked
// forced: the cues say so, and a slot showing forced cues only shows the
// second picture and nothing at the first, on screen and burnt in.
TEST(SubForced, PgsForcedFlagsAndForcedOnlySlots)
{
    KT_REQUIRE_MEDIA("pgs.sup");
    std::vector<uint8_t> sup = read_bytes(kt::media("pgs.sup"));
    ASSERT_EQ(mark_forced(sup, 1), 1);
    kt::temp_dir dir;
    const std::string path = dir.file("forced.sup");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(sup.data()),
                                                 static_cast<std::streamsize>(sup.size()));
    std::unique_ptr<kova_engine, decltype(&kova_close)> owner(kova_open_path(path.c_str(), nullptr), kova_close);
    kova_engine *e = owner.get();
    ASSERT_NE(e, nullptr);
    ASSERT_GT(kova_sub_count(e), 0);
    const kova_stream *s = &e->streams[0];
    int forced = 0, pictures = 0;
    for (int i = 0; i < s->nb_cues; i++) {
        if (s->cues[i].kind != KOVA_CUE_IMAGE) continue;
        pictures++;
        if (s->cues[i].forced) {
            forced++;
            EXPECT_EQ(s->cues[i].start_ticks, 2 * S) << i;  // 3.0 s in a file that starts at 1.0 s
        }
    }
    EXPECT_EQ(pictures, 2);
    EXPECT_EQ(forced, 1);

    kt::overlay_host host;
    host.install(e);
    ASSERT_EQ(kova_select(e, -1, -1, 0, -1), 0);
    EXPECT_EQ(kova_subtitle_forced_only(e, 0), 0);
    ASSERT_EQ(kova_set_subtitle_forced_only(e, 0, 1), 0);
    EXPECT_EQ(kova_subtitle_forced_only(e, 0), 1);
    EXPECT_EQ(kova_subtitle_forced_only(e, 1), 0);
    EXPECT_EQ(kova_set_subtitle_forced_only(e, 2, 1), KOVA_E_ARG);
    EXPECT_EQ(kova_set_subtitle_forced_only(nullptr, 0, 1), KOVA_E_ARG);
    struct row {
        int64_t clock;
        bool forced_only, shown;
    };
    const row rows[] = {
        {S / 2, true, false}, {S / 2, false, true}, {25 * S / 10, true, true}, {25 * S / 10, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.clock) + (r.forced_only ? " forced only" : " all"));
        ASSERT_EQ(kova_set_subtitle_forced_only(e, -1, r.forced_only ? 1 : 0), 0);
        kova_render_subtitle(e, r.clock);
        EXPECT_EQ(e->subs.view[0].rgba != nullptr, r.shown);
        std::vector<uint8_t> picture(320 * 240 * 4, 0);
        EXPECT_EQ(kova_subs_burn(e, r.clock, picture.data(), 320, 240, 320 * 4), r.shown ? 1 : 0);
    }
}

// A text stream has no forced flags of its own: its cues are forced when
// the stream's disposition is.
TEST(SubForced, TextStreamsFollowTheirDisposition)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    kt::overlay_host host;
    host.install(e);
    ASSERT_EQ(kova_sub_count(e), 2);
    ASSERT_EQ(kova_select(e, -1, -1, 2, -1), 0);
    ASSERT_EQ(kova_set_subtitle_forced_only(e, 0, 1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 15 * S / 10), 1);
    EXPECT_EQ(e->subs.view[0].rgba, nullptr);
    e.stream(2)->st->disposition |= AV_DISPOSITION_FORCED;
    ASSERT_EQ(kova_set_subtitle_forced_only(e, 0, 1), 0);
    EXPECT_EQ(kova_render_subtitle(e, 15 * S / 10), 0);
    EXPECT_NE(e->subs.view[0].rgba, nullptr);
}

// An engine whose stream 2 holds the test's cues (the scan counts as made).
struct step_rig {
    kt::engine e{"av.mkv"};
    step_rig()
    {
        e->subs.scanned = 1;
        const struct {
            int64_t start, end;
            const char *text;
        } cues[] = {
            {1 * S, 2 * S, "A"}, {3 * S, 5 * S, "B"}, {4 * S, 6 * S, "C"}, {6 * S, 7 * S, nullptr}, {8 * S, 9 * S, "D"},
        };
        for (const auto &c : cues) {
            kova_cue cue{};
            cue.start_ticks = c.start;
            cue.end_ticks = c.end;
            cue.text = c.text ? strdup(c.text) : nullptr;  // the fourth is empty: it shows nothing
            kova_cue_append(e.stream(2), &cue);
        }
    }
    // The text of the cue a step finds, "" for none (2).
    std::string step(int64_t at, int32_t direction)
    {
        char out[512];
        const int r = kova_sub_step(e, 2, at, direction, out, sizeof out);
        if (r == 2) return "";
        EXPECT_EQ(r, 0);
        rapidjson::Document doc;
        if (r != 0 || !parse_strict(doc, out)) return "?";
        return doc["text"].GetString() + std::string("@") + std::to_string(doc["start_ticks"].GetInt64() / S);
    }
};

TEST(SubStep, TheCueBeforeAndAfterATime)
{
    KT_REQUIRE_MEDIA("av.mkv");
    step_rig r;
    ASSERT_EQ(r.e.stream(2)->nb_cues, 5);
    const struct {
        int64_t at;
        int32_t direction;
        const char *want;
    } rows[] = {
        {0, 1, "A@1"},          {1 * S, 1, "B@3"},      {35 * S / 10, 1, "C@4"}, {4 * S, 1, "D@8"},
        {8 * S, 1, ""},         {0, -1, ""},            {15 * S / 10, -1, ""},   {25 * S / 10, -1, "A@1"},
        {45 * S / 10, -1, "A@1"}, {7 * S, -1, "C@4"},   {85 * S / 10, -1, "C@4"}, {20 * S, -1, "D@8"},
    };
    for (const auto &w : rows) EXPECT_EQ(r.step(w.at, w.direction), w.want) << w.at << " " << w.direction;
}

// With a delay the times are the shifted ones: +1 s puts A at 2-3 s.
TEST(SubStep, DelayedTimesAndArguments)
{
    KT_REQUIRE_MEDIA("av.mkv");
    step_rig r;
    ASSERT_EQ(kova_set_subtitle_delay(r.e, S), 0);
    EXPECT_EQ(r.step(15 * S / 10, 1), "A@2");
    EXPECT_EQ(r.step(2 * S, 1), "B@4");
    EXPECT_EQ(r.step(35 * S / 10, -1), "A@2");
    EXPECT_EQ(r.step(25 * S / 10, -1), "");
    char out[512], small[8];
    EXPECT_EQ(kova_sub_step(r.e, 2, 0, 0, out, sizeof out), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_step(r.e, 2, 0, 1, small, sizeof small), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_step(r.e, 0, 0, 1, out, sizeof out), KOVA_E_RANGE);
    EXPECT_EQ(kova_sub_step(nullptr, 2, 0, 1, out, sizeof out), KOVA_E_ARG);
    // A negative stream is the primary selection.
    ASSERT_EQ(kova_select(r.e, -1, -1, 2, -1), 0);
    EXPECT_EQ(kova_sub_step(r.e, -1, 0, 1, out, sizeof out), 0);
}

} // namespace
