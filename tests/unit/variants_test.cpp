// Variants of an HLS master playlist: the host's choice, the caps, and the
// automatic adaptation to the bandwidth of a real server on 127.0.0.1 whose
// limit the test changes while playing. The oracle is every variant's own
// playlist as ffmpeg decodes it: the pictures presented across switches are
// the pictures of one variant or another at each time, each once, in order,
// and the audio (the same in every variant) is ffmpeg's, sample for sample.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int kVariants = 3;
constexpr int kSegments = 12;
constexpr int kPictures = 300;

// A member of the status document as a number; -2 when it is missing.
long long status_number(kova_engine *e, const char *name)
{
    const std::string doc = kova_status_json(e);
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = doc.find(key);
    return at == std::string::npos ? -2 : std::stoll(doc.substr(at + key.size()));
}

// The "index" of the variant the info document marks as playing; -1 none,
// -2 more than one.
int playing_in_info(kova_engine *e)
{
    const std::string doc = kova_info_json(e);
    int found = -1;
    for (size_t at = doc.find("{\"index\":", doc.find("\"variants\":")); at != std::string::npos;
         at = doc.find("{\"index\":", at + 1)) {
        const size_t end = doc.find('}', at);
        if (doc.substr(at, end - at).find("\"playing\":true") == std::string::npos) continue;
        found = found == -1 ? std::stoi(doc.substr(at + 9)) : -2;
    }
    return found;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

// Requests of the log for segments ("/abrV_N.ts"), in order.
std::vector<std::string> segment_requests(const std::string &log)
{
    std::vector<std::string> out;
    for (const std::string &path : read_lines(log))
        if (path.find(".ts") != std::string::npos) out.push_back(path);
    return out;
}

int variant_of(const std::string &request)
{
    const size_t at = request.find("/abr");
    return at == std::string::npos ? -1 : request[at + 4] - '0';
}

class Adaptive : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("hls/abr.m3u8");
        log = dir.file("requests.log");
        kt::http_server_options o{kt::media("hls")};
        o.log = log;
        server = std::make_unique<kt::http_server>(o);
        ASSERT_TRUE(server->ok());
    }
    // The opening's own requests are behind: what follows is playback's.
    size_t opening_requests() const { return segment_requests(log).size(); }

    kt::temp_dir dir;
    std::string log;
    std::unique_ptr<kt::http_server> server;
};

// Frame hashes of every variant's own playlist, by variant.
const std::vector<std::vector<std::string>> &variant_hashes()
{
    static const std::vector<std::vector<std::string>> hashes = [] {
        std::vector<std::vector<std::string>> h;
        for (int v = 0; v < kVariants; v++)
            h.push_back(kt::ffmpeg_frame_hashes(kt::media("hls/abr" + std::to_string(v) + ".m3u8")));
        return h;
    }();
    return hashes;
}

// The variant whose picture i the hash is, -1 for none.
int picture_variant(size_t i, const std::string &md5)
{
    for (int v = 0; v < kVariants; v++)
        if (i < variant_hashes()[v].size() && variant_hashes()[v][i] == md5) return v;
    return -1;
}

// The clock of these hosts follows the audio written, which runs ahead of
// pictures that wait for a segment: no picture counts as late, so that
// every one the switches deliver is presented.
const char *const kNoLateDrops = "{\"drop_ms\":3600000}";


// Every picture of the stream once, in order, each one of some variant's
// picture at that place; returns the variant of each.
std::vector<int> check_pictures(const kt::recording_host &host)
{
    std::vector<int> from;
    const std::vector<kt::call> shown = host.calls(slot::video_present);
    EXPECT_EQ(shown.size(), static_cast<size_t>(kPictures));
    const int64_t period = KOVA_TICKS / 25;
    for (size_t i = 0; i < shown.size(); i++) {
        // Placed by its time: one missing picture fails once, not for all
        // that follow.
        const int64_t at = (shown[i].pts - shown[0].pts) / period;
        const int v = picture_variant(static_cast<size_t>(at), shown[i].md5);
        EXPECT_GE(v, 0) << "picture " << i << " (time " << shown[i].pts << ") is no variant's picture " << at;
        if (i > 0) {
            EXPECT_EQ(shown[i].pts - shown[i - 1].pts, period) << "picture " << i;
        }
        from.push_back(v);
    }
    return from;
}

// Audio writes follow each other without gap or overlap, and the samples
// are ffmpeg's of one variant's audio.
void check_audio(const kt::recording_host &host)
{
    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_FALSE(writes.empty());
    for (size_t i = 1; i < writes.size(); i++) {
        const int64_t end = writes[i - 1].pts + static_cast<int64_t>(writes[i - 1].frames) * KOVA_TICKS / 48000;
        // Times come from 90 kHz stamps: within a few ticks, far below a sample.
        EXPECT_NEAR(static_cast<double>(writes[i].pts), static_cast<double>(end), 5.0) << "write " << i;
    }
    const std::vector<float> want = kt::ffmpeg_f32le(kt::media("hls/abr0.m3u8"));
    const std::vector<float> &got = host.pcm();
    ASSERT_EQ(got.size(), want.size());
    size_t same = 0;
    while (same < got.size() && got[same] == want[same]) same++;
    EXPECT_EQ(same, got.size()) << "first difference at sample " << same;
}

