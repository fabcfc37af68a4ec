// The video representations of a DASH manifest as variants: the host's
// choice, the caps, and the adaptation to the bandwidth of a real server on
// 127.0.0.1 whose limit the test changes while playing. The oracle is ffmpeg
// decoding each representation's own stream of the same manifest: the
// pictures presented across switches are one representation's or another's
// at each time, each once and in order, and the audio is ffmpeg's, sample
// for sample.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int kRepresentations = 3; // video; the audio one is index 3

long long status_number(kova_engine *e, const char *name)
{
    const std::string doc = kova_status_json(e);
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = doc.find(key);
    return at == std::string::npos ? -2 : std::stoll(doc.substr(at + key.size()));
}

// Requests for video media segments ("chunk-streamR-N.m4s") in the order
// made, as "R-N".
std::vector<std::string> video_chunk_requests(const std::string &log)
{
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("chunk-stream");
        if (at == std::string::npos) continue;
        const std::string chunk = line.substr(at + 12, line.find(".m4s") - at - 12);
        if (chunk[0] - '0' < kRepresentations) out.push_back(chunk);
    }
    return out;
}

int representation_of(const std::string &chunk)
{
    return chunk[0] - '0';
}

// framemd5 hashes of each representation of a manifest, by representation.
const std::vector<std::string> &hashes_of(const std::string &manifest, int representation)
{
    static std::map<std::string, std::vector<std::string>> cache;
    const std::string key = manifest + "#" + std::to_string(representation);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, kt::ffmpeg_frame_hashes(kt::media(manifest), "0:v:" + std::to_string(representation)))
                 .first;
    return it->second;
}

// The clock of these hosts follows the audio written, which runs ahead of
// pictures that wait for a segment: no picture counts as late, so that
// every one the switches deliver is presented.
const char *const kNoLateDrops = "{\"drop_ms\":3600000}";


// Every picture of the manifest once, in order, each the picture of some
// representation at that place; returns the representation of each.
std::vector<int> check_pictures(const kt::recording_host &host, const std::string &manifest)
{
    std::vector<int> from;
    const std::vector<kt::call> shown = host.calls(slot::video_present);
    EXPECT_EQ(shown.size(), hashes_of(manifest, 0).size());
    const int64_t period = KOVA_TICKS / 25;
    for (size_t i = 0; i < shown.size(); i++) {
        // Placed by its time: one missing picture fails once, not for all
        // that follow.
        const size_t at = static_cast<size_t>((shown[i].pts - shown[0].pts) / period);
        int r = -1;
        for (int k = 0; k < kRepresentations && r < 0; k++)
            if (at < hashes_of(manifest, k).size() && hashes_of(manifest, k)[at] == shown[i].md5) r = k;
        EXPECT_GE(r, 0) << "picture " << i << " (time " << shown[i].pts << ") is no representation's picture " << at;
        if (i > 0) {
            EXPECT_EQ(shown[i].pts - shown[i - 1].pts, period) << "picture " << i;
        }
        from.push_back(r);
    }
    return from;
}

// Audio writes follow each other without gap or overlap, and the samples
// are ffmpeg's, to the last packet (FFmpeg's reader reports the end of all
// when the video ends).
void check_audio(const kt::recording_host &host, const std::string &manifest)
{
    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_FALSE(writes.empty());
    for (size_t i = 1; i < writes.size(); i++) {
        // The AAC priming packet, before the start, is written at the start.
        if (i == 1 && writes[0].pts == 0 && writes[1].pts == 0) continue;
        const int64_t end = writes[i - 1].pts + static_cast<int64_t>(writes[i - 1].frames) * KOVA_TICKS / 48000;
        EXPECT_NEAR(static_cast<double>(writes[i].pts), static_cast<double>(end), 5.0) << "write " << i;
    }
    const std::vector<float> want = kt::ffmpeg_f32le(kt::media(manifest));
    const std::vector<float> &got = host.pcm();
    ASSERT_EQ(got.size(), want.size());
    size_t same = 0;
    while (same < got.size() && got[same] == want[same]) same++;
    EXPECT_EQ(same, got.size()) << "first difference at sample " << same;
}

