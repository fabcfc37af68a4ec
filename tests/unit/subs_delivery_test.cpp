// Subtitle delivery and queries: the delay and its clamp, global cue
// numbers, cue documents, windows with their cleaning and edges, the
// per-stream iterator and its restart after seeks, overrides, and hostile
// cue texts in every document.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "pipeline/pipeline.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/overlay_host.h"
#include "support/recording_host.h"

namespace {

constexpr int64_t S = 10000000;

// An engine on av.mkv (stream 2 is subrip) whose cues are the test's: the
// scan counts as made, so nothing is read from the file.
struct cue_rig {
    kt::engine e{"av.mkv"};
    cue_rig() { e->subs.scanned = 1; }
    kova_stream *sub() const { return e.stream(2); }
    // A text cue with the given decoder line (ass) and payload.
    int add(int64_t start, int64_t end, const char *ass, const char *text = "payload")
    {
        kova_cue c{};
        c.start_ticks = start;
        c.end_ticks = end;
        c.ass = ass ? strdup(ass) : nullptr;
        c.text = text ? strdup(text) : nullptr;
        return kova_cue_append(sub(), &c) ? sub()->nb_cues - 1 : -1;
    }
    int add_image(int64_t start, int64_t end)
    {
        kova_cue c{};
        c.kind = KOVA_CUE_IMAGE;
        c.start_ticks = start;
        c.end_ticks = end;
        c.w = 2;
        c.h = 1;
        c.pixels = static_cast<uint8_t *>(calloc(2, 1));
        return kova_cue_append(sub(), &c) ? sub()->nb_cues - 1 : -1;
    }
    std::string window(int64_t from, int64_t to, int *count = nullptr)
    {
        std::vector<char> out(65536);
        const int r = kova_sub_peek_window(e, 2, from, to, out.data(), static_cast<int32_t>(out.size()));
        if (count) *count = r;
        return out.data();
    }
};

bool parse_strict(rapidjson::Document &doc, const char *text)
{
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
    return !doc.HasParseError();
}

TEST(SubDelay, ClampedToTenMinutes)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    struct row {
        int64_t set, got;
    };
    static constexpr row rows[] = {
        {20 * 60 * S, 6000000000LL}, {-20 * 60 * S, -6000000000LL}, {6000000000LL, 6000000000LL},
        {2 * S, 2 * S},              {INT64_MIN, -6000000000LL},    {0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(kova_set_subtitle_delay(e, r.set), 0);
        EXPECT_EQ(kova_subtitle_delay(e), r.got) << r.set;
    }
}

TEST(SubDelay, NullHandles)
{
    char out[64] = "x";
    EXPECT_EQ(kova_set_subtitle_delay(nullptr, 1), KOVA_E_ARG);
    EXPECT_EQ(kova_subtitle_delay(nullptr), 0);
    EXPECT_EQ(kova_sub_count(nullptr), 0);
    EXPECT_EQ(kova_sub_index_at(nullptr, 0), -1);
    EXPECT_STREQ(kova_sub_json(nullptr, 0), "{}");
    EXPECT_STREQ(kova_sub_text(nullptr, 0), "");
    EXPECT_EQ(kova_sub_peek_window(nullptr, 0, 0, 1, out, sizeof out), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_peek_window(nullptr, 0, 1, 0, out, sizeof out), KOVA_E_ARG);
    EXPECT_EQ(kova_next_subtitle(nullptr, 0, out, sizeof out), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_set_cue_override(nullptr, 0, 0, "a"), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_clear_overrides(nullptr, -1), KOVA_E_ARG);
    EXPECT_EQ(kova_render_subtitle(nullptr, 0), KOVA_E_ARG);
    EXPECT_EQ(kova_pump_subs(nullptr), KOVA_E_ARG);
}

// A delay of +2 s: the cue stored at 10-12 s is current for 12 <= clock < 14
// and every document reports 12 and 14 s.
TEST(SubDelay, ShiftsCurrencyAndEveryDocument)
{
    KT_REQUIRE_MEDIA("av.mkv");
    cue_rig r;
    ASSERT_EQ(r.add(10 * S, 12 * S, "0,0,Default,,0,0,0,,Hi"), 0);
    ASSERT_EQ(kova_set_subtitle_delay(r.e, 2 * S), 0);
    // What the renderer shows at each clock, on screen and burnt in; times
    // the other way round (8 to 10 s) would be a delay taken with the wrong
    // sign.
    kt::overlay_host host;
    host.install(r.e);
    ASSERT_EQ(kova_select(r.e, -1, -1, 2, -1), 0);
    for (const int64_t clock : {8 * S, 10 * S, 12 * S - 1, 12 * S, 14 * S - 1, 14 * S}) {
        const bool current = clock >= 12 * S && clock < 14 * S;
        host.reset();
        r.e->subs.last_cue[0] = -1;
        kova_render_subtitle(r.e, clock);
        EXPECT_EQ(r.e->subs.view[0].rgba != nullptr, current) << clock;
        if (current) {
            ASSERT_EQ(host.shots.size(), 1u) << clock;
            EXPECT_EQ(host.shots[0].start, 12 * S);
            EXPECT_EQ(host.shots[0].duration, 2 * S);
        }
        std::vector<uint8_t> picture(320 * 240 * 4, 0);
        EXPECT_EQ(kova_subs_burn(r.e, clock, picture.data(), 320, 240, 320 * 4), current ? 1 : 0) << clock;
    }
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(doc, kova_sub_json(r.e, 0)));
    EXPECT_EQ(doc["start_ticks"].GetInt64(), 120000000);
    EXPECT_EQ(doc["end_ticks"].GetInt64(), 140000000);
    ASSERT_TRUE(parse_strict(doc, r.window(0, 20 * S).c_str()));
    EXPECT_EQ(doc[0]["start_ms"].GetInt64(), 12000);
    EXPECT_EQ(doc[0]["end_ms"].GetInt64(), 14000);
    EXPECT_EQ(doc[0]["start_ticks"].GetInt64(), 120000000);
    char out[512];
    ASSERT_EQ(kova_next_subtitle(r.e, 2, out, sizeof out), 0);
    ASSERT_TRUE(parse_strict(doc, out));
    EXPECT_EQ(doc["end_ticks"].GetInt64(), 140000000);
}

