// The video representations of a DASH manifest as variants: the capped
// default at the open, the host's choice, and that only the chosen
// representation's segments are fetched. The oracle is ffmpeg decoding the
// representation's own stream of the same manifest.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Requests for video media segments ("chunk-streamR-N.m4s"), by
// representation, in the order made.
std::vector<int> video_chunk_requests(const std::string &log)
{
    std::vector<int> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("chunk-stream");
        if (at == std::string::npos) continue;
        const int r = line[at + 12] - '0';
        if (r < kRepresentations) out.push_back(r);
    }
    return out;
}

const std::vector<std::string> &hashes_of(int representation)
{
    static std::map<int, std::vector<std::string>> cache;
    auto it = cache.find(representation);
    if (it == cache.end())
        it = cache.emplace(representation, kt::ffmpeg_frame_hashes(kt::media("dash/manifest.mpd"),
                                                                   "0:v:" + std::to_string(representation)))
                 .first;
    return it->second;
}

class DashVariants : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("dash/manifest.mpd");
        log = dir.file("requests.log");
        kt::http_server_options o{kt::media("dash")};
        o.log = log;
        server = std::make_unique<kt::http_server>(o);
        ASSERT_TRUE(server->ok());
    }

    // Opens with config, chooses (unless choice is -2) before anything is
    // read, plays to the end and checks that want alone played and was
    // fetched after the opening.
    void plays_only(const char *config, int choice, int want)
    {
        std::ofstream(log, std::ios::trunc).close();
        kt::recording_host host;
        host.hash_pictures().audio_clock_follows_writes();
        kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), config));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        const size_t opened = video_chunk_requests(log).size();
        if (choice != -2) {
            ASSERT_EQ(kova_select_variant(e, choice), 0) << kova_last_error(e);
        }
        EXPECT_EQ(status_number(e, "variant"), want);
        EXPECT_EQ(status_number(e, "variant_chosen"), choice == -2 ? -1 : choice);
        int r = 0;
        for (int calls = 0; calls < 200000 && r != 2 && r >= 0; calls++) r = kova_pump(e, 0);
        ASSERT_EQ(r, 2) << kova_last_error(e);
        EXPECT_EQ(status_number(e, "variant"), want);
        EXPECT_EQ(status_number(e, "variant_switches"), 0);

        const std::vector<std::string> &oracle = hashes_of(want);
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        ASSERT_EQ(shown.size(), oracle.size());
        for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i].md5, oracle[i]) << "picture " << i;

        // The others' segments stop with the opening's.
        const std::vector<int> requests = video_chunk_requests(log);
        ASSERT_GT(requests.size(), opened);
        for (size_t i = opened; i < requests.size(); i++) EXPECT_EQ(requests[i], want) << "request " << i;
    }

    kt::temp_dir dir;
    std::string log;
    std::unique_ptr<kt::http_server> server;
};

// Bandwidths 150k/400k/900k, heights 120/240/360: the highest within the
// caps, the lowest when none is.
TEST_F(DashVariants, CapsChooseTheRepresentationAtTheOpen)
{
    const struct {
        const char *config;
        int want;
    } cases[] = {
        {"{\"drop_ms\":3600000}", 2},
        {"{\"max_height\":240,\"drop_ms\":3600000}", 1},
        {"{\"max_height\":239,\"drop_ms\":3600000}", 0},
        {"{\"max_height\":100,\"drop_ms\":3600000}", 0},
        {"{\"max_bitrate\":400000,\"drop_ms\":3600000}", 1},
        {"{\"max_bitrate\":399999,\"drop_ms\":3600000}", 0},
        {"{\"max_height\":360,\"max_bitrate\":1000000,\"drop_ms\":3600000}", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        plays_only(c.config, -2, c.want);
    }
}

TEST_F(DashVariants, ChoiceByIndexPlaysOnlyThatRepresentation)
{
    for (int want = 0; want < kRepresentations; want++) {
        SCOPED_TRACE(want);
        plays_only("{\"drop_ms\":3600000}", want, want);
    }
    // Automatic again: the capped default.
    plays_only("{\"max_height\":240,\"drop_ms\":3600000}", -1, 1);
}

// During playback the choice is refused, and what plays goes on whole.
TEST_F(DashVariants, ChoiceDuringPlaybackIsRefused)
{
    kt::recording_host host;
    host.hash_pictures().audio_clock_follows_writes();
    kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), "{\"drop_ms\":3600000}"));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(status_number(e, "variant"), 2);
    int r = 0;
    bool tried = false;
    for (int calls = 0; calls < 200000 && r != 2 && r >= 0; calls++) {
        r = kova_pump(e, 0);
        if (!tried && host.count(slot::video_present) >= 10) {
            for (int choice : {0, -1}) {
                EXPECT_EQ(kova_select_variant(e, choice), KOVA_E_UNSUPPORTED) << choice;
                EXPECT_NE(std::string(kova_last_error(e)).find("before playback"), std::string::npos);
            }
            tried = true;
        }
    }
    ASSERT_EQ(r, 2) << kova_last_error(e);
    ASSERT_TRUE(tried);
    EXPECT_EQ(status_number(e, "variant"), 2);
    EXPECT_EQ(status_number(e, "variant_chosen"), -1);
    const std::vector<kt::call> shown = host.calls(slot::video_present);
    ASSERT_EQ(shown.size(), hashes_of(2).size());
    for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i].md5, hashes_of(2)[i]) << "picture " << i;
}

TEST_F(DashVariants, BadIndexIsAnError)
{
    kt::player e(kova_open_path(server->url("manifest.mpd").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    // 3 is the audio representation: not a video one to choose.
    for (int bad : {3, 4, 99}) {
        EXPECT_EQ(kova_select_variant(e, bad), KOVA_E_RANGE) << bad;
        EXPECT_NE(std::string(kova_last_error(e)).find("no variant " + std::to_string(bad)), std::string::npos);
    }
    EXPECT_EQ(kova_select_variant(e, -2), KOVA_E_ARG);
    EXPECT_EQ(status_number(e, "variant"), 2);
    EXPECT_EQ(status_number(e, "variant_chosen"), -1);
}

} // namespace