void setup_host(kt::recording_host &host)
{
    host.hash_pictures().keep_pcm().audio_clock_follows_writes();
}

// Down under a low limit, up again once it is lifted, and nothing of it
// visible to the host.
TEST_F(Adaptive, StepsDownUnderALowLimitAndBackUpWithoutASeek)
{
    kt::recording_host host;
    setup_host(host);
    kt::player e(kova_open_path(server->url("abr.m3u8").c_str(), kNoLateDrops));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(host.install(e), 0);
    // Nothing limits the opening's fetches: the highest variant starts.
    EXPECT_EQ(status_number(e, "variant"), 2);
    EXPECT_GT(status_number(e, "throughput_bps"), 1060400);
    const size_t opened = opening_requests();

    int phase = 0;
    std::vector<int> seen;
    const int r = kt::pump_to_end_with(e, [&] {
        const long long v = status_number(e, "variant");
        if (seen.empty() || seen.back() != v) seen.push_back(static_cast<int>(v));
        const int presented = host.count(slot::video_present);
        if (phase == 0 && presented >= 25) {
            server->set_rate(40000); // 320 kbit/s: only the lowest variant fits
            phase = 1;
        } else if (phase == 1 && v == 0) {
            server->set_rate(0);
            phase = 2;
        }
    });
    ASSERT_EQ(r, 2) << kova_last_error(e);
    EXPECT_EQ(phase, 2) << "never stepped down to variant 0";
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 2);
    EXPECT_EQ(seen.back(), 2) << "did not step up again";
    EXPECT_EQ(playing_in_info(e), 2);
    EXPECT_GE(status_number(e, "variant_switches"), 2);
    EXPECT_EQ(kova_source_epoch(e), 0u);

    const std::vector<int> from = check_pictures(host);
    ASSERT_FALSE(from.empty());
    EXPECT_EQ(from.front(), 2);
    EXPECT_EQ(from.back(), 2);
    EXPECT_NE(std::find(from.begin(), from.end(), 0), from.end()) << "no picture of variant 0";
    check_audio(host);

    // No segment fetched twice, and of the variants only what the switches
    // need: every segment time once, plus per switch the new variant's
    // segment the switch falls in and the old variant's next one (whose
    // first bytes end its last picture).
    const std::vector<std::string> requests = segment_requests(log);
    std::map<std::string, int> times;
    for (const std::string &q : requests) times[q]++;
    for (const auto &[path, n] : times) EXPECT_EQ(n, 1) << path;
    const long long switches = status_number(e, "variant_switches");
    EXPECT_LE(static_cast<long long>(requests.size() - opened), kSegments - 1 + 2 * switches);
}

// A host decoder across switches of picture size (the parameter sets come
// in band here): every picture once, and no fallback to software.
TEST_F(Adaptive, HostDecoderGoesOnAcrossSwitches)
{
    kt::recording_host host;
    setup_host(host);
    host.accept("all").decode_with(kt::decode_mode::ffmpeg);
    kt::player e(kova_open_path(server->url("abr.m3u8").c_str(), kNoLateDrops));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select_variant(e, 2), 0);
    const struct {
        int at_picture, choice;
    } plan[] = {{50, 0}, {125, 1}, {200, 2}};
    size_t next = 0;
    ASSERT_EQ(kt::pump_to_end_with(e, [&] {
                  if (next < std::size(plan) && host.count(slot::video_present) >= plan[next].at_picture) {
                      EXPECT_EQ(kova_select_variant(e, plan[next].choice), 0);
                      next++;
                  }
              }),
              2)
        << kova_last_error(e);
    EXPECT_EQ(status_number(e, "variant_switches"), 3);
    std::vector<int> runs;
    for (int v : check_pictures(host))
        if (runs.empty() || runs.back() != v) runs.push_back(v);
    EXPECT_EQ(runs, (std::vector<int>{2, 0, 1, 2}));
    EXPECT_EQ(status_number(e, "sw_frames"), 0);
    check_audio(host);
    e.close();
    EXPECT_TRUE(host.balanced());
}

// A fixed variant plays alone: after the opening only its segments are
// fetched, each once, and only its pictures are shown.
TEST_F(Adaptive, FixedVariantFetchesOnlyItsOwnSegments)
{
    for (int want = 0; want < kVariants; want++) {
        SCOPED_TRACE(want);
        std::ofstream(log, std::ios::trunc).close();
        kt::recording_host host;
        setup_host(host);
        kt::player e(kova_open_path(server->url("abr.m3u8").c_str(), kNoLateDrops));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        const size_t opened = opening_requests();
        ASSERT_EQ(kova_select_variant(e, want), 0) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), want);
        EXPECT_EQ(status_number(e, "variant_chosen"), want);
        EXPECT_EQ(playing_in_info(e), want) << kova_info_json(e);
        // A low limit does not move a fixed choice.
        if (want == 2) server->set_rate(200000);
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        server->set_rate(0);
        const std::vector<std::string> requests = segment_requests(log);
        std::vector<std::string> playback(requests.begin() + static_cast<long>(opened), requests.end());
        for (const std::string &q : playback) EXPECT_EQ(variant_of(q), want) << q;
        std::map<std::string, int> times;
        for (const std::string &q : requests) times[q]++;
        for (const auto &[path, n] : times) EXPECT_EQ(n, 1) << path;
        EXPECT_EQ(times.size(), opened + kSegments - 1);
        const std::vector<int> from = check_pictures(host);
        for (size_t i = 0; i < from.size(); i++) ASSERT_EQ(from[i], want) << "picture " << i;
        EXPECT_EQ(status_number(e, "variant_switches"), 0);
    }
}

