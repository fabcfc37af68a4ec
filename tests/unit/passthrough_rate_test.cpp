// Passthrough under "audio_tempo": bitstream cannot be stretched, so a rate
// other than 1 turns a passed-through stream into PCM and rate 1 turns it
// back, with the media time of what is written continuous across both
// switches.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;

struct rate_case {
    const char *file;
    const char *codec;
    int32_t transport_rate;
};

void PrintTo(const rate_case &c, std::ostream *os)
{
    *os << c.file;
}

// One audio_write as the host saw it: bitstream or PCM (by the configuration
// in force), its time and the media it covers at the rate it was made for.
struct write_seen {
    bool bitstream;
    int64_t pts;
    int32_t frames;
    double rate;  // the rate set when it was written
    int leg;
};

std::string status_member(kova_engine *e, const char *key)
{
    const std::string doc = kova_status_json(e);
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = doc.find(k);
    if (at == std::string::npos) return "";
    size_t end = at + k.size();
    if (doc[end] == '"') return doc.substr(end + 1, doc.find('"', end + 1) - end - 1);
    while (end < doc.size() && doc[end] != ',' && doc[end] != '}') end++;
    return doc.substr(at + k.size(), end - at - k.size());
}

class PassthroughRate : public testing::TestWithParam<rate_case> {};

// Bursts at 1, PCM at 1.5 (within one chunk of the change, with the reason
// in the status document), bursts again at 1; every write starts where the
// one before ended in media time.
TEST_P(PassthroughRate, GoesToPcmAwayFromOneAndBackAtOne)
{
    const rate_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::recording_host host;
    host.accept_bitstream("all").audio_clock_follows_writes();
    // The clock runs as the test moves it, so each leg gets its own writes.
    int64_t played = 0;
    host.audio_clock_plays(&played);
    kt::engine e(c.file, "{\"passthrough\":\"all\",\"audio_tempo\":true}");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);

    struct leg {
        double rate;
        int64_t until;  // media written before the next leg
        const char *out;
        const char *reason;
    };
    const std::string bitstream = std::string("bitstream:") + c.codec;
    const leg legs[] = {{1.0, 2 * S, bitstream.c_str(), ""},
                        {1.5, 4 * S, "pcm", "rate not 1"},
                        {1.0, 60 * S, bitstream.c_str(), ""}};
    std::vector<write_seen> seen;
    bool bitstream_on = false;
    size_t logged = 0;
    int last = 0;
    for (int l = 0; l < 3 && last != 2; l++) {
        ASSERT_EQ(kova_set_rate(e, legs[l].rate), 0);
        for (int calls = 0; calls < 20000 && e->audio_written_until < legs[l].until; calls++) {
            played += S / 50;
            last = kova_pump(e, 0);
            ASSERT_GE(last, 0) << kova_last_error(e);
            const std::vector<kt::call> &log = host.log();
            for (; logged < log.size(); logged++) {
                const kt::call &k = log[logged];
                if (k.which == slot::audio_configure) bitstream_on = false;
                if (k.which == slot::audio_configure_ex) bitstream_on = k.result == 0;
                if (k.which == slot::audio_write) seen.push_back({bitstream_on, k.pts, k.frames, legs[l].rate, l});
            }
            if (last == 2) break;
        }
        EXPECT_EQ(status_member(e, "audio_out"), legs[l].out) << "leg " << l;
        EXPECT_EQ(status_member(e, "audio_out_reason"), legs[l].reason) << "leg " << l;
    }
    ASSERT_EQ(last, 2);
    ASSERT_GT(seen.size(), 10u);

    // Within one chunk: the first write of the 1.5 leg is PCM already; back
    // at 1 only the stretch's tail may come as PCM before the bursts.
    int legs_seen = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        const write_seen &w = seen[i];
        if (i == 0 || w.leg != seen[i - 1].leg) legs_seen++;
        const bool want = w.leg == 1 ? false : w.leg == 0 || (i > 0 && seen[i - 1].bitstream) ? true : w.bitstream;
        EXPECT_EQ(w.bitstream, want) << "write " << i << " of leg " << w.leg;
    }
    EXPECT_EQ(legs_seen, 3);
    EXPECT_TRUE(seen.back().bitstream);

    // Continuous media time. A burst covers its transport frames; PCM from
    // the stretch covers its frames x 1.5. The stretch's tail comes out of
    // a filter that keeps no exact count of its input (it ends 1.65 ms past
    // the next packet on these files): it is held to 5 ms, well below a
    // 32 ms packet missed or sent twice.
    const int64_t five_ms = 5 * S / 1000;
    for (size_t i = 1; i < seen.size(); i++) {
        const write_seen &p = seen[i - 1];
        const double span = p.bitstream ? static_cast<double>(p.frames) * S / c.transport_rate
                                        : static_cast<double>(p.frames) * S / 48000 * 1.5;
        const int64_t expect = p.pts + static_cast<int64_t>(std::llround(span));
        const bool after_tail = !p.bitstream && seen[i].bitstream;
        EXPECT_NEAR(seen[i].pts, expect, after_tail ? five_ms : 2)
            << "write " << i << (p.bitstream ? " after a burst" : " after PCM") << " of leg " << p.leg;
    }
    EXPECT_EQ(host.count(slot::audio_configure_ex), 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PassthroughRate,
                         testing::Values(rate_case{"ac3.mkv", "ac3", 48000}, rate_case{"eac3.mkv", "eac3", 192000}),
                         [](const testing::TestParamInfo<rate_case> &p) { return std::string(p.param.codec); });

