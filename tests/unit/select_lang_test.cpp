// The default selection: forced and default subtitle tracks, the first
// audio track (its default flag notwithstanding) and the "audio_lang" /
// "sub_lang" preferences, with ffprobe telling which stream is which.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "pipeline/pipeline.h"
#include "support/media.h"

namespace {

struct probed_stream {
    int index;
    std::string type;
    std::string language;
    bool is_default;
    bool forced;
};

// ffprobe's view of the file's streams.
std::vector<probed_stream> probe(const std::string &file)
{
    const kt::command_result r = kt::run_command(
        "ffprobe -v error -show_entries stream=index,codec_type:stream_tags=language:stream_disposition=default,forced "
        "-of csv=p=0:nk=0 " + kt::shell_quote(kt::media(file)));
    std::vector<probed_stream> out;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        if (line.empty()) continue;
        probed_stream s{-1, "", "", false, false};
        size_t from = 0;
        while (from <= line.size()) {
            const size_t comma = line.find(',', from);
            const std::string field = line.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            const size_t eq = field.find('=');
            const std::string key = field.substr(0, eq), value = eq == std::string::npos ? "" : field.substr(eq + 1);
            if (key == "index") s.index = std::stoi(value);
            else if (key == "codec_type") s.type = value;
            else if (key == "tag:language") s.language = value;
            else if (key == "disposition:default") s.is_default = value == "1";
            else if (key == "disposition:forced") s.forced = value == "1";
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        out.push_back(s);
    }
    return out;
}

// The stream of the type ffprobe reports in language with these flags;
// -1 when there is none (the test then fails on the fixture, not the engine).
int find_stream(const std::vector<probed_stream> &streams, const char *type, const char *language)
{
    for (const probed_stream &s : streams)
        if (s.type == type && s.language == language) return s.index;
    ADD_FAILURE() << "no " << type << " stream in " << language;
    return -1;
}

int find_flagged(const std::vector<probed_stream> &streams, const char *type, bool is_default, bool forced)
{
    for (const probed_stream &s : streams)
        if (s.type == type && s.is_default == is_default && s.forced == forced) return s.index;
    ADD_FAILURE() << "no " << type << " stream flagged default " << is_default << " forced " << forced;
    return -1;
}

struct lang_case {
    const char *config;
    // The expected streams by ffprobe's language of them; "" for the
    // first audio stream and the default+forced subtitle stream.
    const char *audio;
    const char *sub;
};

TEST(SelectLanguages, PreferencesThenFlags)
{
    KT_REQUIRE_MEDIA("langs.mkv");
    const std::vector<probed_stream> streams = probe("langs.mkv");
    ASSERT_EQ(streams.size(), 7u);
    int first_audio = -1;
    for (const probed_stream &s : streams)
        if (s.type == "audio" && first_audio < 0) first_audio = s.index;
    // The fixture flags another audio stream default: the flag is passed over.
    ASSERT_NE(find_flagged(streams, "audio", true, false), first_audio);
    const lang_case cases[] = {
        {nullptr, "", ""},
        {"{}", "", ""},
        {R"({"audio_lang":"eng"})", "eng", ""},
        {R"({"audio_lang":"en"})", "eng", ""},
        {R"({"audio_lang":"EN"})", "eng", ""},
        {R"({"audio_lang":"en-US"})", "eng", ""},
        {R"({"audio_lang":"fr"})", "fre", ""},
        {R"({"audio_lang":"fra"})", "fre", ""},   // the file says "fre"
        {R"({"audio_lang":"fre"})", "fre", ""},
        {R"({"audio_lang":"de"})", "ger", ""},
        {R"({"audio_lang":"deu"})", "ger", ""},
        {R"({"audio_lang":"fr,en"})", "fre", ""}, // order of preference, not of the file
        {R"({"audio_lang":"en,fr"})", "eng", ""},
        {R"({"audio_lang":"it, xx ,en"})", "eng", ""}, // unmatched and invalid codes are passed over
        {R"({"audio_lang":"ita"})", "", ""},       // no match: the first, not the one flagged default
        {R"({"audio_lang":"und"})", "", ""},
        {R"({"audio_lang":","})", "", ""},
        {R"({"sub_lang":"es"})", "", "spa"},
        {R"({"sub_lang":"fre"})", "", "fra"},      // the file says "fra"
        {R"({"sub_lang":"fr"})", "", "fra"},
        {R"({"sub_lang":"it,spa"})", "", "spa"},
        {R"({"sub_lang":"spa,fre"})", "", "spa"},
        {R"({"sub_lang":"ja"})", "", ""},          // no match: the forced track
        {R"({"audio_lang":"fre","sub_lang":"eng"})", "fre", "eng"},
    };
    for (const lang_case &c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(null)");
        kova_engine *e = kova_open_path(kt::media("langs.mkv").c_str(), c.config);
        ASSERT_NE(e, nullptr);
        const int audio = *c.audio ? find_stream(streams, "audio", c.audio) : first_audio;
        const int sub = *c.sub ? find_stream(streams, "subtitle", c.sub) : find_flagged(streams, "subtitle", true, true);
        EXPECT_EQ(kova_selected(e, 0), find_flagged(streams, "video", true, false));
        EXPECT_EQ(kova_selected(e, 1), audio);
        EXPECT_EQ(kova_selected(e, 2), sub);
        EXPECT_EQ(kova_selected(e, 3), -1);
        kova_close(e);
    }
}

// A forced track comes before one flagged default only; a file whose
// subtitles carry neither flag starts without subtitles.
TEST(SelectLanguages, ForcedBeforeDefaultAndNoneUnflagged)
{
    KT_REQUIRE_MEDIA("sub_flags.mkv");
    const std::vector<probed_stream> streams = probe("sub_flags.mkv");
    const int forced = find_flagged(streams, "subtitle", false, true);
    ASSERT_NE(forced, find_flagged(streams, "subtitle", true, false));
    const struct {
        const char *config;
        int sub;
    } cases[] = {
        {nullptr, forced},
        {R"({"sub_lang":"it"})", find_stream(streams, "subtitle", "ita")},
        // both English tracks match: the forced one of them
        {R"({"sub_lang":"en"})", forced},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(null)");
        kova_engine *e = kova_open_path(kt::media("sub_flags.mkv").c_str(), c.config);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(kova_selected(e, 2), c.sub);
        kova_close(e);
    }

    KT_REQUIRE_MEDIA("av.mkv");
    const std::vector<probed_stream> av = probe("av.mkv");
    for (const probed_stream &s : av) ASSERT_FALSE(s.type == "subtitle" && (s.is_default || s.forced));
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_selected(e, 2), -1);
    kova_close(e);
    // A preference that matches turns an unflagged track on.
    e = kova_open_path(kt::media("av.mkv").c_str(), R"({"sub_lang":"en"})");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_selected(e, 2), find_stream(av, "subtitle", "eng"));
    kova_close(e);
}

TEST(SelectLanguages, RankOfCodes)
{
    const struct {
        const char *list;
        const char *language;
        int rank;
    } cases[] = {
        {"en", "eng", 0},       {"eng", "en", 0},         {"fr", "fre", 0},   {"fr", "fra", 0},
        {"fre", "fra", 0},      {"fra", "fre", 0},        {"zh", "chi", 0},   {"chi", "zho", 0},
        {"de,fr", "fre", 1},    {"xx,fr", "fre", 0},      {"de,,fr", "fra", 1}, {" Fr ", "FRE", 0},
        {"pt-BR", "por", 0},    {"en", "en_GB", 0},       {"en", "und", -1},  {"und", "und", -1},
        {"", "eng", -1},        {"en", "", -1},           {"fr", "ger", -1},  {"english", "eng", -1},
        {"e", "eng", -1},       {"eng", "engl", -1},      {"fre", "fr1", -1}, {"ja", "jpn", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kova_lang_rank(c.list, c.language), c.rank) << c.list << " / " << c.language;
    EXPECT_EQ(kova_lang_rank(nullptr, "eng"), -1);
    EXPECT_EQ(kova_lang_rank("en", nullptr), -1);
}

} // namespace