// The caps hold against any bandwidth: the highest variant within them
// plays, or the lowest when none is within them.
TEST_F(Adaptive, CapsLimitTheChoice)
{
    const struct {
        const char *config;
        int variant;
    } cases[] = {
        {"{\"max_height\":240,\"drop_ms\":3600000}", 1},
        {"{\"max_height\":120,\"drop_ms\":3600000}", 0},
        {"{\"max_height\":100,\"drop_ms\":3600000}", 0},
        {"{\"max_bitrate\":600000,\"drop_ms\":3600000}", 1},
        {"{\"max_bitrate\":1060399,\"drop_ms\":3600000}", 1},
        {"{\"max_bitrate\":1060400,\"drop_ms\":3600000}", 2},
        {"{\"max_height\":360,\"max_bitrate\":300000,\"drop_ms\":3600000}", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        std::ofstream(log, std::ios::trunc).close();
        kt::recording_host host;
        setup_host(host);
        kt::player e(kova_open_path(server->url("abr.m3u8").c_str(), c.config));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        const size_t opened = opening_requests();
        EXPECT_EQ(status_number(e, "variant"), c.variant);
        EXPECT_EQ(playing_in_info(e), c.variant);
        ASSERT_EQ(kt::pump_to_end_with(e, [] {}), 2) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), c.variant);
        EXPECT_EQ(status_number(e, "variant_switches"), 0);
        const std::vector<std::string> requests = segment_requests(log);
        for (size_t i = opened; i < requests.size(); i++) EXPECT_EQ(variant_of(requests[i]), c.variant) << requests[i];
    }
}

// A slow start begins low: the opening's fetches are the first measurement.
TEST_F(Adaptive, StartsAtTheVariantTheFirstMeasurementAllows)
{
    server->set_rate(50000); // 400 kbit/s
    kt::player e(kova_open_path(server->url("abr.m3u8").c_str(), kNoLateDrops));
    server->set_rate(0);
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    EXPECT_EQ(status_number(e, "variant"), 0);
    const long long bps = status_number(e, "throughput_bps");
    EXPECT_GT(bps, 200000);
    EXPECT_LT(bps, 420000);
}

TEST(Variants, ChoiceIsRefusedWithoutVariantsAndOutOfRange)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_select_variant(e, 0), KOVA_E_UNAVAILABLE);
    EXPECT_EQ(kova_select_variant(e, -1), KOVA_E_UNAVAILABLE);
    EXPECT_EQ(status_number(e, "variant"), -1);
    kova_close(e);
    EXPECT_EQ(kova_select_variant(nullptr, 0), KOVA_E_ARG);

    KT_REQUIRE_MEDIA("hls/abr.m3u8");
    kt::http_server server({kt::media("hls")});
    ASSERT_TRUE(server.ok());
    e = kova_open_path(server.url("abr.m3u8").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(kova_select_variant(e, 3), KOVA_E_RANGE);
    EXPECT_EQ(kova_select_variant(e, -2), KOVA_E_ARG);
    EXPECT_EQ(kova_select_variant(e, 1), 0);
    EXPECT_EQ(kova_select_variant(e, -1), 0);
    EXPECT_EQ(status_number(e, "variant_chosen"), -1);
    kova_close(e);
}

} // namespace

namespace {

// `kova play URL --variant N` plays that variant alone.
TEST_F(Adaptive, CliPlaysTheVariantItIsGiven)
{
    const kt::command_result r = kt::run_command(std::string(KOVA_CLI_PATH) + " play --json --variant 1 " +
                                                 kt::shell_quote(server->url("abr.m3u8")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"variant\":1,\"variant_chosen\":1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"variant_switches\":0"), std::string::npos) << r.out;
    // After the opening's first segment of each variant, only variant 1's.
    const std::vector<std::string> requests = segment_requests(log);
    ASSERT_EQ(requests.size(), static_cast<size_t>(kVariants + kSegments - 1));
    for (size_t i = kVariants; i < requests.size(); i++) EXPECT_EQ(variant_of(requests[i]), 1) << requests[i];
    const kt::command_result bad = kt::run_command(std::string(KOVA_CLI_PATH) + " play --json --variant 7 " +
                                                   kt::shell_quote(server->url("abr.m3u8")) + " 2>&1");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("no variant 7"), std::string::npos) << bad.out;
}

} // namespace