// A change of delay presents again: both slots forget their cue and the
// overlay on screen is cleared through subtitle_clear.
TEST(SubDelay, ChangeClearsTheOverlay)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    cue_rig r;
    ASSERT_EQ(host.install(r.e), 0);
    r.e->subs.overlay_visible = 1;
    r.e->subs.last_cue[0] = 3;
    r.e->subs.last_cue[1] = 4;
    ASSERT_EQ(kova_set_subtitle_delay(r.e, S), 0);
    EXPECT_EQ(host.count(kt::slot::subtitle_clear), 1);
    EXPECT_EQ(r.e->subs.overlay_visible, 0);
    EXPECT_EQ(r.e->subs.last_cue[0], -1);
    EXPECT_EQ(r.e->subs.last_cue[1], -1);
}

// --- global numbers and documents -----------------------------------------------------------

TEST(SubQueries, GlobalNumbersSkipEmptyStreams)
{
    KT_REQUIRE_MEDIA("full.mkv");
    kt::engine e("full.mkv");
    e->subs.scanned = 1;  // streams 3..5 stay as the test fills them
    for (int stream : {4, 4, 5}) {
        kova_cue c{};
        c.start_ticks = 0;
        c.end_ticks = S;
        c.text = strdup(stream == 5 ? "five" : "four");
        ASSERT_EQ(kova_cue_append(e.stream(stream), &c), 1);
    }
    EXPECT_EQ(kova_sub_count(e), 3);
    struct row {
        int32_t n, stream;
        const char *text;
    };
    static constexpr row rows[] = {{-1, -1, ""}, {0, 4, "four"}, {1, 4, "four"}, {2, 5, "five"}, {3, -1, ""}};
    for (const row &r : rows) {
        EXPECT_EQ(kova_sub_index_at(e, r.n), r.stream) << r.n;
        EXPECT_STREQ(kova_sub_text(e, r.n), r.text) << r.n;
        if (r.stream < 0) {
            EXPECT_STREQ(kova_sub_json(e, r.n), "{}") << r.n;
        }
    }
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(doc, kova_sub_json(e, 2)));
    EXPECT_EQ(doc["stream"].GetInt(), 5);
}

