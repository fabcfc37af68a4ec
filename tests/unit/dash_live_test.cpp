// Live DASH: a manifest of type "dynamic" that FFmpeg's dash muxer keeps
// writing during the test. It plays at the live edge with every picture
// once and in order across manifest refreshes, reports no duration, seeks
// inside its window only, and a refresh that stalls is reported, not
// waited on. The manifest text itself: segments read from timelines and
// from durations, and the static stretches FFmpeg's reader is given.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/dash_live.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/live_writer.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::read_text;

constexpr int64_t kSecond = 10000000;
constexpr int64_t kFrame = kSecond / 24;

// --- the manifest as text ---------------------------------------------------------------------

TEST(DashLiveText, IsoTimesAndDurations)
{
    EXPECT_EQ(kova_iso_date_ms("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(kova_iso_date_ms("2026-12-26T05:37:54.419Z"), 1798263474419LL);
    EXPECT_EQ(kova_iso_date_ms("2026-12-26T06:37:54.419+01:00"), 1798263474419LL);
    EXPECT_EQ(kova_iso_date_ms("2026-12-26T04:07:54.419-01:30"), 1798263474419LL);
    EXPECT_EQ(kova_iso_date_ms("yesterday"), -1);
    EXPECT_EQ(kova_iso_date_ms("2026-13-26T05:37:54Z"), -1);
    EXPECT_EQ(kova_iso_duration_ms("PT5.0S"), 5000);
    EXPECT_EQ(kova_iso_duration_ms("PT1M2.5S"), 62500);
    EXPECT_EQ(kova_iso_duration_ms("P1DT2H"), 93600000);
    EXPECT_EQ(kova_iso_duration_ms("PT0.25S"), 250);
    EXPECT_EQ(kova_iso_duration_ms("P1M"), -1);  // a month has no fixed length
    EXPECT_EQ(kova_iso_duration_ms("5S"), -1);
    EXPECT_EQ(kova_iso_duration_ms("PTxS"), -1);
}

const char *const kTimeline =
    "<MPD type=\"dynamic\" minimumUpdatePeriod=\"PT2S\" availabilityStartTime=\"2026-12-26T05:00:00Z\">\n"
    "<Period id=\"0\" start=\"PT0.0S\">\n"
    "<AdaptationSet id=\"0\" contentType=\"video\">\n"
    "<Representation id=\"v\" bandwidth=\"1\">\n"
    "<SegmentTemplate timescale=\"12288\" initialization=\"i-$RepresentationID$.m4s\" "
    "media=\"c-$RepresentationID$-$Number%05d$.m4s\" startNumber=\"7\">\n"
    "<SegmentTimeline><S t=\"73728\" d=\"12288\" r=\"2\" /><S d=\"6144\" /><S t=\"122880\" d=\"12288\" /></SegmentTimeline>\n"
    "</SegmentTemplate>\n</Representation>\n</AdaptationSet>\n"
    "<AdaptationSet id=\"1\" contentType=\"audio\">\n"
    "<SegmentTemplate timescale=\"48000\" duration=\"96000\" startNumber=\"1\" media=\"a-$Number$.m4s\" />\n"
    "<Representation id=\"a\" bandwidth=\"1\" />\n"
    "</AdaptationSet>\n</Period>\n</MPD>\n";

// Segments as (number, t, d).
std::vector<std::vector<int64_t>> segments_of(const kova_dash_template &t)
{
    std::vector<std::vector<int64_t>> out;
    for (const kova_dash_segment &s : t.segments) out.push_back({s.number, s.t, s.d});
    return out;
}

TEST(DashLiveText, TimelinesAndDurationsGiveTheSegments)
{
    // 11 s after the availability start: the audio template's 2 s segments
    // 0..4 are complete (the sixth ends at 12 s).
    const int64_t now = kova_iso_date_ms("2026-12-26T05:00:11Z");
    kova_dash_live live;
    kova_dash_parse_live(kTimeline, now, &live);
    EXPECT_TRUE(live.dynamic);
    EXPECT_TRUE(live.usable);
    EXPECT_EQ(live.update_ms, 2000);
    ASSERT_EQ(live.templates.size(), 2u);
    EXPECT_EQ(segments_of(live.templates[0]),
              (std::vector<std::vector<int64_t>>{{7, 73728, 12288}, {8, 86016, 12288}, {9, 98304, 12288}, {10, 110592, 6144},
                                                 {11, 122880, 12288}}));
    EXPECT_EQ(live.templates[0].ids, std::vector<std::string>{"v"});
    EXPECT_EQ(segments_of(live.templates[1]),
              (std::vector<std::vector<int64_t>>{{1, 0, 96000}, {2, 96000, 96000}, {3, 192000, 96000}, {4, 288000, 96000},
                                                 {5, 384000, 96000}}));
    // The set's template serves the representation stated after it.
    EXPECT_EQ(live.templates[1].ids, std::vector<std::string>{"a"});
    ASSERT_NE(kova_dash_template_of(live, "a"), nullptr);
    EXPECT_EQ(kova_dash_template_of(live, "a"), &live.templates[1]);
    EXPECT_EQ(kova_dash_template_of(live, "x"), nullptr);

    // The segment holding a time: the last one starting at or before it.
    const kova_dash_template &v = live.templates[0];
    EXPECT_EQ(kova_dash_segment_at(v, 0), 0u);
    EXPECT_EQ(kova_dash_segment_at(v, 86015), 0u);
    EXPECT_EQ(kova_dash_segment_at(v, 86016), 1u);
    EXPECT_EQ(kova_dash_segment_at(v, 116735), 3u);
    EXPECT_EQ(kova_dash_segment_at(v, 999999), 4u);
}

TEST(DashLiveText, TimeShiftDepthBoundsADurationTemplate)
{
    std::string text = kTimeline;
    text.replace(text.find("minimumUpdatePeriod"), 0, "timeShiftBufferDepth=\"PT4.5S\" ");
    kova_dash_live live;
    kova_dash_parse_live(text, kova_iso_date_ms("2026-12-26T05:00:11Z"), &live);
    ASSERT_EQ(live.templates.size(), 2u);
    // 4.5 s hold two whole 2 s segments: the newest two of the five.
    EXPECT_EQ(segments_of(live.templates[1]), (std::vector<std::vector<int64_t>>{{4, 288000, 96000}, {5, 384000, 96000}}));
    // Before the availability start nothing is there yet.
    kova_dash_parse_live(text, kova_iso_date_ms("2026-12-26T04:59:00Z"), &live);
    EXPECT_TRUE(live.templates[1].segments.empty());
}

TEST(DashLiveText, WhatTheStretchesCannotFollowIsNotUsable)
{
    const std::string base = kTimeline;
    const struct {
        const char *name, *from, *to;
    } cases[] = {
        {"repeat to the end", "r=\"2\"", "r=\"-1\""},
        {"segment list", "<Representation id=\"a\" bandwidth=\"1\" />",
         "<Representation id=\"a\"><SegmentList><SegmentURL media=\"x\"/></SegmentList></Representation>"},
        {"two periods", "</Period>", "</Period><Period id=\"1\">"},
        {"no media", "media=\"c-", "nomedia=\"c-"},
        {"no end of the template", "</SegmentTemplate>\n</Representation>", "</Representation>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = base;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen(c.from), c.to);
        kova_dash_live live;
        kova_dash_parse_live(text, kova_iso_date_ms("2026-12-26T05:00:11Z"), &live);
        EXPECT_FALSE(live.usable);
    }
}

TEST(DashLiveText, StretchIsStaticFromTheChosenSegments)
{
    kova_dash_live live;
    kova_dash_parse_live(kTimeline, kova_iso_date_ms("2026-12-26T05:00:11Z"), &live);
    const std::string s = kova_dash_snapshot(kTimeline, live, {3, 4});
    // Read back as a manifest: static, each template from its chosen
    // segment on, numbered as before.
    EXPECT_NE(s.find("<MPD type=\"static\""), std::string::npos) << s;
    EXPECT_EQ(s.find("dynamic"), std::string::npos) << s;
    kova_dash_live back;
    kova_dash_parse_live(s, 0, &back);
    EXPECT_FALSE(back.dynamic);
    EXPECT_TRUE(back.usable) << s;
    ASSERT_EQ(back.templates.size(), 2u) << s;
    EXPECT_EQ(segments_of(back.templates[0]), (std::vector<std::vector<int64_t>>{{10, 110592, 6144}, {11, 122880, 12288}}));
    EXPECT_EQ(segments_of(back.templates[1]), (std::vector<std::vector<int64_t>>{{5, 384000, 96000}}));
    EXPECT_EQ(back.templates[1].ids, std::vector<std::string>{"a"});
    // The template's other attributes stay, its duration goes.
    EXPECT_NE(s.find("initialization=\"i-$RepresentationID$.m4s\""), std::string::npos) << s;
    EXPECT_EQ(s.find("duration=\"96000\""), std::string::npos) << s;
    // What lies outside the templates is unchanged.
    EXPECT_NE(s.find("<Representation id=\"a\" bandwidth=\"1\" />"), std::string::npos) << s;

    // A $Time$ template is numbered from 0: FFmpeg's reader takes the
    // number as the place in the timeline.
    std::string by_time = kTimeline;
    by_time.replace(by_time.find("c-$RepresentationID$-$Number%05d$.m4s"), 37, "c-$Time$.m4s");
    kova_dash_parse_live(by_time, kova_iso_date_ms("2026-12-26T05:00:11Z"), &live);
    ASSERT_TRUE(live.templates[0].by_time);
    const std::string t = kova_dash_snapshot(by_time, live, {2, 0});
    kova_dash_parse_live(t, 0, &back);
    ASSERT_EQ(back.templates.size(), 2u) << t;
    EXPECT_EQ(segments_of(back.templates[0]),
              (std::vector<std::vector<int64_t>>{{0, 98304, 12288}, {1, 110592, 6144}, {2, 122880, 12288}}));
}

// Texts from a server are unchecked: read without a fault, and giving no
// segment they do not state.
TEST(DashLiveText, HostileTextIsReadWithoutFault)
{
    const char *texts[] = {
        "",
        "<MPD type=\"dynamic\"",
        "<MPD type=\"dynamic\"><Period><SegmentTemplate media=\"x\" timescale=\"0\"><SegmentTimeline><S d=\"-5\"/>",
        "<MPD><Period><SegmentTemplate media=\"$Number$\" timescale=\"1\"><SegmentTimeline>"
        "<S t=\"9223372036854775807\" d=\"9223372036854775807\" r=\"3\"/></SegmentTimeline></SegmentTemplate></Period></MPD>",
        "<MPD availabilityStartTime=\"1970-01-01T00:00:00Z\" timeShiftBufferDepth=\"PT99999999999S\"><Period>"
        "<SegmentTemplate media=\"$Number$\" timescale=\"1\" duration=\"1\"/></Period></MPD>",
        "<MPD><Period><SegmentTemplate media=\"$Number$\"><SegmentTimeline><S d=\"1\" r=\"999999999\"/>"
        "</SegmentTimeline></SegmentTemplate></Period></MPD>",
        "<<<SegmentTemplate>>>=\"'</SegmentTemplate>",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        kova_dash_live live;
        kova_dash_parse_live(t, kova_iso_date_ms("2026-12-26T05:00:11Z"), &live);
        for (const kova_dash_template &tp : live.templates) {
            EXPECT_LE(tp.segments.size(), 20000u);
            for (const kova_dash_segment &s : tp.segments) EXPECT_GT(s.d, 0);
        }
        std::vector<size_t> first(live.templates.size(), 0);
        (void)kova_dash_snapshot(t, live, first);
    }
}

// --- a live manifest during playback ----------------------------------------------------------

// What FFmpeg's dash muxer writes of a sliding window of five 1 s
// segments is also linked into keep/ by sweep(), so that the test can
// decode what was served after the muxer deleted it.
void sweep(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *ent = readdir(d)) {
        const std::string name = ent->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".m4s") != 0) continue;
        link((dir + "/" + name).c_str(), (dir + "/keep/" + name).c_str());
    }
    closedir(d);
}

