// Adaptive sources: the variants of HLS master playlists and DASH manifests
// in the info document and in `kova info`, live playlists, and the WebVTT
// renditions of HLS.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/playlist.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/media.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

[[maybe_unused]] void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What a manifest says of one variant, read by the test on its own.
struct stated {
    long long bandwidth = 0;
    int width = 0, height = 0;
    std::string codecs, audio_group, audio_language;
};

std::string attr(const std::string &line, const std::string &name)
{
    std::smatch m;
    const std::regex quoted("(^|[,:\\s])" + name + "=\"([^\"]*)\"");
    if (std::regex_search(line, m, quoted)) return m[2];
    const std::regex plain("(^|[,:\\s])" + name + "=([^,\\s]*)");
    if (std::regex_search(line, m, plain)) return m[2];
    return "";
}

// The EXT-X-STREAM-INF lines of a master playlist, with the language of
// their audio group's default rendition.
std::vector<stated> hls_stated(const std::string &text)
{
    std::map<std::string, std::string> default_language;
    std::vector<stated> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#EXT-X-MEDIA:", 0) == 0 && attr(line, "TYPE") == "AUDIO" && attr(line, "DEFAULT") == "YES")
            default_language[attr(line, "GROUP-ID")] = attr(line, "LANGUAGE");
        if (line.rfind("#EXT-X-STREAM-INF:", 0) != 0) continue;
        stated s;
        s.bandwidth = std::stoll(attr(line, "BANDWIDTH"));
        sscanf(attr(line, "RESOLUTION").c_str(), "%dx%d", &s.width, &s.height);
        s.codecs = attr(line, "CODECS");
        s.audio_group = attr(line, "AUDIO");
        out.push_back(s);
    }
    for (stated &s : out) s.audio_language = default_language[s.audio_group];
    return out;
}

// The Representation elements of a DASH manifest (one per line, as
// FFmpeg's muxer writes them), with their adaptation set's language.
std::vector<stated> dash_stated(const std::string &text)
{
    std::vector<stated> out;
    std::string lang;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("<AdaptationSet") != std::string::npos) lang = attr(line, "lang");
        if (line.find("<Representation") == std::string::npos) continue;
        stated s;
        s.bandwidth = std::stoll(attr(line, "bandwidth"));
        if (!attr(line, "width").empty()) s.width = std::stoi(attr(line, "width"));
        if (!attr(line, "height").empty()) s.height = std::stoi(attr(line, "height"));
        s.codecs = attr(line, "codecs");
        if (attr(line, "mimeType").rfind("audio", 0) == 0) s.audio_language = lang;
        out.push_back(s);
    }
    return out;
}

// ffprobe's frame rate of each video stream and the streams of each
// program (HLS variants), from -show_programs and -show_streams.
struct probed {
    std::map<int, double> video_rate;       // stream index -> avg_frame_rate
    std::vector<std::vector<int>> programs; // program -> its stream indices
};

probed ffprobe_of(const std::string &url)
{
    probed p;
    const kt::command_result streams = kt::run_command(
        "ffprobe -v error -show_entries stream=index,codec_type,avg_frame_rate -of csv=p=0 " + kt::shell_quote(url));
    std::istringstream in(streams.out);
    for (std::string line; std::getline(in, line);) {
        int index = 0, num = 0, den = 0;
        char type[32] = {};
        if (sscanf(line.c_str(), "%d,%31[a-z],%d/%d", &index, type, &num, &den) == 4 && std::string(type) == "video" && den)
            p.video_rate[index] = static_cast<double>(num) / den;
    }
    const kt::command_result programs =
        kt::run_command("ffprobe -v error -show_programs -of compact " + kt::shell_quote(url));
    std::istringstream pin(programs.out);
    for (std::string line; std::getline(pin, line);) {
        if (line.rfind("program|", 0) == 0) p.programs.emplace_back();
        if (p.programs.empty()) continue;
        std::smatch m;
        if (std::regex_search(line, m, std::regex("(^|\\|)stream\\|index=([0-9]+)")) ||
            std::regex_search(line, m, std::regex("^()stream\\|index=([0-9]+)")))
            p.programs.back().push_back(std::stoi(m[2]));
    }
    return p;
}

using json = rapidjson::Value;

