// Adaptive sources: the variants of HLS master playlists and DASH manifests
// in the info document and in `kova info`, live playlists, and the WebVTT
// renditions of HLS.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/playlist.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/live_writer.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::read_text;
using kt::write_text;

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

// Texts from a server are unchecked: whatever they hold is read without a
// fault (the sanitizer builds catch one) and gives nothing it does not say.
TEST(ManifestText, HostileTextIsReadWithoutFault)
{
    const char *texts[] = {
        "",
        "#EXT-X-STREAM-INF:",
        "#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999999,RESOLUTION=99999999999x99999999999,FRAME-RATE=1e999",
        "#EXT-X-STREAM-INF:CODECS=\"unterminated\nv.m3u8",
        "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"\"\"\",=,==,\"",
        "#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1e308,\na.ts\n#EXTINF:nan,\nb.ts",
        "#EXT-X-MEDIA-SEQUENCE:-9223372036854775808\n#EXTINF:-5,\na.ts",
        "<MPD type=\"dynamic\"><AdaptationSet lang=\"en\"><Representation width=\"-1\" height=\"99999999999\" "
        "bandwidth=\"1\" frameRate=\"1/0\"",
        "<Representation id=\"a\" codecs=\"x\" ><Representation =\"\" id=><AdaptationSet",
        "<<<>>>=\"'",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        kova_hls_master m;
        kova_hls_parse_master(t, &m);
        for (const kova_manifest_variant &v : m.variants) {
            EXPECT_GE(v.width, 0);
            EXPECT_GE(v.height, 0);
            EXPECT_GE(v.frame_rate, 0);
        }
        kova_hls_media media;
        kova_hls_parse_media(t, &media);
        kova_dash_manifest d;
        kova_dash_parse(t, &d);
        for (const kova_manifest_variant &v : d.representations) {
            EXPECT_GE(v.width, 0);
            EXPECT_GE(v.height, 0);
        }
        EXPECT_FALSE(kova_url_resolve(t, t).empty() && *t);
    }
    kova_hls_master m;
    kova_hls_parse_master("#EXT-X-STREAM-INF:RESOLUTION=99999999999x2\nv.m3u8\n", &m);
    ASSERT_EQ(m.variants.size(), 1u);
    EXPECT_EQ(m.variants[0].width, 0);
    EXPECT_EQ(m.variants[0].height, 0);
}

// --- live playlists --------------------------------------------------------------------------

constexpr int64_t kSecond = 10000000;

// The sequence number of the first segment and the count of a playlist.
struct window {
    long long first = -1;
    int count = 0;
    bool ended = false;
};

window window_of(const std::string &text)
{
    window w;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) w.first = std::stoll(m[1]);
    for (size_t at = 0; (at = text.find("#EXTINF:", at)) != std::string::npos; at++) w.count++;
    w.ended = text.find("#EXT-X-ENDLIST") != std::string::npos;
    return w;
}

std::string status_of(kova_engine *e)
{
    return kova_status_json(e);
}

long long status_num(kova_engine *e, const char *key)
{
    rapidjson::Document d;
    d.Parse(kova_status_json(e));
    return d.IsObject() ? num_of(d, key) : -999;
}

enum class stall { writer_killed, server_gone };

class LiveHls : public ::testing::TestWithParam<stall> {};

