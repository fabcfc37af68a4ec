// kova_config_check: which members of a configuration text the engine's
// reader does not know, told without an engine.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kova.h"
#include "support/media.h"

namespace {

std::string unknown_names(const char *json, int *count)
{
    char names[256];
    *count = kova_config_check(json, names, sizeof names);
    return names;
}

TEST(ConfigCheck, NamesTheMembersNoKeyReads)
{
    const struct {
        const char *json;
        int count;
        const char *names;
    } cases[] = {
        {"{}", 0, ""},
        {"{\"sw_threads\":2}", 0, ""},
        {"{\"sw_thread\":2}", 1, "sw_thread"},
        {"{\"Read_size\":4096}", 1, "Read_size"}, // names are case-sensitive
        {"{\"read_size\":\"big\"}", 0, ""},        // a known key of the wrong type is skipped, not unknown
        {"{\"a\":1,\"drop_ms\":3,\"b\":{\"c\":1}}", 2, "a,b"},
        {"{\"sub_style\":{\"color\":\"#fff\",\"colour\":\"#fff\",\"size\":3}}", 2, "sub_style.colour,sub_style.size"},
        {"{\"sub_style\":3}", 0, ""},
        {"{\"clock\":\"system\",\"headers\":\"X: y\"}", 0, ""}, // the other names of two keys
        {"{\"audio_lang\":\"fr,en\",\"sub_lang\":\"en\",\"subs_lang\":\"en\"}", 1, "subs_lang"},
        {"{\"sw_thread\":1,\"sw_thread\":2}", 2, "sw_thread,sw_thread"},
    };
    for (const auto &c : cases) {
        int count = -99;
        const std::string names = unknown_names(c.json, &count);
        EXPECT_EQ(count, c.count) << c.json;
        EXPECT_EQ(names, c.names) << c.json;
    }
}

TEST(ConfigCheck, UnreadableTextsAndBuffers)
{
    for (const char *bad : {"{bad json", "[]", "42", "\"text\"", "{\"a\":1,}", "{\"a\":1} x"}) {
        char names[16] = "untouched";
        EXPECT_EQ(kova_config_check(bad, names, sizeof names), KOVA_E_ARG) << bad;
        EXPECT_STREQ(names, "") << bad;
    }
    EXPECT_EQ(kova_config_check(nullptr, nullptr, 0), 0);
    EXPECT_EQ(kova_config_check("", nullptr, 0), 0);
    EXPECT_EQ(kova_config_check("{\"x\":1,\"y\":2}", nullptr, 0), 2);
    char small[5];
    EXPECT_EQ(kova_config_check("{\"abcdef\":1}", small, sizeof small), 1);
    EXPECT_STREQ(small, "abcd");
    char one[1] = {'z'};
    EXPECT_EQ(kova_config_check("{\"abcdef\":1}", one, 1), 1);
    EXPECT_EQ(one[0], '\0');
}

// Every member the configuration document reports (other than the report
// that headers are set) is a key the reader knows, also inside "sub_style":
// a key read past the listening reader would show up here.
TEST(ConfigCheck, EveryMemberOfTheDocumentIsKnown)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    const std::string text = kova_get_config(e);
    kova_close(e);
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(text.c_str()).HasParseError());
    ASSERT_TRUE(doc.IsObject() && !doc.ObjectEmpty());
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
        const std::string name = m->name.GetString();
        if (name == "http_headers_set") continue;
        rapidjson::StringBuffer value;
        rapidjson::Writer<rapidjson::StringBuffer> w(value);
        m->value.Accept(w);
        const std::string one = "{\"" + name + "\":" + value.GetString() + "}";
        int count = -99;
        EXPECT_EQ(unknown_names(one.c_str(), &count), "") << one;
        EXPECT_EQ(count, 0) << one;
    }
}

} // namespace