const json *member(const json &o, const char *key)
{
    if (!o.IsObject()) return nullptr;
    auto it = o.FindMember(key);
    return it == o.MemberEnd() ? nullptr : &it->value;
}

long long num_of(const json &o, const char *key)
{
    const json *v = member(o, key);
    return v && v->IsInt64() ? v->GetInt64() : -999;
}

std::string str_of(const json &o, const char *key)
{
    const json *v = member(o, key);
    return v && v->IsString() ? v->GetString() : "<missing>";
}

// --- variants ---------------------------------------------------------------------------------

struct variant_case {
    const char *name;
    const char *dir;
    const char *manifest;
    bool dash;
};

class Variants : public ::testing::TestWithParam<variant_case> {};

TEST_P(Variants, InfoDocumentListsWhatTheManifestStates)
{
    const variant_case &c = GetParam();
    const std::string rel = std::string(c.dir) + "/" + c.manifest;
    KT_REQUIRE_MEDIA(rel);
    kt::http_server server({kt::media(c.dir)});
    ASSERT_TRUE(server.ok());
    const std::string url = server.url(c.manifest);
    const std::string text = read_text(kt::media(rel));
    const std::vector<stated> want = c.dash ? dash_stated(text) : hls_stated(text);
    ASSERT_GE(want.size(), 2u) << text;
    const probed probe = ffprobe_of(url);

    kova_engine *e = kova_open_path(url.c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const std::string doc = kova_info_json(e);
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.c_str());
    ASSERT_TRUE(d.IsObject()) << doc;
    const json *variants = member(d, "variants");
    ASSERT_TRUE(variants && variants->IsArray()) << doc;
    ASSERT_EQ(variants->Size(), want.size()) << doc;
    const json *selected = member(d, "selected");
    ASSERT_NE(selected, nullptr);
    const long long sel_video = num_of(*selected, "video");
    ASSERT_GE(sel_video, 0);
    int playing = 0;
    for (rapidjson::SizeType i = 0; i < variants->Size(); i++) {
        const json &v = (*variants)[i];
        const stated &s = want[i];
        SCOPED_TRACE(std::string(c.name) + " variant " + std::to_string(i));
        EXPECT_EQ(num_of(v, "index"), static_cast<long long>(i));
        EXPECT_EQ(num_of(v, "bandwidth"), s.bandwidth);
        EXPECT_EQ(num_of(v, "width"), s.width);
        EXPECT_EQ(num_of(v, "height"), s.height);
        EXPECT_EQ(str_of(v, "codecs"), s.codecs);
        EXPECT_EQ(str_of(v, "audio_group"), s.audio_group);
        EXPECT_EQ(str_of(v, "audio_language"), s.audio_language);
        // The variant's video stream as ffprobe numbers it: HLS variants
        // are programs, DASH representations are streams in manifest order
        // here (video sets first).
        const std::vector<int> streams = c.dash ? std::vector<int>{static_cast<int>(i)}
                                                : (i < probe.programs.size() ? probe.programs[i] : std::vector<int>{});
        int video = -1;
        for (int st : streams)
            if (probe.video_rate.count(st)) video = st;
        const json *rate = member(v, "frame_rate");
        ASSERT_TRUE(rate && rate->IsNumber());
        EXPECT_DOUBLE_EQ(rate->GetDouble(), video >= 0 ? probe.video_rate.at(video) : 0.0);
        const json *p = member(v, "playing");
        ASSERT_TRUE(p && p->IsBool());
        EXPECT_EQ(p->GetBool(), video >= 0 && video == sel_video);
        playing += p->GetBool() ? 1 : 0;
        if (c.dash) {
            EXPECT_EQ(str_of(v, "type"), s.width ? "video" : "audio");
        }
    }
    EXPECT_EQ(playing, 1) << doc;
    const json *format = member(d, "format");
    ASSERT_NE(format, nullptr);
    const json *live = member(*format, "live");
    ASSERT_TRUE(live && live->IsBool());
    EXPECT_FALSE(live->GetBool());
    kova_close(e);
}