// Plays at the live edge, keeps playing across refreshes, and reports a
// refresh that stalls instead of hanging in it.
TEST_P(LiveHls, PlaysAtTheEdgeFollowsRefreshesAndReportsAStall)
{
    kt::temp_dir dir;
    // A sliding window of five 1 s segments.
    kt::live_writer writer(dir.path(), "-f hls -hls_time 1 -hls_list_size 5 -hls_flags delete_segments live.m3u8");
    ASSERT_TRUE(writer.ok());
    auto server = std::make_unique<kt::http_server>(kt::http_server_options{dir.path()});
    ASSERT_TRUE(server->ok());
    const std::string list = dir.file("live.m3u8");
    window before;
    for (int i = 0; i < 300 && before.count < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before = window_of(read_text(list));
    }
    ASSERT_EQ(before.count, 5) << read_text(list);
    ASSERT_FALSE(before.ended);
    // Segment k starts 1 s after segment k-1; the first one's own start
    // time from ffprobe anchors them.
    const kt::command_result first = kt::run_command(
        "ffprobe -v error -show_entries format=start_time -of csv=p=0 " +
        kt::shell_quote(dir.file("live" + std::to_string(before.first) + ".ts")));
    ASSERT_EQ(first.status, 0);
    const int64_t anchor = static_cast<int64_t>(std::llround(std::stod(first.out) * kSecond));
    auto segment_start = [&](long long k) { return anchor + (k - before.first) * kSecond; };

    kt::recording_host host;
    kova_engine *e = kova_open_path(server->url("live.m3u8").c_str(), "{\"drop_ms\":100000,\"read_timeout_ms\":1500}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const window after = window_of(read_text(list));
    ASSERT_EQ(host.install(e), 0);
    rapidjson::Document info;
    info.Parse(kova_info_json(e));
    ASSERT_TRUE(info.IsObject());
    const json *format = member(info, "format");
    ASSERT_NE(format, nullptr);
    ASSERT_TRUE(member(*format, "live") && member(*format, "live")->IsBool());
    EXPECT_TRUE(member(*format, "live")->GetBool()) << kova_info_json(e);
    EXPECT_EQ(num_of(*format, "duration_ticks"), 0);
    EXPECT_EQ(kova_duration_ticks(e), 0);

    // The live edge: three segments before the end of the window FFmpeg
    // read, which lies between the windows read before and after the open.
    const int64_t start = kova_start_time_ticks(e);
    EXPECT_GE(start, segment_start(before.first + before.count - 3)) << start;
    EXPECT_LT(start, segment_start(after.first + after.count - 3) + kSecond / 2) << start;

    // Three seconds of playback: every picture once, in order, and beyond
    // the window the open saw.
    std::vector<int64_t> shown;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_GE(kova_pump(e, 20), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const kt::call &c : host.calls(kt::slot::video_present)) shown.push_back(c.pts);
    ASSERT_GE(shown.size(), 48u) << status_of(e);
    for (size_t i = 1; i < shown.size(); i++) {
        const int64_t step = shown[i] - shown[i - 1];
        ASSERT_TRUE(step >= kSecond / 24 - 1 && step <= kSecond / 24 + 1) << i << ": " << shown[i - 1] << " -> " << shown[i];
    }
    EXPECT_EQ(shown.front(), 0);
    EXPECT_GT(start + shown.back(), segment_start(after.first + after.count)) << "no picture from a refreshed playlist";
    EXPECT_EQ(status_num(e, "live_stalled"), 0) << status_of(e);

    // Seeks are bounded to the window: before its first segment lands on
    // that segment's start, past the live edge on the edge (three segments
    // before the end). The window may move by one segment meanwhile.
    auto one_of = [](int64_t v, int64_t a, int64_t b) { return v == a || v == b; };
    const struct {
        const char *name;
        int64_t target;
        bool to_edge;
    } seeks[] = {{"before the window", -100 * kSecond, false}, {"past the edge", 1000 * kSecond, true}};
    for (const auto &sk : seeks) {
        SCOPED_TRACE(sk.name);
        const window w = window_of(read_text(list));
        const long long k = sk.to_edge ? w.first + w.count - 3 : w.first;
        ASSERT_EQ(kova_seek(e, sk.target, 0), 0) << kova_last_error(e);
        const int64_t landed = kova_last_seek_landed_ticks(e);
        EXPECT_TRUE(one_of(landed, segment_start(k) - start, segment_start(k + 1) - start))
            << landed << " for segment " << k << " at " << segment_start(k) - start;
        const size_t from = host.calls(kt::slot::video_present).size();
        for (int i = 0; i < 100 && host.calls(kt::slot::video_present).size() < from + 12; i++) {
            ASSERT_GE(kova_pump(e, 20), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<kt::call> presents = host.calls(kt::slot::video_present);
        ASSERT_GE(presents.size(), from + 12);
        EXPECT_EQ(presents[from].pts, landed);
        for (size_t i = from + 1; i < presents.size(); i++) {
            const int64_t step = presents[i].pts - presents[i - 1].pts;
            ASSERT_TRUE(step >= kSecond / 24 - 1 && step <= kSecond / 24 + 1) << presents[i - 1].pts << " -> " << presents[i].pts;
        }
    }

    // The stall: pumping goes on returning, and says what happened.
    if (GetParam() == stall::writer_killed) writer.stop();
    else server.reset();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_num(e, "live_stalled") == 0 && std::chrono::steady_clock::now() < limit) {
        ASSERT_GE(kova_pump(e, 20), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long long stalled = status_num(e, "live_stalled");
    const std::string error = kova_last_error(e);
    if (GetParam() == stall::writer_killed) {
        EXPECT_EQ(stalled, 1) << status_of(e);
        // FFmpeg either waits for the refresh until the read limit or gives
        // the end of its data: both name the stall.
        EXPECT_TRUE(error == "live playlist not refreshed within 1500 ms (the source stalled)" ||
                    error == "live playlist not refreshed: no new segment and no end (the source stalled)")
            << error;
    } else {
        EXPECT_EQ(stalled, 2) << status_of(e);
        EXPECT_EQ(error.rfind("live playlist refresh failed: ", 0), 0u) << error;
    }
    kova_close(e);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LiveHls, ::testing::Values(stall::writer_killed, stall::server_gone),
                         [](const auto &param_info) {
                             return param_info.param == stall::writer_killed ? "writer_killed" : "server_gone";
                         });

// --- WebVTT renditions ------------------------------------------------------------------------

struct cue_seen {
    int64_t start = 0, end = 0;
    std::string text;
    bool operator==(const cue_seen &o) const { return start == o.start && end == o.end && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const cue_seen &c)
{
    return os << c.start << "-" << c.end << " " << c.text;
}

// "[hh:]mm:ss.mmm" in ticks.
int64_t vtt_ticks(const std::string &t)
{
    int h = 0, m = 0, sec = 0, ms = 0;
    if (sscanf(t.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) {
        h = 0;
        sscanf(t.c_str(), "%d:%d.%d", &m, &sec, &ms);
    }
    return ((h * 3600LL + m * 60 + sec) * 1000 + ms) * 10000;
}

// The cues of the .vtt files a rendition playlist lists, read by the test,
// each moved by shift ticks.
std::vector<cue_seen> cues_of_files(const std::string &dir, const std::string &list, int64_t shift)
{
    std::vector<cue_seen> out;
    std::istringstream in(read_text(dir + "/" + list));
    for (std::string seg; std::getline(in, seg);) {
        if (seg.empty() || seg[0] == '#') continue;
        std::istringstream vtt(read_text(dir + "/" + seg));
        std::string line;
        while (std::getline(vtt, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, std::regex("^([0-9:.]+) --> ([0-9:.]+)"))) continue;
            cue_seen c{vtt_ticks(m[1]) + shift, vtt_ticks(m[2]) + shift, ""};
            std::getline(vtt, c.text);
            out.push_back(c);
        }
    }
    return out;
}

// The cues of the engine's subtitle stream index.
std::vector<cue_seen> engine_cues(kova_engine *e, int index)
{
    std::vector<cue_seen> out;
    const int n = kova_sub_count(e);
    for (int i = 0; i < n; i++) {
        if (kova_sub_index_at(e, i) != index) continue;
        rapidjson::Document d;
        d.Parse(kova_sub_json(e, i));
        if (!d.IsObject()) continue;
        std::string text = str_of(d, "text");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out.push_back({num_of(d, "start_ticks"), num_of(d, "end_ticks"), text});
    }
    return out;
}

class WebVttRenditions : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("hls/vtt.m3u8");
        ASSERT_EQ(kt::run_command("cp " + kt::shell_quote(kt::media("hls")) + "/vtt* " + kt::shell_quote(dir.path())).status, 0);
        master = read_text(kt::media("hls/vtt.m3u8"));
        ASSERT_NE(master.find("URI=\"vtt0_vtt.m3u8\""), std::string::npos) << master;
    }
    // The subtitle streams of the open source: index and stream document.
    static std::vector<std::pair<int, std::string>> subtitle_streams(kova_engine *e)
    {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; i < kova_nb_streams(e); i++) {
            const std::string doc = kova_stream_json(e, i);
            if (doc.find("\"kind\":\"subtitle\"") != std::string::npos) out.emplace_back(i, doc);
        }
        return out;
    }
    kt::temp_dir dir;
    std::string master;
};

// FFmpeg's muxer writes no timestamp map: the cue times are the
// presentation's own, as the .vtt files say.
TEST_F(WebVttRenditions, CuesComeOutAtTheTimesOfTheVttFiles)
{
    kt::http_server server({dir.path()});
    ASSERT_TRUE(server.ok());
    const std::vector<cue_seen> want = cues_of_files(dir.path(), "vtt0_vtt.m3u8", 0);
    ASSERT_EQ(want.size(), 2u);
    kova_engine *e = kova_open_path(server.url("vtt.m3u8").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const auto subs = subtitle_streams(e);
    ASSERT_EQ(subs.size(), 1u) << kova_info_json(e);
    rapidjson::Document d;
    d.Parse(subs[0].second.c_str());
    ASSERT_TRUE(d.IsObject());
    EXPECT_EQ(str_of(d, "codec"), "webvtt");
    EXPECT_EQ(str_of(d, "language"), "en");
    EXPECT_EQ(str_of(d, "title"), "English");
    EXPECT_EQ(num_of(d, "external"), 1);
    EXPECT_EQ(engine_cues(e, subs[0].first), want);
    kova_close(e);
}

// With an X-TIMESTAMP-MAP a segment's LOCAL time is the MPEG-TS time
// MPEGTS; engine times count from the source's start.
TEST_F(WebVttRenditions, TimestampMapMovesTheCuesOntoTheVideo)
{
    const kt::command_result probe = kt::run_command("ffprobe -v error -show_entries format=start_time -of csv=p=0 " +
                                                     kt::shell_quote(dir.file("vtt0.m3u8")));
    ASSERT_EQ(probe.status, 0);
    const long long start90k = std::llround(std::stod(probe.out) * 90000);
    // Segment 0: LOCAL 10 s is 0.5 s after the start; segment 1: LOCAL 0 is
    // 2 s after it.
    write_text(dir.file("a.vtt"), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + std::to_string(start90k + 45000) +
                                      ",LOCAL:00:00:10.000\n\n00:00:10.250 --> 00:00:11.000\nmapped one\n");
    write_text(dir.file("b.vtt"), "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00.000,MPEGTS:" + std::to_string(start90k + 180000) +
                                      "\n\n00:01.500 --> 00:02.000 line:80%\nmapped two\n");
    write_text(dir.file("mapped.m3u8"),
               "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\na.vtt\n#EXTINF:2.0,\nb.vtt\n#EXT-X-ENDLIST\n");
    std::string list = master;
    list.replace(list.find("vtt0_vtt.m3u8"), 13, "mapped.m3u8");
    write_text(dir.file("vtt.m3u8"), list);
    kt::http_server server({dir.path()});
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(server.url("vtt.m3u8").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const auto subs = subtitle_streams(e);
    ASSERT_EQ(subs.size(), 1u) << kova_info_json(e);
    const int64_t s = 10000000;
    EXPECT_EQ(engine_cues(e, subs[0].first),
              (std::vector<cue_seen>{{s * 3 / 4, s * 3 / 2, "mapped one"}, {s * 7 / 2, s * 4, "mapped two"}}));
    kova_close(e);
}

// A rendition that cannot be had is left out; the source still opens.
TEST_F(WebVttRenditions, MissingRenditionLeavesTheRestPlaying)
{
    std::string list = master;
    list.replace(list.find("vtt0_vtt.m3u8"), 13, "gone.m3u8");
    write_text(dir.file("vtt.m3u8"), list);
    kt::http_server server({dir.path()});
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(server.url("vtt.m3u8").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_TRUE(subtitle_streams(e).empty()) << kova_info_json(e);
    EXPECT_EQ(std::string(kova_last_error(e)), "");
    EXPECT_GE(kova_nb_streams(e), 1);
    kova_close(e);
}

} // namespace