// The cue document in its fixed member order; the text of a cue whose
// payload starts with a NUL (MP4 text samples) is the decoder's.
TEST(SubQueries, CueDocumentAndText)
{
    KT_REQUIRE_MEDIA("movtext.mp4");
    kt::engine e("movtext.mp4");
    ASSERT_EQ(kova_sub_count(e), 2);
    EXPECT_STREQ(kova_sub_json(e, 0), "{\"stream\":2,\"start_ticks\":10000000,\"end_ticks\":25000000,\"kind\":\"text\","
                                      "\"w\":0,\"h\":0,\"x\":0,\"y\":0,\"plane_w\":0,\"plane_h\":0,\"rects\":0,\"text\":\"\","
                                      "\"ass\":\"0,0,Default,,0,0,0,,"
                                      "Hello, world\"}");
    EXPECT_STREQ(kova_sub_text(e, 0), "0,0,Default,,0,0,0,,Hello, world");

    KT_REQUIRE_MEDIA("bitmap.mkv");
    kt::engine b("bitmap.mkv");
    ASSERT_GT(kova_sub_count(b), 0);
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(doc, kova_sub_json(b, 0)));
    EXPECT_STREQ(doc["kind"].GetString(), "image");
    EXPECT_EQ(doc["w"].GetInt(), 600);
    EXPECT_EQ(doc["h"].GetInt(), 80);
    EXPECT_EQ(doc["x"].GetInt(), 660);
    EXPECT_EQ(doc["y"].GetInt(), 900);
    EXPECT_EQ(doc["plane_w"].GetInt(), 1920);
    EXPECT_EQ(doc["plane_h"].GetInt(), 1080);
    EXPECT_EQ(doc["rects"].GetInt(), 1);
    EXPECT_STREQ(kova_sub_text(b, 0), "");

    // Two pictures in one display set: the box around both, and their count.
    KT_REQUIRE_MEDIA("bitmap_hd.mkv");
    kt::engine two("bitmap_hd.mkv");
    ASSERT_GT(kova_sub_count(two), 0);
    ASSERT_TRUE(parse_strict(doc, kova_sub_json(two, 0)));
    EXPECT_EQ(doc["x"].GetInt(), 660);
    EXPECT_EQ(doc["y"].GetInt(), 100);
    EXPECT_EQ(doc["w"].GetInt(), 600);
    EXPECT_EQ(doc["h"].GetInt(), 880);
    EXPECT_EQ(doc["rects"].GetInt(), 2);
}

// Cue texts are hostile input: quotes, backslashes, control bytes and the
// picture cues' documents all come out as valid JSON (UTF-8
// checked) in every document.
TEST(SubQueries, HostileTextsStayValidJson)
{
    for (const char *file : {"subs_hostile.mkv", "bitmap.mkv"}) {
        KT_REQUIRE_MEDIA(file);
        kt::engine e(file);
        const int32_t n = kova_sub_count(e);
        ASSERT_GT(n, 0) << file;
        rapidjson::Document doc;
        for (int32_t i = 0; i < n; i++) ASSERT_TRUE(parse_strict(doc, kova_sub_json(e, i))) << file << " " << i;
        std::vector<char> out(1 << 20);
        for (int s = 0; s < e->nb_streams; s++) {
            if (e->streams[s].kind != KOVA_KIND_SUBTITLE) continue;
            ASSERT_GE(kova_sub_peek_window(e, s, 0, 3600 * S, out.data(), static_cast<int32_t>(out.size())), 0);
            ASSERT_TRUE(parse_strict(doc, out.data())) << file << " window " << s;
            while (kova_next_subtitle(e, s, out.data(), static_cast<int32_t>(out.size())) == 0)
                ASSERT_TRUE(parse_strict(doc, out.data())) << file << " next " << s;
        }
    }
    kt::engine e("subs_hostile.mkv");
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(doc, kova_sub_json(e, 0)));
    EXPECT_STREQ(doc["text"].GetString(), "quote \" back\\\\slash \x01" "ctl\ttab");
}