// The timeline of the muxer's manifest: the segment numbered first starts
// at t0 (timescale units), each lasting d, count of them.
struct window {
    long long first = -1, t0 = 0, d = 0, timescale = 0;
    int count = 0;
    bool dynamic = false;
    int64_t start_ticks(long long number) const { return (t0 + (number - first) * d) * kSecond / timescale; }
    long long last() const { return first + count - 1; }
};

window window_of(const std::string &text)
{
    window w;
    std::smatch m;
    w.dynamic = text.find("type=\"dynamic\"") != std::string::npos;
    if (std::regex_search(text, m, std::regex("timescale=\"([0-9]+)\"[^>]*startNumber=\"([0-9]+)\"")) ||
        std::regex_search(text, m, std::regex("timescale=\"([0-9]+)\"()"))) {
        w.timescale = std::stoll(m[1]);
        w.first = m[2].length() ? std::stoll(m[2]) : 1;
    }
    // The muxer writes one S for the whole window: t, d and repeats.
    if (std::regex_search(text, m, std::regex("<S t=\"([0-9]+)\" d=\"([0-9]+)\"( r=\"([0-9]+)\")?"))) {
        w.t0 = std::stoll(m[1]);
        w.d = std::stoll(m[2]);
        w.count = 1 + (m[4].length() ? std::stoi(m[4]) : 0);
    }
    return w;
}