// Where a switch leaves the pictures: the representations in the order
// they played, each run once.
std::vector<int> runs(const std::vector<int> &from)
{
    std::vector<int> out;
    for (int r : from)
        if (out.empty() || out.back() != r) out.push_back(r);
    return out;
}

class DashVariants : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("dash/manifest.mpd");
        KT_REQUIRE_MEDIA("dashabr/abr.mpd");
        log = dir.file("requests.log");
    }
    void serve(const std::string &directory)
    {
        kt::http_server_options o{kt::media(directory)};
        o.log = log;
        server = std::make_unique<kt::http_server>(o);
        ASSERT_TRUE(server->ok());
    }
    void clear_log() { std::ofstream(log, std::ios::trunc).close(); }
    // abr.mpd opened for host, which hashes the pictures, keeps the PCM and
    // has its clock follow the writes; null when the open or the install
    // fails.
    kova_engine *open_abr(kt::recording_host &host)
    {
        host.hash_pictures().keep_pcm().audio_clock_follows_writes();
        kova_engine *e = kova_open_path(server->url("abr.mpd").c_str(), kNoLateDrops);
        if (e && host.install(e) != 0) {
            kova_close(e);
            return nullptr;
        }
        return e;
    }

    kt::temp_dir dir;
    std::string log;
    std::unique_ptr<kt::http_server> server;
};

// A representation chosen before playback plays alone: its pictures, and
// after the opening only its segments, each once.
TEST_F(DashVariants, ChoiceBeforePlaybackPlaysOnlyThatRepresentation)
{
    serve("dash");
    for (int want = 0; want < kRepresentations; want++) {
        SCOPED_TRACE(want);
        clear_log();
        kt::recording_host host;
        host.hash_pictures().audio_clock_follows_writes();
        kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), kNoLateDrops));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        // The opening probes the first segment of every representation.
        const size_t opened = video_chunk_requests(log).size();
        ASSERT_EQ(kova_select_variant(e, want), 0) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), want);
        EXPECT_EQ(status_number(e, "variant_chosen"), want);
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), want);
        EXPECT_EQ(status_number(e, "variant_switches"), 0);
        // Its first segment is the opening's; the other three follow, and no
        // segment is fetched twice.
        const std::vector<std::string> requests = video_chunk_requests(log);
        for (size_t i = opened; i < requests.size(); i++) EXPECT_EQ(representation_of(requests[i]), want) << requests[i];
        EXPECT_EQ(requests.size() - opened, 3u);
        std::map<std::string, int> times;
        for (const std::string &q : requests) times[q]++;
        for (const auto &[chunk, n] : times) EXPECT_EQ(n, 1) << chunk;
        const std::vector<int> from = check_pictures(host, "dash/manifest.mpd");
        for (size_t i = 0; i < from.size(); i++) ASSERT_EQ(from[i], want) << "picture " << i;
    }
}

// Bandwidths 150k/400k/900k, heights 120/240/360. Nothing is measured at
// the opening (FFmpeg's reader fetches only the initialization segments):
// the lowest representation within the caps starts, and the first
// measurement takes it to the highest within them, never above.
TEST_F(DashVariants, StartsLowAndRisesToTheHighestWithinTheCaps)
{
    serve("dash");
    const struct {
        const char *config;
        int start, top;
    } cases[] = {
        {"{\"drop_ms\":3600000}", 0, 2},
        {"{\"max_height\":240,\"drop_ms\":3600000}", 0, 1},
        {"{\"max_height\":239,\"drop_ms\":3600000}", 0, 0},
        {"{\"max_height\":100,\"drop_ms\":3600000}", 0, 0},
        {"{\"max_bitrate\":400000,\"drop_ms\":3600000}", 0, 1},
        {"{\"max_bitrate\":399999,\"drop_ms\":3600000}", 0, 0},
        {"{\"max_height\":360,\"max_bitrate\":1000000,\"drop_ms\":3600000}", 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        clear_log();
        kt::recording_host host;
        host.hash_pictures().audio_clock_follows_writes();
        kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), c.config));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        EXPECT_EQ(status_number(e, "variant"), c.start);
        EXPECT_EQ(status_number(e, "throughput_bps"), 0);
        // The opening probes the first segment of every representation.
        const size_t opened = video_chunk_requests(log).size();
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), c.top);
        EXPECT_EQ(status_number(e, "variant_switches"), c.top == c.start ? 0 : 1);
        EXPECT_GT(status_number(e, "throughput_bps"), 1000000);
        const std::vector<std::string> requests = video_chunk_requests(log);
        for (size_t i = opened; i < requests.size(); i++) EXPECT_LE(representation_of(requests[i]), c.top) << requests[i];
        const std::vector<int> from = check_pictures(host, "dash/manifest.mpd");
        ASSERT_FALSE(from.empty());
        EXPECT_EQ(from.front(), c.start);
        EXPECT_EQ(from.back(), c.top);
        EXPECT_EQ(runs(from).size(), c.top == c.start ? 1u : 2u);
    }
}