// ac3.mkv passed through to a host that takes every codec as bitstream,
// started at 1.5 and pumped until five writes came.
struct ac3_at_rate {
    kt::recording_host host;
    kt::engine e;
    explicit ac3_at_rate(const char *config) : e("ac3.mkv", config)
    {
        host.accept_bitstream("all").audio_clock_follows_writes();
    }
    void start()
    {
        ASSERT_NE(e.e, nullptr);
        ASSERT_EQ(host.install(e), 0);
        ASSERT_EQ(kova_set_rate(e, 1.5), 0);
        ASSERT_EQ(kova_play(e), 0);
        for (int i = 0; i < 20 && host.count(slot::audio_write) < 5; i++) ASSERT_GE(kova_pump(e, 0), 0);
    }
};

// A stream opened while the rate is already 1.5 is not offered to the host
// as bitstream at all: PCM with the reason, and bitstream from rate 1 on.
TEST(PassthroughRateAtOpen, WaitsForRateOneBeforeAskingTheHost)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    ac3_at_rate run("{\"passthrough\":\"all\",\"audio_tempo\":true}");
    ASSERT_NO_FATAL_FAILURE(run.start());
    EXPECT_EQ(run.host.count(slot::audio_configure_ex), 0);
    EXPECT_EQ(status_member(run.e, "audio_out_reason"), "rate not 1");
    ASSERT_EQ(kova_set_rate(run.e, 1.0), 0);
    for (int i = 0; i < 20 && !run.host.bitstream_on(); i++) ASSERT_GE(kova_pump(run.e, 0), 0);
    EXPECT_EQ(run.host.count(slot::audio_configure_ex), 1);
    EXPECT_EQ(status_member(run.e, "audio_out"), "bitstream:ac3");
}

// Without "audio_tempo" the rate leaves bitstream output alone.
TEST(PassthroughRateTempoOff, StaysBitstream)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    ac3_at_rate run("{\"passthrough\":\"all\"}");
    ASSERT_NO_FATAL_FAILURE(run.start());
    EXPECT_EQ(status_member(run.e, "audio_out"), "bitstream:ac3");
    EXPECT_EQ(run.host.count(slot::audio_configure), 0);
}

} // namespace