long long status_num(kova_engine *e, const char *key)
{
    rapidjson::Document d;
    d.Parse(kova_status_json(e));
    if (!d.IsObject() || !d.HasMember(key) || !d[key].IsInt64()) return -999;
    return d[key].GetInt64();
}

// The pictures of the segments kept, as framemd5 gives them: hash by
// presentation time in ticks.
std::map<int64_t, std::string> picture_hashes(const std::string &dir, long long from, long long to)
{
    std::string cat = "cat " + kt::shell_quote(dir + "/keep/init-stream0.m4s");
    for (long long k = from; k <= to; k++) {
        char name[64];
        snprintf(name, sizeof name, "/keep/chunk-stream0-%05lld.m4s", k);
        cat += " " + kt::shell_quote(dir + name);
    }
    const kt::command_result r =
        kt::run_command(cat + " > " + kt::shell_quote(dir + "/joined.mp4") + " && ffmpeg -v error -copyts -i " +
                        kt::shell_quote(dir + "/joined.mp4") + " -map 0:v:0 -f framemd5 -");
    std::map<int64_t, std::string> out;
    std::istringstream in(r.out);
    long long tb = 0;
    for (std::string line; std::getline(in, line);) {
        if (sscanf(line.c_str(), "#tb 0: 1/%lld", &tb) == 1) continue;
        if (line.empty() || line[0] == '#' || tb <= 0) continue;
        long long dts = 0, pts = 0;
        char md5[40] = {};
        if (sscanf(line.c_str(), "0, %lld, %lld, %*d, %*d, %32s", &dts, &pts, md5) == 3)
            out[pts * kSecond / tb] = md5;
    }
    return out;
}