// The host's choice during playback: each switch at a segment boundary,
// with every picture once, no seek and the audio whole; with the engine's
// decoder and with the host's, which is drained at each switch and opened
// afresh for the new representation's setup (its parameter sets come out of
// band).
TEST_F(DashVariants, ChoiceDuringPlaybackSwitchesWithoutASeek)
{
    serve("dashabr");
    for (const bool host_decoding : {false, true}) {
        SCOPED_TRACE(host_decoding ? "host decoding" : "software decoding");
        clear_log();
        kt::recording_host host;
        if (host_decoding) host.accept("all").decode_with(kt::decode_mode::ffmpeg);
        kt::player e(open_abr(host));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(kova_select_variant(e, 2), 0) << kova_last_error(e);
        // At about 2, 5 and 8 s: down to 0, up to 1, up to 2.
        const struct {
            int at_picture, choice;
        } plan[] = {{50, 0}, {125, 1}, {200, 2}};
        size_t next = 0;
        const int r = kt::pump_to_end_with(e, [&] {
            if (next < std::size(plan) && host.count(slot::video_present) >= plan[next].at_picture) {
                EXPECT_EQ(kova_select_variant(e, plan[next].choice), 0) << kova_last_error(e);
                next++;
            }
        });
        ASSERT_EQ(r, 2) << kova_last_error(e);
        EXPECT_EQ(next, std::size(plan));
        EXPECT_EQ(status_number(e, "variant"), 2);
        EXPECT_EQ(status_number(e, "variant_chosen"), 2);
        EXPECT_EQ(status_number(e, "variant_switches"), 3);
        EXPECT_EQ(kova_source_epoch(e), 0u);
        const std::vector<int> from = check_pictures(host, "dashabr/abr.mpd");
        EXPECT_EQ(runs(from), (std::vector<int>{2, 0, 1, 2}));
        // Each switch lands on a segment start (a key frame every 25 pictures).
        for (size_t i = 1; i < from.size(); i++) {
            if (from[i] != from[i - 1]) {
                EXPECT_EQ(i % 25, 0u) << "switch at picture " << i;
            }
        }
        check_audio(host, "dashabr/abr.mpd");
        if (host_decoding) {
            EXPECT_EQ(host.count(slot::hw_open), 4);
            EXPECT_EQ(host.count(slot::hw_close), 4);
            EXPECT_EQ(status_number(e, "sw_frames"), 0);
        }
        // No segment twice; per switch at most the new representation's
        // segment the switch falls in and the old one's next beyond what
        // plays.
        const std::vector<std::string> requests = video_chunk_requests(log);
        std::map<std::string, int> times;
        for (const std::string &q : requests) times[q]++;
        for (const auto &[chunk, n] : times) EXPECT_EQ(n, 1) << chunk;
        EXPECT_LE(requests.size(), 3u + 12u + 2u * 3u);
        e.close();
        EXPECT_TRUE(host.balanced());
    }
}