// --- windows ---------------------------------------------------------------------------------

TEST(SubWindow, EdgesOrderAndKinds)
{
    KT_REQUIRE_MEDIA("av.mkv");
    cue_rig r;
    r.add(5 * S, 6 * S, "0,0,Default,,0,0,0,,late");
    r.add(1 * S, 2 * S, "0,0,Default,,0,0,0,,first");
    r.add_image(1 * S, 9 * S);
    r.add(1 * S, 3 * S, "0,0,Default,,0,0,0,,second");
    r.add(4 * S, 5 * S, nullptr, nullptr);  // an empty cue
    struct row {
        int64_t from, to;
        const char *ordinals;
    };
    static constexpr row rows[] = {
        {0, 10 * S, "1,3,4,0"},   // by start, equal starts in stored order; no image cue
        {2 * S, 2 * S, "3"},      // from equal to an end excludes that cue
        {0, 1 * S, "1,3"},        // to equal to a start includes it
        {6 * S, 7 * S, ""},
        {4 * S, 4 * S, "4"},
    };
    for (const row &w : rows) {
        int count = -1;
        rapidjson::Document doc;
        ASSERT_TRUE(parse_strict(doc, r.window(w.from, w.to, &count).c_str()));
        std::string got;
        for (const auto &v : doc.GetArray()) got += (got.empty() ? "" : ",") + std::to_string(v["ordinal"].GetInt());
        EXPECT_EQ(got, w.ordinals) << w.from << ".." << w.to;
        EXPECT_EQ(count, static_cast<int>(doc.Size()));
    }
}

// The dialogue text is cleaned for "text": override tags from { to the first
// } after it go, \N and \n become line feeds, \h a blank, carriage returns
// are dropped; an unmatched { stays. "ass" keeps the Text field unchanged.
TEST(SubWindow, CleanedText)
{
    KT_REQUIRE_MEDIA("av.mkv");
    struct row {
        const char *ass, *text, *field;
    };
    static constexpr row rows[] = {
        {"0,0,Default,,0,0,0,,{\\i1}Hi\\Nthere", "Hi\nthere", "{\\i1}Hi\\Nthere"},
        {"0,0,Default,,0,0,0,,a{b}c}d", "ac}d", "a{b}c}d"},
        {"0,0,Default,,0,0,0,,open {brace", "open {brace", "open {brace"},
        {"0,0,Default,,0,0,0,,a\\hb\\nc\r\\x", "a b\nc\\x", "a\\hb\\nc\r\\x"},
        {"0,0,Default,,0,0,0,,with, commas, inside", "with, commas, inside", "with, commas, inside"},
        {"few,commas", "few,commas", "few,commas"},
    };
    for (const row &w : rows) {
        cue_rig r;
        r.add(0, S, w.ass);
        rapidjson::Document doc;
        ASSERT_TRUE(parse_strict(doc, r.window(0, S).c_str()));
        ASSERT_EQ(doc.Size(), 1u);
        EXPECT_STREQ(doc[0]["text"].GetString(), w.text) << w.ass;
        EXPECT_STREQ(doc[0]["ass"].GetString(), w.field) << w.ass;
        EXPECT_FALSE(doc[0].HasMember("override"));
    }
}