INSTANTIATE_TEST_SUITE_P(Manifests, Variants,
                         ::testing::Values(variant_case{"three variants", "hls", "master.m3u8", false},
                                           variant_case{"audio group", "hls", "agroup.m3u8", false},
                                           variant_case{"dash", "dash", "manifest.mpd", true}),
                         [](const auto &param_info) {
                             const std::string m = param_info.param.manifest;
                             return m.substr(0, m.find('.'));
                         });

TEST(VariantsCli, KovaInfoListsThem)
{
    KT_REQUIRE_MEDIA("hls/agroup.m3u8");
    kt::http_server server({kt::media("hls")});
    ASSERT_TRUE(server.ok());
    const kt::command_result r = kt::run_command(std::string(KOVA_CLI_PATH) + " info " + kt::shell_quote(server.url("agroup.m3u8")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("variants: 2\n"), std::string::npos) << r.out;
    // Nothing limits the local server: the opening's fetches allow the
    // higher variant, which plays.
    EXPECT_NE(r.out.find("  #0 235 kb/s 160x120 25 fps avc1.64000c,mp4a.40.2 audio group_aud [en]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  #1 510 kb/s 320x240 25 fps avc1.64000d,mp4a.40.2 audio group_aud [en] playing\n"), std::string::npos) << r.out;
    // A plain file lists none.
    KT_REQUIRE_MEDIA("h264.mp4");
    const kt::command_result plain = kt::run_command(std::string(KOVA_CLI_PATH) + " info " + kt::shell_quote(kt::media("h264.mp4")));
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("variants:"), std::string::npos) << plain.out;
}

// --- manifest reading ------------------------------------------------------------------------

TEST(ManifestText, RelativeReferencesResolveAsAServerTakesThem)
{
    const struct {
        const char *base, *ref, *want;
    } cases[] = {
        {"http://h:1/a/b/master.m3u8", "v0.m3u8", "http://h:1/a/b/v0.m3u8"},
        {"http://h:1/a/b/master.m3u8?tok=1", "v0.m3u8", "http://h:1/a/b/v0.m3u8"},
        {"http://h:1/a/b/master.m3u8", "../c/v0.m3u8", "http://h:1/a/c/v0.m3u8"},
        {"http://h:1/a/b/master.m3u8", "./v0.m3u8?x=2", "http://h:1/a/b/v0.m3u8?x=2"},
        {"http://h:1/a/b/master.m3u8", "/top.m3u8", "http://h:1/top.m3u8"},
        {"https://h:1/a/master.m3u8", "//other:2/x.vtt", "https://other:2/x.vtt"},
        {"http://h:1/a/master.m3u8", "http://z/abs.m3u8", "http://z/abs.m3u8"},
        {"http://h:1", "v.m3u8", "http://h:1/v.m3u8"},
        {"dir/sub/master.m3u8", "v0.m3u8", "dir/sub/v0.m3u8"},
    };
    for (const auto &c : cases) EXPECT_EQ(kova_url_resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(ManifestText, MasterAttributesWithQuotedCommas)
{
    kova_hls_master m;
    kova_hls_parse_master("#EXTM3U\r\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"de\",NAME=\"x,y\",DEFAULT=NO,URI=\"d.m3u8\"\r\n"
                          "#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\",BANDWIDTH=800000,RESOLUTION=640x360,"
                          "FRAME-RATE=29.970,AUDIO=\"a\"\r\nlow/index.m3u8\r\n",
                          &m);
    ASSERT_TRUE(m.is_master);
    ASSERT_EQ(m.variants.size(), 1u);
    EXPECT_EQ(m.variants[0].codecs, "avc1.4d401f,mp4a.40.2");
    EXPECT_EQ(m.variants[0].bandwidth, 800000);
    EXPECT_EQ(m.variants[0].width, 640);
    EXPECT_EQ(m.variants[0].height, 360);
    EXPECT_DOUBLE_EQ(m.variants[0].frame_rate, 29.97);
    EXPECT_EQ(m.variants[0].audio_group, "a");
    EXPECT_EQ(m.variants[0].uri, "low/index.m3u8");
    ASSERT_EQ(m.renditions.size(), 1u);
    EXPECT_EQ(m.renditions[0].name, "x,y");
    EXPECT_EQ(m.renditions[0].language, "de");
    EXPECT_EQ(m.renditions[0].uri, "d.m3u8");
    EXPECT_FALSE(m.renditions[0].is_default);
}

} // namespace