enum class stall { writer_killed, server_gone };

class LiveDash : public ::testing::TestWithParam<stall> {};

TEST_P(LiveDash, PlaysAtTheEdgeFollowsRefreshesAndReportsAStall)
{
    kt::temp_dir dir;
    ASSERT_EQ(kt::run_command("mkdir " + kt::shell_quote(dir.file("keep"))).status, 0);
    kt::live_writer writer(dir.path(), "-f dash -seg_duration 1 -window_size 5 -extra_window_size 0 -streaming 0 live.mpd");
    ASSERT_TRUE(writer.ok());
    auto server = std::make_unique<kt::http_server>(kt::http_server_options{dir.path()});
    ASSERT_TRUE(server->ok());
    const std::string mpd = dir.file("live.mpd");
    window before;
    for (int i = 0; i < 300 && before.count < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before = window_of(read_text(mpd));
        sweep(dir.path());
    }
    ASSERT_EQ(before.count, 5) << read_text(mpd);
    ASSERT_TRUE(before.dynamic);

    kt::recording_host host;
    host.hash_pictures();
    kova_engine *e = kova_open_path(server->url("live.mpd").c_str(), "{\"drop_ms\":100000,\"read_timeout_ms\":1500}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const window after = window_of(read_text(mpd));
    ASSERT_EQ(host.install(e), 0);
    rapidjson::Document info;
    info.Parse(kova_info_json(e));
    ASSERT_TRUE(info.IsObject() && info.HasMember("format"));
    const auto &format = info["format"];
    ASSERT_TRUE(format.HasMember("live") && format["live"].IsBool());
    EXPECT_TRUE(format["live"].GetBool()) << kova_info_json(e);
    ASSERT_TRUE(format.HasMember("duration_ticks"));
    EXPECT_EQ(format["duration_ticks"].GetInt64(), 0);
    EXPECT_EQ(kova_duration_ticks(e), 0);

    // The live edge: the start of the third segment from the end of a
    // window between those read before and after the open.
    const int64_t start = kova_start_time_ticks(e);
    std::set<int64_t> edges;
    for (long long k = before.last() - 2; k <= after.last() - 2; k++) edges.insert(before.start_ticks(k));
    EXPECT_TRUE(edges.count(start)) << start << " is no edge of the windows " << before.first << "+" << before.count
                                    << " .. " << after.first << "+" << after.count;

    // Five seconds of playback: every picture once, in order, the content
    // of the segments served, and beyond the window the open saw.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_GE(kova_pump(e, 20), 0) << kova_last_error(e);
        sweep(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    ASSERT_GE(shown.size(), 72u) << kova_status_json(e);
    EXPECT_EQ(shown.front().pts, 0);
    for (size_t i = 1; i < shown.size(); i++) {
        const int64_t step = shown[i].pts - shown[i - 1].pts;
        ASSERT_TRUE(step >= kFrame - 1 && step <= kFrame + 1) << i << ": " << shown[i - 1].pts << " -> " << shown[i].pts;
    }
    const int64_t reached = start + shown.back().pts;
    EXPECT_GT(reached, after.start_ticks(after.last() + 1)) << "no picture from a refreshed manifest";
    EXPECT_EQ(status_num(e, "live_stalled"), 0) << kova_status_json(e);
    const long long first_played = before.first + (start - before.start_ticks(before.first)) / (before.d * kSecond / before.timescale);
    const long long last_played = before.first + (reached - before.start_ticks(before.first)) / (before.d * kSecond / before.timescale);
    const std::map<int64_t, std::string> oracle = picture_hashes(dir.path(), first_played, last_played);
    ASSERT_FALSE(oracle.empty());
    for (size_t i = 0; i < shown.size(); i++) {
        const auto it = oracle.find(start + shown[i].pts);
        ASSERT_NE(it, oracle.end()) << "picture " << i << " at " << shown[i].pts;
        EXPECT_EQ(shown[i].md5, it->second) << "picture " << i;
    }

    // Seeks stay in the window: before its first segment lands on that
    // segment's start, past the live edge on the edge, inside it on the
    // picture asked for. The window may move by one segment meanwhile.
    auto one_of = [](int64_t v, int64_t a, int64_t b) { return v == a || v == b; };
    const struct {
        const char *name;
        int where; // -1 before the window, 1 past the edge, 0 half a second into its second segment
    } seeks[] = {{"before the window", -1}, {"past the edge", 1}, {"inside", 0}};
    for (const auto &sk : seeks) {
        SCOPED_TRACE(sk.name);
        const window w = window_of(read_text(mpd));
        const long long k = sk.where > 0 ? w.last() - 2 : sk.where < 0 ? w.first : w.first + 1;
        const int64_t target = sk.where > 0 ? 1000 * kSecond : sk.where < 0 ? -100 * kSecond : w.start_ticks(k) - start + kSecond / 2;
        ASSERT_EQ(kova_seek(e, target, 0), 0) << kova_last_error(e);
        const int64_t landed = kova_last_seek_landed_ticks(e);
        if (sk.where == 0) EXPECT_EQ(landed, target);
        else
            EXPECT_TRUE(one_of(landed, w.start_ticks(k) - start, w.start_ticks(k + 1) - start))
                << landed << " for segment " << k << " at " << w.start_ticks(k) - start;
        const size_t from = host.calls(kt::slot::video_present).size();
        for (int i = 0; i < 200 && host.calls(kt::slot::video_present).size() < from + 12; i++) {
            ASSERT_GE(kova_pump(e, 20), 0) << kova_last_error(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<kt::call> presents = host.calls(kt::slot::video_present);
        ASSERT_GE(presents.size(), from + 12);
        EXPECT_EQ(presents[from].pts, landed);
        for (size_t i = from + 1; i < presents.size(); i++) {
            const int64_t step = presents[i].pts - presents[i - 1].pts;
            ASSERT_TRUE(step >= kFrame - 1 && step <= kFrame + 1) << presents[i - 1].pts << " -> " << presents[i].pts;
        }
    }

    // The stall: pumping goes on returning, and says what happened.
    if (GetParam() == stall::writer_killed) writer.stop();
    else server.reset();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int last = 0;
    while (status_num(e, "live_stalled") == 0 && std::chrono::steady_clock::now() < limit) {
        ASSERT_GE(last, 0) << kova_last_error(e);
        last = kova_pump(e, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long long stalled = status_num(e, "live_stalled");
    const std::string error = kova_last_error(e);
    EXPECT_LT(last, 0) << "the stall is the pump's error";
    if (GetParam() == stall::writer_killed) {
        EXPECT_EQ(stalled, 1) << kova_status_json(e);
        // Two of its 1 s segments are longer than the read limit.
        EXPECT_EQ(error, "live manifest not refreshed within 2000 ms (the source stalled)");
    } else {
        EXPECT_EQ(stalled, 2) << kova_status_json(e);
        EXPECT_EQ(error.rfind("live manifest refresh failed: ", 0), 0u) << error;
    }
    // Pumping goes on answering after the report.
    for (int i = 0; i < 10; i++) EXPECT_GE(kova_pump(e, 20), 0) << kova_last_error(e);
    EXPECT_EQ(status_num(e, "live_stalled"), stalled);
    kova_close(e);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LiveDash, ::testing::Values(stall::writer_killed, stall::server_gone),
                         [](const auto &param_info) {
                             return param_info.param == stall::writer_killed ? "writer_killed" : "server_gone";
                         });

} // namespace