TEST(SubWindow, BadArgumentsAndSmallBuffers)
{
    KT_REQUIRE_MEDIA("av.mkv");
    cue_rig r;
    char out[256];
    // No cues at all: "[]" (and no allocation of nothing).
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, 0, S, out, sizeof out), 0);
    EXPECT_STREQ(out, "[]");
    r.add(0, S, "0,0,Default,,0,0,0,,Hi");
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, S, 0, out, sizeof out), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, 0, S, nullptr, 10), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, 0, S, out, 0), KOVA_E_ARG);
    EXPECT_EQ(kova_sub_peek_window(r.e, 0, 0, S, out, sizeof out), KOVA_E_RANGE);   // video
    EXPECT_EQ(kova_sub_peek_window(r.e, 64, 0, S, out, sizeof out), KOVA_E_RANGE);
    EXPECT_EQ(kova_sub_peek_window(r.e, -1, 0, S, out, sizeof out), KOVA_E_RANGE);  // nothing selected
    ASSERT_EQ(kova_select(r.e, -1, -1, 2, -1), 0);
    const int n = kova_sub_peek_window(r.e, -1, 0, S, out, sizeof out);
    EXPECT_EQ(n, 1);
    const size_t len = strlen(out);
    // Exactly one byte short of the NUL: refused, out emptied.
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, 0, S, out, static_cast<int32_t>(len)), KOVA_E_ARG);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kova_sub_peek_window(r.e, 2, 0, S, out, static_cast<int32_t>(len + 1)), 1);
}

// --- the iterator ----------------------------------------------------------------------------

// After a seek the iterator starts at the first cue that ends after the
// landing: a cue ending exactly at the landing is over (ends are
// exclusive), one ending a tick later is not; with a delay the shifted end
// counts.
TEST(SubIterator, RestartSkipsTheCueEndingAtTheLanding)
{
    KT_REQUIRE_MEDIA("av.mkv");
    struct row {
        int64_t landed, delay, first_start;  // first_start as reported (delayed)
    };
    const row rows[] = {
        {2 * S, 0, 2 * S},        {2 * S - 1, 0, 1 * S},    {0, 0, 1 * S},
        {3 * S, 1 * S, 3 * S},    {3 * S - 1, 1 * S, 2 * S}, {15 * S / 10, -1 * S, 1 * S},
    };
    for (const row &w : rows) {
        SCOPED_TRACE("landed " + std::to_string(w.landed) + " delay " + std::to_string(w.delay));
        cue_rig r;
        for (int k = 1; k <= 3; k++) ASSERT_GE(r.add(k * S, (k + 1) * S, "0,0,Default,,0,0,0,,x"), 0);
        ASSERT_EQ(kova_set_subtitle_delay(r.e, w.delay), 0);
        r.e->last_seek_landed_ticks = w.landed;
        kova_more_on_seek(r.e);
        char out[512];
        ASSERT_EQ(kova_next_subtitle(r.e, 2, out, sizeof out), 0);
        rapidjson::Document doc;
        ASSERT_TRUE(parse_strict(doc, out));
        EXPECT_EQ(doc["start_ticks"].GetInt64(), w.first_start);
    }
}

TEST(SubIterator, FromTheFirstCueThenFromTheSeek)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    char out[512];
    rapidjson::Document doc;
    // A buffer too small: -4, untouched, and the same cue comes next.
    char small[30];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(kova_next_subtitle(e, 2, small, sizeof small), KOVA_E_ARG);
    EXPECT_EQ(small[0], 'x');
    ASSERT_EQ(kova_next_subtitle(e, 2, out, sizeof out), 0);
    ASSERT_TRUE(parse_strict(doc, out));
    EXPECT_EQ(doc["start_ticks"].GetInt64(), 1 * S);
    EXPECT_STREQ(doc["text"].GetString(), "Hello, world");
    ASSERT_EQ(kova_next_subtitle(e, 2, out, sizeof out), 0);
    ASSERT_TRUE(parse_strict(doc, out));
    EXPECT_EQ(doc["start_ticks"].GetInt64(), 3 * S);
    EXPECT_EQ(kova_next_subtitle(e, 2, out, sizeof out), 2);
    EXPECT_EQ(kova_next_subtitle(e, 2, out, sizeof out), 2);

    // After a seek to 2.6 s: the first cue whose end lies after the landing,
    // 2.0 s for a fast seek (the key frame), about 2.6 s for an accurate one.
    struct row {
        int32_t fast;
        int64_t first_start;
    };
    for (const row &w : {row{1, 1 * S}, row{0, 3 * S}}) {
        const uint32_t epoch = kova_source_epoch(e);
        ASSERT_EQ(kova_seek(e, 26 * S / 10, w.fast), 0);
        EXPECT_EQ(kova_source_epoch(e), epoch + 1);
        EXPECT_EQ(e->subs.next_cursor[2], -1);
        ASSERT_EQ(kova_next_subtitle(e, 2, out, sizeof out), 0);
        ASSERT_TRUE(parse_strict(doc, out));
        EXPECT_EQ(doc["start_ticks"].GetInt64(), w.first_start) << "landed " << kova_last_seek_landed_ticks(e);
    }

    EXPECT_EQ(kova_next_subtitle(e, 0, out, sizeof out), KOVA_E_RANGE);
    EXPECT_EQ(kova_next_subtitle(e, -1, out, sizeof out), KOVA_E_RANGE);  // no primary selection
    EXPECT_EQ(kova_next_subtitle(e, 99, out, sizeof out), KOVA_E_RANGE);
    EXPECT_EQ(kova_next_subtitle(e, 2, out, 0), KOVA_E_ARG);
}