// Down under a low limit, up again once it is lifted, and nothing of it
// visible to the host.
TEST_F(DashVariants, StepsDownUnderALowLimitAndBackUpWithoutASeek)
{
    serve("dashabr");
    kt::recording_host host;
    kt::player e(open_abr(host));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    EXPECT_EQ(status_number(e, "variant"), 0);
    int phase = 0;
    std::vector<int> seen;
    const int r = kt::pump_to_end_with(e, [&] {
        const long long v = status_number(e, "variant");
        if (seen.empty() || seen.back() != v) seen.push_back(static_cast<int>(v));
        if (phase == 0 && v == 2 && host.count(slot::video_present) >= 50) {
            server->set_rate(40000); // 320 kbit/s: only the lowest fits
            phase = 1;
        } else if (phase == 1 && v == 0) {
            server->set_rate(0);
            phase = 2;
        }
    });
    ASSERT_EQ(r, 2) << kova_last_error(e);
    EXPECT_EQ(phase, 2) << "never stepped down to representation 0";
    // Up from the start, down under the limit, up again.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), 2) << "did not step up again";
    EXPECT_GE(status_number(e, "variant_switches"), 3);
    EXPECT_EQ(kova_source_epoch(e), 0u);
    const std::vector<int> from = check_pictures(host, "dashabr/abr.mpd");
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.back(), 2);
    EXPECT_NE(std::find(from.begin() + 50, from.end(), 0), from.end()) << "no picture of representation 0 after 2 s";
    check_audio(host, "dashabr/abr.mpd");
    const std::vector<std::string> requests = video_chunk_requests(log);
    std::map<std::string, int> times;
    for (const std::string &q : requests) times[q]++;
    for (const auto &[chunk, n] : times) EXPECT_EQ(n, 1) << chunk;
    const long long switches = status_number(e, "variant_switches");
    EXPECT_LE(static_cast<long long>(requests.size()), 12 + 2 * switches);
}

// A seek after a switch and after the end: the representation that plays
// goes on from the landing, and the streams that ended (the audio outlasts
// the video by a packet) are read again to their last packet.
TEST_F(DashVariants, SeeksAfterASwitchAndAfterTheEnd)
{
    serve("dashabr");
    kt::recording_host host;
    kt::player e(open_abr(host));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(kova_select_variant(e, 2), 0);
    bool chose = false;
    ASSERT_EQ(kt::pump_to_end_with(e, [&] {
                  if (!chose && host.count(slot::video_present) >= 50) chose = kova_select_variant(e, 1) == 0;
              }),
              2)
        << kova_last_error(e);
    ASSERT_TRUE(chose);
    ASSERT_EQ(status_number(e, "variant"), 1);
    const std::vector<std::string> &oracle = hashes_of("dashabr/abr.mpd", 1);
    const std::vector<float> pcm = kt::ffmpeg_f32le(kt::media("dashabr/abr.mpd"));
    // Key frames every second: an exact seek to 6 s and to 10.52 s.
    for (const int64_t target : {int64_t{6} * KOVA_TICKS, int64_t{1052} * KOVA_TICKS / 100}) {
        SCOPED_TRACE(target);
        host.clear_log();
        ASSERT_EQ(kova_seek(e, target, 0), 0) << kova_last_error(e);
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        const size_t first = static_cast<size_t>(target / (KOVA_TICKS / 25));
        ASSERT_EQ(shown.size(), oracle.size() - first);
        for (size_t i = 0; i < shown.size(); i++) {
            EXPECT_EQ(shown[i].pts, static_cast<int64_t>(first + i) * (KOVA_TICKS / 25)) << "picture " << i;
            EXPECT_EQ(shown[i].md5, oracle[first + i]) << "picture " << i;
        }
        // The audio runs to ffmpeg's last sample.
        const std::vector<kt::call> writes = host.calls(slot::audio_write);
        ASSERT_FALSE(writes.empty());
        const int64_t end = writes.back().pts + static_cast<int64_t>(writes.back().frames) * KOVA_TICKS / 48000;
        const int64_t want_end = (static_cast<int64_t>(pcm.size()) - 1024) * KOVA_TICKS / 48000;
        EXPECT_NEAR(static_cast<double>(end), static_cast<double>(want_end), 5.0);
        EXPECT_EQ(status_number(e, "variant"), 1);
    }
}

