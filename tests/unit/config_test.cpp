// Configuration text, clamps, the configuration document and the timeouts.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/av.h"
#include "engine/engine.h"
#include "support/media.h"

namespace {

// Checks how configuration JSON is read into a kova_cfg, clamped and printed back, first on bare
// structs and then through an open engine. The struct tests start from defaults(), apply text with
// kova_cfg_parse, then look at a field or at the string that doc() returns. The ConfigEngine tests
// send the same kind of text through kova_open_path and kova_set_config, and cover the separate
// timeout calls. The literal below is compared as a whole string, so key order, spacing and number
// format count as much as the values.
constexpr const char *kDefaultDoc =
    "{\"read_size\":65536,\"drop_ms\":120,\"clock_system\":false,\"force_sw\":false,\"video_queue\":64,"
    "\"sub_render\":true,\"accurate_seek\":true,\"chapters_min\":2,\"open_timeout_ms\":0,\"read_timeout_ms\":0,"
    "\"max_pixels\":67108864,\"queue_bytes\":67108864,"
    "\"passthrough\":\"\",\"fonts_dir\":\"\","
    "\"sub_style\":{\"scale_percent\":100,\"font\":\"\",\"color\":\"#FFFFFFFF\",\"outline_color\":\"#000000FF\","
    "\"outline_percent\":100,\"box\":false,\"box_color\":\"#000000FF\",\"margin_permille\":-1,\"position\":\"bottom\","
    "\"force\":false},\"ca_file\":\"\",\"audio_lang\":\"\",\"sub_lang\":\"\",\"tls_verify\":true,\"remote\":null,"
    "\"http_headers_set\":false,\"audio_tempo\":false,\"max_height\":0,\"max_bitrate\":0,\"sw_threads\":1}";

kova_cfg defaults()
{
    kova_cfg c{};
    kova_cfg_defaults(&c);
    return c;
}

std::string doc(const kova_cfg &c)
{
    kova_buf b{};
    kova_cfg_json(&c, &b);
    // Copied before kova_buf_free releases the buffer, so the result outlives it; a buffer with no
    // data becomes an empty string.
    std::string s = b.data ? b.data : "";
    kova_buf_free(&b);
    return s;
}

TEST(Config, DefaultDocument)
{
    EXPECT_EQ(doc(defaults()), kDefaultDoc);
}

// The variant caps are read back as set, each under its own name.
TEST(Config, DocumentShowsTheVariantCaps)
{
    kova_cfg c = defaults();
    ASSERT_EQ(kova_cfg_parse(&c, "{\"max_height\":720,\"max_bitrate\":800000}"), 0);
    const std::string d = doc(c);
    // One search string spans both keys, so it also pins their order and that nothing is printed
    // between them. The closing comma keeps 800000 from matching the start of a longer number.
    EXPECT_NE(d.find("\"max_height\":720,\"max_bitrate\":800000,"), std::string::npos) << d;
}

// The member pointer lets one table cover different fields. The on/off options fit too, because
// they are int32_t and are expected as 0 or 1.
struct clamp_case {
    const char *json;
    int32_t kova_cfg::*field;
    int32_t want;
};

class ConfigValues : public ::testing::TestWithParam<clamp_case> {};

// Every row begins with fresh defaults and a return of 0, so an ignored value shows up as the
// default: drop_ms given as 1.5 or as a string stays at 120 and the parse still succeeds.
TEST_P(ConfigValues, ParsedAndClamped)
{
    kova_cfg c = defaults();
    ASSERT_EQ(kova_cfg_parse(&c, GetParam().json), 0);
    EXPECT_EQ(c.*GetParam().field, GetParam().want) << GetParam().json;
}

// Conversion comes before clamping. 4294967297 is 2^32 + 1, so its low 32 bits give 1;
// 18446744073709551615 has all bits set, which reads as -1 and is raised to 0. The same cut turns
// 4294967296 into 0 for tls_verify. When a key is repeated the first one counts, and "clock"
// overrides a "clock_system" in the same text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValues,
    ::testing::Values(clamp_case{"{\"read_size\":100}", &kova_cfg::read_size, 4096},
                      clamp_case{"{\"read_size\":10000000}", &kova_cfg::read_size, 4194304},
                      clamp_case{"{\"read_size\":true}", &kova_cfg::read_size, 4096},
                      clamp_case{"{\"read_size\":8192}", &kova_cfg::read_size, 8192},
                      clamp_case{"{\"video_queue\":0}", &kova_cfg::video_queue, 8},
                      // A queue that could hold the whole source in memory is not accepted.
                      clamp_case{"{\"video_queue\":4096}", &kova_cfg::video_queue, 4096},
                      clamp_case{"{\"video_queue\":4097}", &kova_cfg::video_queue, 4096},
                      clamp_case{"{\"video_queue\":2000000000}", &kova_cfg::video_queue, 4096},
                      clamp_case{"{\"drop_ms\":-5}", &kova_cfg::drop_ms, 0},
                      clamp_case{"{\"drop_ms\":1.5}", &kova_cfg::drop_ms, 120},
                      clamp_case{"{\"drop_ms\":\"40\"}", &kova_cfg::drop_ms, 120},
                      clamp_case{"{\"open_timeout_ms\":-1}", &kova_cfg::open_timeout_ms, 0},
                      clamp_case{"{\"chapters_min\":-3}", &kova_cfg::chapters_min, 0},
                      // Only the low 32 bits of an integer count.
                      clamp_case{"{\"drop_ms\":4294967297}", &kova_cfg::drop_ms, 1},
                      clamp_case{"{\"read_timeout_ms\":18446744073709551615}", &kova_cfg::read_timeout_ms, 0},
                      // Integers too large for 64 bits are reals and ignored.
                      clamp_case{"{\"drop_ms\":99999999999999999999}", &kova_cfg::drop_ms, 120},
                      clamp_case{"{\"clock\":\"system\"}", &kova_cfg::clock_system, 1},
                      clamp_case{"{\"clock_system\":false,\"clock\":\"system\"}", &kova_cfg::clock_system, 1},
                      clamp_case{"{\"clock\":\"audio\"}", &kova_cfg::clock_system, 0},
                      clamp_case{"{\"force_sw\":7}", &kova_cfg::force_sw, 1},
                      clamp_case{"{\"sub_render\":0}", &kova_cfg::sub_render, 0},
                      clamp_case{"{\"tls_verify\":4294967296}", &kova_cfg::tls_verify, 0},
                      clamp_case{"{\"remote\":true}", &kova_cfg::remote, 1},
                      clamp_case{"{\"drop_ms\":1,\"drop_ms\":2}", &kova_cfg::drop_ms, 1},
                      // the decoders' picture limit and the queues' byte budget
                      clamp_case{"{\"max_pixels\":33177600}", &kova_cfg::max_pixels, 33177600},
                      clamp_case{"{\"max_pixels\":0}", &kova_cfg::max_pixels, 4096},
                      clamp_case{"{\"max_pixels\":-1}", &kova_cfg::max_pixels, 4096},
                      clamp_case{"{\"queue_bytes\":1}", &kova_cfg::queue_bytes, 65536},
                      clamp_case{"{\"queue_bytes\":1000000}", &kova_cfg::queue_bytes, 1000000},
                      clamp_case{"{\"queue_bytes\":2147483647}", &kova_cfg::queue_bytes, 1073741824}));

