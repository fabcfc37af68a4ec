// Text buffer, JSON string writer, ticks and kinds.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/av.h"
#include "engine/engine.h"

namespace {

// Checks the growable text buffer, the JSON string writer built on it, the tick conversions and
// the stream kind table, without opening any media. The buffer tests work on an owned_buf, whose
// destructor frees the storage even when an ASSERT leaves the test early. The JSON cases feed one
// parameterised test that compares exact bytes and then parses them back. The tick and kind tests
// call their functions directly with fixed numbers.
struct owned_buf {
    kova_buf b{};
    ~owned_buf() { kova_buf_free(&b); }
    // Copies by length, not up to a terminator, so embedded zero bytes survive; a buffer that
    // never allocated reads as empty.
    std::string str() const { return b.data ? std::string(b.data, b.len) : std::string(); }
};

TEST(Buf, EmptyAppendAllocatesFirstCapacity)
{
    owned_buf o;
    kova_buf_puts(&o.b, "");
    ASSERT_NE(o.b.data, nullptr);
    EXPECT_EQ(o.b.cap, 512u);
    EXPECT_EQ(o.b.len, 0u);
    EXPECT_STREQ(o.b.data, "");
}

TEST(Buf, GrowsByDoubling)
{
    owned_buf o;
    kova_buf_puts(&o.b, std::string(500, 'a').c_str());
    EXPECT_EQ(o.b.cap, 512u);
    kova_buf_puts(&o.b, std::string(20, 'b').c_str());
    // 500 + 20 bytes no longer fit in 512, so the capacity doubles once.
    EXPECT_EQ(o.b.cap, 1024u);
    EXPECT_EQ(o.b.len, 520u);
    // The terminator sits just past the length and is not counted in it.
    EXPECT_EQ(o.b.data[520], '\0');
    // One append far beyond the capacity doubles until it fits.
    kova_buf_puts(&o.b, std::string(5000, 'c').c_str());
    // 520 + 5000 = 5520 bytes: 1024 doubles to 2048, 4096 and then 8192, the first that fits.
    EXPECT_EQ(o.b.cap, 8192u);
    EXPECT_EQ(o.b.len, 5520u);
}

TEST(Buf, PrintfLongerThanScratch)
{
    owned_buf o;
    std::string big(5000, 'x');
    kova_buf_printf(&o.b, "<%s>", big.c_str());
    EXPECT_EQ(o.str(), "<" + big + ">");
}

TEST(Buf, ResetKeepsStorageAndNullsAreHarmless)
{
    owned_buf o;
    kova_buf_puts(&o.b, "abc");
    char *storage = o.b.data;
    kova_buf_reset(&o.b);
    EXPECT_EQ(o.b.data, storage);
    EXPECT_STREQ(o.b.data, "");
    // A null source adds nothing, even with a length of 3.
    kova_buf_put(&o.b, nullptr, 3);
    kova_buf_puts(&o.b, nullptr);
    EXPECT_EQ(o.b.len, 0u);
    kova_buf_put(&o.b, "a\0b", 3); // embedded bytes need no terminator
    EXPECT_EQ(o.b.len, 3u);
    // With a null buffer there is nothing to compare; returning without a crash is the whole
    // check.
    kova_buf_reset(nullptr);
    kova_buf_puts(nullptr, "x");
    kova_buf_printf(nullptr, "%d", 1);
    kova_buf_json_str(nullptr, "x");
    kova_buf_free(nullptr);
}

struct json_case {
    const char *name;
    const char *in; // null for the null text
    const char *out;
};

class JsonString : public ::testing::TestWithParam<json_case> {};

TEST_P(JsonString, Escapes)
{
    owned_buf o;
    kova_buf_json_str(&o.b, GetParam().in);
    EXPECT_EQ(o.str(), GetParam().out);
    // Whatever the input, the result is a valid JSON text.
    std::string doc = "[" + o.str() + "]";
    rapidjson::Document d;
    // RapidJSON does not check the UTF-8 inside strings by default; without this flag a stray byte
    // would pass as valid.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.c_str());
    EXPECT_FALSE(d.HasParseError()) << doc;
}

// Each rejected byte gets its own U+FFFD (EF BF BD), so the three-byte surrogate yields three.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    ::testing::Values(
        json_case{"mixed", "a\t\"\x01\xC3\xA9", "\"a\\t\\\"\\u0001\xC3\xA9\""},
        json_case{"null_text", nullptr, "\"\""},
        json_case{"named_escapes", "\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
        json_case{"other_controls", "\x1f\x02", "\"\\u001f\\u0002\""},
        json_case{"slash_and_del_kept", "a/b\x7f", "\"a/b\x7f\""},
        json_case{"four_byte_utf8", "\xF0\x9F\x8E\xAC", "\"\xF0\x9F\x8E\xAC\""},
        // Bytes that are not UTF-8 come from files; they are replaced so the
        // document stays valid.
        json_case{"stray_bytes", "\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        json_case{"cut_sequence", "a\xC3", "\"a\xEF\xBF\xBD\""},
        json_case{"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        json_case{"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST(Ticks, Conversions)
{
    // 90000 units of 1/90000 s are one second, or 10000000 ticks of 100 ns.
    EXPECT_EQ(kova_ts(AVRational{1, 90000}, 90000), 10000000);
    EXPECT_EQ(kova_ts(AVRational{1, 90000}, AV_NOPTS_VALUE), 0);
    EXPECT_EQ(kova_ts(AVRational{1, 0}, 5), 0);
    EXPECT_EQ(kova_ts(AVRational{1, 3}, 1), 3333333);
    // The mirror of the positive case; rounding down would give -3333334.
    EXPECT_EQ(kova_ts(AVRational{1, 3}, -1), -3333333);
    EXPECT_EQ(kova_ts(AVRational{1001, 30000}, 30), 10010000);
}

TEST(Ticks, RelativeToSourceStart)
{
    kova_engine e{};
    e.start_time_ticks = 20000000;
    EXPECT_EQ(kova_pts(&e, AVRational{1, 1}, 5), 30000000);
    // A missing timestamp converts to 0 first, and the start is still subtracted.
    EXPECT_EQ(kova_pts(&e, AVRational{1, 1}, AV_NOPTS_VALUE), -20000000);
    EXPECT_EQ(kova_pts_ticks(&e, 25000000), 5000000);
    EXPECT_EQ(kova_pts_ticks(nullptr, 25000000), 25000000);
    EXPECT_EQ(kova_pts(nullptr, AVRational{1, 1}, 5), 50000000);
    // A zero or negative start is not subtracted: 1500 ms stays 15000000 in both rounds.
    for (int64_t start : {0LL, -5000000LL}) {
        e.start_time_ticks = start;
        EXPECT_EQ(kova_pts(&e, AVRational{1, 1000}, 1500), kova_ts(AVRational{1, 1000}, 1500));
    }
}

TEST(Ticks, MonotonicNanoseconds)
{
    int64_t a = kova_now_ns();
    int64_t b = kova_now_ns();
    EXPECT_GT(a, 0);
    // Two readings may be equal on a coarse clock, so only going backwards fails.
    EXPECT_GE(b, a);
}

TEST(Kinds, FromMediaTypeAndNames)
{
    EXPECT_EQ(kova_kind_of(AVMEDIA_TYPE_VIDEO), KOVA_KIND_VIDEO);
    EXPECT_EQ(kova_kind_of(AVMEDIA_TYPE_AUDIO), KOVA_KIND_AUDIO);
    EXPECT_EQ(kova_kind_of(AVMEDIA_TYPE_DATA), KOVA_KIND_DATA);
    EXPECT_EQ(kova_kind_of(AVMEDIA_TYPE_SUBTITLE), KOVA_KIND_SUBTITLE);
    EXPECT_EQ(kova_kind_of(AVMEDIA_TYPE_ATTACHMENT), KOVA_KIND_OTHER);
    EXPECT_EQ(kova_kind_of(-1), KOVA_KIND_OTHER);
    EXPECT_EQ(kova_kind_of(1000), KOVA_KIND_OTHER);
    // Indexed by the numeric kind, so this also pins the values: 1 is video, 3 subtitle, and 5
    // already falls to "unknown".
    const char *names[] = {"unknown", "video", "audio", "subtitle", "data", "unknown"};
    for (int k = 0; k <= 5; k++) EXPECT_STREQ(kova_kind_name(k), names[k]) << k;
    EXPECT_STREQ(kova_kind_name(-1), "unknown");
}

} // namespace