// --- overrides -------------------------------------------------------------------------------

TEST(SubOverrides, SetReplaceAndClear)
{
    KT_REQUIRE_MEDIA("av.mkv");
    cue_rig r;
    r.add(0, S, "0,0,Default,,0,0,0,,Hi");
    r.add(S, 2 * S, "0,0,Default,,0,0,0,,There");
    const int image = r.add_image(2 * S, 3 * S);
    ASSERT_EQ(kova_select(r.e, -1, -1, 2, -1), 0);
    r.e->subs.track_stream[0] = 2;
    r.e->subs.last_cue[0] = 0;

    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, 0, "a\r\nb"), 0);
    EXPECT_STREQ(r.sub()->cues[0].override, "a\\Nb");
    EXPECT_EQ(r.e->subs.track_stream[0], -1);
    EXPECT_EQ(r.e->subs.last_cue[0], -1);
    rapidjson::Document doc;
    ASSERT_TRUE(parse_strict(doc, r.window(0, S).c_str()));
    EXPECT_STREQ(doc[0]["override"].GetString(), "a\\Nb");

    const std::string longest(8192, 'x'), too_long(8193, 'x');
    EXPECT_EQ(kova_sub_set_cue_override(r.e, -1, 1, longest.c_str()), 0);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, 1, too_long.c_str()), KOVA_E_ARG);
    EXPECT_EQ(strlen(r.sub()->cues[1].override), 8192u);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, image, "x"), KOVA_E_UNSUPPORTED);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, 3, "x"), KOVA_E_RANGE);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, -1, "x"), KOVA_E_RANGE);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 1, 0, "x"), KOVA_E_RANGE);  // audio

    EXPECT_EQ(kova_sub_clear_overrides(r.e, 1), KOVA_E_RANGE);
    EXPECT_EQ(kova_sub_set_cue_override(r.e, 2, 1, nullptr), 0);
    EXPECT_EQ(r.sub()->cues[1].override, nullptr);
    r.e->subs.last_cue[0] = 0;
    EXPECT_EQ(kova_sub_clear_overrides(r.e, -1), 1);
    EXPECT_EQ(r.e->subs.last_cue[0], -1);
    EXPECT_EQ(kova_sub_clear_overrides(r.e, -1), 0);
    EXPECT_EQ(kova_sub_clear_overrides(r.e, 2), 0);
}

// --- pump step and seek bookkeeping ----------------------------------------------------------

TEST(SubPump, StepAndSeekBookkeeping)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    EXPECT_EQ(kova_pump_subs(e), 1);  // no slot selected
    EXPECT_EQ(e->subs.scanned, 0);
    ASSERT_EQ(kova_select(e, -1, -1, 2, -1), 0);
    EXPECT_EQ(kova_pump_subs(e), 1);
    EXPECT_EQ(e->subs.scanned, 1);  // the first rendering scans
    EXPECT_EQ(e.stream(2)->nb_cues, 2);
    const uint32_t epoch = e->epoch;
    kova_more_on_seek(e);
    EXPECT_EQ(e->epoch, epoch + 1);
    for (int32_t c : e->subs.next_cursor) EXPECT_EQ(c, -1);
}

} // namespace