TEST(Config, Texts)
{
    kova_cfg c = defaults();
    std::string pass(100, 'p');
    // The JSON holds a backslash and a quote, which parse to a bare quote in fonts_dir; the
    // document has to escape it again.
    std::string json = "{\"passthrough\":\"" + pass + "\",\"fonts_dir\":\"fonts\\\"x\"}";
    ASSERT_EQ(kova_cfg_parse(&c, json.c_str()), 0);
    // Overlong text is shortened rather than refused: 63 of the 100 characters remain and the
    // parse returns 0.
    EXPECT_EQ(std::string(c.passthrough), pass.substr(0, 63));
    EXPECT_STREQ(c.fonts_dir, "fonts\"x");
    EXPECT_NE(doc(c).find("\"fonts_dir\":\"fonts\\\"x\""), std::string::npos);
}

// "http_headers" wins over "headers", but only when it is a string: with the number 5 there, the
// text of "headers" is taken instead.
TEST(Config, HeaderKeysAndTheirPrecedence)
{
    struct {
        const char *json;
        const char *want;
    } cases[] = {
        {"{\"headers\":\"A: 1\\r\\n\"}", "A: 1\r\n"},
        {"{\"http_headers\":\"B: 2\\r\\n\",\"headers\":\"A: 1\\r\\n\"}", "B: 2\r\n"},
        {"{\"http_headers\":5,\"headers\":\"A: 1\\r\\n\"}", "A: 1\r\n"},
    };
    for (auto &tc : cases) {
        kova_cfg c = defaults();
        ASSERT_EQ(kova_cfg_parse(&c, tc.json), 0);
        EXPECT_STREQ(c.http_headers, tc.want) << tc.json;
        // The header text itself is never reported.
        std::string d = doc(c);
        EXPECT_NE(d.find("\"http_headers_set\":true"), std::string::npos);
        EXPECT_EQ(d.find("A: 1"), std::string::npos);
        EXPECT_EQ(d.find("B: 2"), std::string::npos);
    }
}