// A seek or a close in the middle of a switch, while one representation's
// packets are held: the seek lands on the new representation's pictures,
// each once (its decoder, the engine's or the host's, given the new setup
// though the packet that brought it was held and dropped), and the close
// frees what was held (the sanitizer build checks).
TEST_F(DashVariants, SeekOrCloseInTheMiddleOfASwitch)
{
    serve("dashabr");
    const struct {
        bool seek, host_decoding;
    } cases[] = {{true, false}, {true, true}, {false, false}};
    for (const auto [seek, host_decoding] : cases) {
        SCOPED_TRACE(std::string(seek ? "seek" : "close") + (host_decoding ? ", host decoding" : ""));
        kt::recording_host host;
        if (host_decoding) host.accept("all").decode_with(kt::decode_mode::ffmpeg);
        kt::player e(open_abr(host));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(kova_select_variant(e, 2), 0);
        int r = 0;
        while (r >= 0 && r != 2 && host.count(slot::video_present) < 60) r = kova_pump(e, 0);
        ASSERT_EQ(kova_select_variant(e, 0), 0);
        // Read on into the switch until one representation's key frame is
        // held (what is read here is lost to playback, and the seek below
        // leaves it anyway).
        AVPacket *pkt = av_packet_alloc();
        ASSERT_NE(pkt, nullptr);
        for (int i = 0; i < 4000 && e->variants.holding == 0 && kova_read_packet(e, pkt) >= 0; i++) av_packet_unref(pkt);
        av_packet_free(&pkt);
        ASSERT_NE(e->variants.holding, 0);
        ASSERT_GT(kova_q_depth(&e->variants.held), 0);
        if (!seek) {
            e.close();
            EXPECT_TRUE(host.balanced());
            continue;
        }
        host.clear_log();
        ASSERT_EQ(kova_seek(e, 4 * KOVA_TICKS, 0), 0) << kova_last_error(e);
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), 0);
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        const std::vector<std::string> &oracle = hashes_of("dashabr/abr.mpd", 0);
        ASSERT_EQ(shown.size(), oracle.size() - 100);
        for (size_t i = 0; i < shown.size(); i++) {
            EXPECT_EQ(shown[i].pts, static_cast<int64_t>(100 + i) * (KOVA_TICKS / 25)) << "picture " << i;
            EXPECT_EQ(shown[i].md5, oracle[100 + i]) << "picture " << i;
        }
    }
}

// A slow network from the start keeps the lowest: the opening's probe
// fetched most of the first segment, whose quick reads are no measurement
// (taken as one, they went up to the highest at once).
TEST_F(DashVariants, ASlowStartStaysLow)
{
    serve("dash");
    server->set_rate(50000); // 400 kbit/s: 70 % of it is below 400k
    kt::recording_host host;
    host.hash_pictures().audio_clock_follows_writes();
    kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), kNoLateDrops));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(host.install(e), 0);
    long long highest = -1;
    ASSERT_EQ(kt::pump_to_end_with(e, [&] { highest = std::max(highest, status_number(e, "variant")); }), 2)
        << kova_last_error(e);
    server->set_rate(0);
    EXPECT_EQ(highest, 0);
    EXPECT_EQ(status_number(e, "variant_switches"), 0);
    const long long bps = status_number(e, "throughput_bps");
    EXPECT_GT(bps, 150000);
    EXPECT_LT(bps, 420000);
    for (int r : check_pictures(host, "dash/manifest.mpd")) ASSERT_EQ(r, 0);
}

TEST_F(DashVariants, BadIndexIsAnError)
{
    serve("dash");
    kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    // 3 is the audio representation: not a video one to choose.
    for (int bad : {3, 4, 99}) {
        EXPECT_EQ(kova_select_variant(e, bad), KOVA_E_RANGE) << bad;
        EXPECT_NE(std::string(kova_last_error(e)).find("no variant " + std::to_string(bad)), std::string::npos);
    }
    EXPECT_EQ(kova_select_variant(e, -2), KOVA_E_ARG);
    EXPECT_EQ(status_number(e, "variant"), 0);
    EXPECT_EQ(status_number(e, "variant_chosen"), -1);
}

} // namespace