TEST(Config, UnreadableTextChangesNothing)
{
    const char *bad[] = {"[1,2]", "\"text\"", "{\"a\":1,}", "{\"drop_ms\":5} x", "// c\n{}", "{'a':1}",
                         "{\"a\":\"\xff\"}", "\xEF\xBB\xBF{}", "{\"drop_ms\":1e400}", "nul",
                         // A multi-byte sequence cut short by the end of the text (the
                         // sanitizer build catches any read past it).
                         "{\"passthrough\xe1", "{\"a\":\"\xf0\x9f", "{\"a\xc3"};
    // The list mixes roots that are not objects, loose syntax such as comments and trailing
    // commas, a byte order mark, invalid UTF-8 and a number beyond the range of a double. Finding
    // -9 afterwards shows that a failed parse skips the clamps as well as the assignments.
    for (const char *json : bad) {
        kova_cfg c = defaults();
        c.drop_ms = -9; // a value the clamps would change
        EXPECT_EQ(kova_cfg_parse(&c, json), -1) << json;
        EXPECT_EQ(c.drop_ms, -9) << json;
    }
    kova_cfg c = defaults();
    // Null and empty text mean "nothing to configure" and succeed, unlike malformed text.
    EXPECT_EQ(kova_cfg_parse(&c, nullptr), 0);
    EXPECT_EQ(kova_cfg_parse(&c, ""), 0);
    EXPECT_EQ(doc(c), kDefaultDoc);
}

// The option has three states, printed as null, false and true. A null in the text means "no
// change", not a return to the unset state, so the earlier false must survive.
TEST(Config, RemoteNullKeepsAnEarlierChoice)
{
    kova_cfg c = defaults();
    ASSERT_EQ(kova_cfg_parse(&c, "{\"remote\":false}"), 0);
    ASSERT_EQ(kova_cfg_parse(&c, "{\"remote\":null}"), 0);
    EXPECT_NE(doc(c).find("\"remote\":false"), std::string::npos);
}

class ConfigEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("h264.mp4");
        // 40 differs from the default of 120, so a test can tell that the text given at opening
        // was applied.
        e = kova_open_path(kt::media("h264.mp4").c_str(), "{\"drop_ms\":40}");
        ASSERT_NE(e, nullptr);
    }
    // googletest calls this even after a fatal failure in SetUp, so e can still be null here.
    void TearDown() override { kova_close(e); }
    kova_engine *e = nullptr;
};

TEST_F(ConfigEngine, SetAndGet)
{
    EXPECT_EQ(e->cfg.drop_ms, 40);
    EXPECT_EQ(kova_set_config(e, "[1]"), KOVA_E_ARG);
    EXPECT_EQ(kova_set_config(e, "not json"), KOVA_E_ARG);
    EXPECT_EQ(kova_set_config(e, nullptr), 0);
    EXPECT_EQ(kova_set_config(e, ""), 0);
    EXPECT_EQ(e->cfg.drop_ms, 40);
    // An unreadable text records no message.
    EXPECT_EQ(kova_last_error_code(e), 0);
    // Written straight into the struct to get below the minimum of 8. The "{}" that follows names
    // no key, so the return to 8 shows that the clamps run over stored values, not just over keys
    // in the text.
    e->cfg.video_queue = 2;
    EXPECT_EQ(kova_set_config(e, "{}"), 0); // re-applies the clamps
    EXPECT_EQ(e->cfg.video_queue, 8);
    EXPECT_EQ(kova_set_config(e, "{\"drop_ms\":10,\"sub_render\":false}"), 0);
    std::string d = kova_get_config(e);
    EXPECT_NE(d.find("\"drop_ms\":10,"), std::string::npos);
    EXPECT_NE(d.find("\"sub_render\":false"), std::string::npos);
}

TEST_F(ConfigEngine, Timeouts)
{
    int open_ms = -1, read_ms = -1;
    EXPECT_EQ(kova_set_timeouts(e, 700, 100), 0);
    // A negative argument leaves that timeout as it was: open stays 700 while read goes from 100
    // to 2500. In JSON a negative timeout becomes 0 instead.
    EXPECT_EQ(kova_set_timeouts(e, -1, 2500), 0);
    EXPECT_EQ(kova_timeouts(e, &open_ms, &read_ms), 0);
    EXPECT_EQ(open_ms, 700);
    EXPECT_EQ(read_ms, 2500);
    // Either value can be asked for alone; a null output pointer is accepted.
    EXPECT_EQ(kova_timeouts(e, nullptr, &read_ms), 0);
    // Zero is a real value and is stored, while -7 keeps the 2500.
    EXPECT_EQ(kova_set_timeouts(e, 0, -7), 0);
    EXPECT_EQ(kova_timeouts(e, &open_ms, &read_ms), 0);
    EXPECT_EQ(open_ms, 0);
    EXPECT_EQ(read_ms, 2500);
}

// Without an engine the setters and the timeout query return KOVA_E_ARG, but kova_get_config still
// returns a parseable empty object.
TEST(ConfigNull, NullEngine)
{
    EXPECT_EQ(kova_set_config(nullptr, "{}"), KOVA_E_ARG);
    EXPECT_STREQ(kova_get_config(nullptr), "{}");
    EXPECT_EQ(kova_set_timeouts(nullptr, 1, 1), KOVA_E_ARG);
    int v = 0;
    EXPECT_EQ(kova_timeouts(nullptr, &v, &v), KOVA_E_ARG);
}

} // namespace
