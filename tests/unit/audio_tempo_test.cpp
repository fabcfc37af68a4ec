// "audio_tempo": PCM written at a rate other than 1 is FFmpeg's atempo
// output for the same samples, timed in media time, across rate changes and
// seeks.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;
constexpr const char *kFile = "chirp10.wav";
constexpr int kRate = 48000;
constexpr int kChannels = 2;

// The sweep file, its PCM kept and the host's clock at the end of what was
// written; null when it cannot be opened or the host not installed.
kova_engine *open_with_host(kt::recording_host &host, const char *config)
{
    kova_engine *e = kova_open_path(kt::media(kFile).c_str(), config);
    host.keep_pcm().audio_clock_follows_writes();
    if (e && host.install(e) != 0) {
        kova_close(e);
        return nullptr;
    }
    return e;
}

struct tempo_case {
    double rate;
    const char *filter; // the same stretch spelled for ffmpeg
};

class AudioTempo : public testing::TestWithParam<tempo_case> {};

// The largest audio_write, in frames: "within one chunk" bounds below.
int32_t largest_chunk(const std::vector<kt::call> &writes)
{
    int32_t m = 0;
    for (const kt::call &w : writes) m = std::max(m, w.frames);
    return m;
}

// Same filter, same input (the decoded samples as float): the PCM written
// is ffmpeg's, sample for sample, and as long; each
// chunk's time is the media time of its first sample, so the last one ends
// at the media's end although the PCM lasts media duration / rate.
TEST_P(AudioTempo, WritesFfmpegsAtempoOutputTimedInMediaTime)
{
    const tempo_case &c = GetParam();
    KT_REQUIRE_MEDIA(kFile);
    kt::recording_host host;
    kt::player e(open_with_host(host, "{\"audio_tempo\":true}"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_set_rate(e, c.rate), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty()) << run.messages[0];

    const std::vector<float> want =
        kt::ffmpeg_f32le(kt::media(kFile), "0:a:0", std::string("aformat=sample_fmts=flt,") + c.filter);
    const std::vector<float> &got = host.pcm();
    ASSERT_FALSE(want.empty());
    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_FALSE(writes.empty());
    const int32_t chunk = largest_chunk(writes);

    // PCM duration = media duration / rate, within one chunk.
    const double seconds = static_cast<double>(got.size() / kChannels) / kRate;
    EXPECT_NEAR(seconds, 10.0 / c.rate, static_cast<double>(chunk) / kRate);
    ASSERT_EQ(got.size(), want.size());
    size_t worst_at = 0;
    float worst = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const float d = std::fabs(got[i] - want[i]);
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    EXPECT_EQ(worst, 0.0f) << "at sample " << worst_at;

    EXPECT_EQ(writes.front().pts, 0);
    for (size_t i = 1; i < writes.size(); i++) {
        const kt::call &p = writes[i - 1];
        const int64_t media = static_cast<int64_t>(std::llround(static_cast<double>(p.frames) * S / kRate * c.rate));
        ASSERT_NEAR(writes[i].pts, p.pts + media, 2) << "chunk " << i;
    }
    const kt::call &last = writes.back();
    const int64_t end = last.pts + static_cast<int64_t>(std::llround(static_cast<double>(last.frames) * S / kRate * c.rate));
    EXPECT_NEAR(static_cast<double>(end), 10.0 * S, static_cast<double>(chunk) * S / kRate * c.rate);
    EXPECT_NEAR(e->audio_written_until, end, 2);
    EXPECT_EQ(host.short_buffers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tempo, AudioTempo,
                         testing::Values(tempo_case{1.5, "atempo=1.5"}, tempo_case{0.75, "atempo=0.75"},
                                         tempo_case{3.0, "atempo=3"},
                                         // Below one atempo's range: two equal stages.
                                         tempo_case{0.3, "atempo=0.547722558,atempo=0.547722558"}),
                         [](const testing::TestParamInfo<tempo_case> &p) {
                             std::string n = std::to_string(static_cast<int>(p.param.rate * 100));
                             return "rate_x100_" + n;
                         });

// Off by default: at 1.5 the samples are written unstretched, for the host
// to play at its own speed.
TEST(AudioTempoOff, RateAloneLeavesThePcmAlone)
{
    KT_REQUIRE_MEDIA(kFile);
    kt::recording_host host;
    kt::player e(open_with_host(host, nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_set_rate(e, 1.5), 0);
    ASSERT_EQ(kt::pump_to_end(e).last, 2);
    const std::vector<float> want = kt::ffmpeg_f32le(kt::media(kFile));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(host.pcm() == want);
}

std::string legs_text(const std::vector<kt::call> &writes, const std::vector<double> &rates)
{
    std::string out;
    double rate = 0;
    int64_t frames = 0, from = 0;
    for (size_t i = 0; i <= writes.size(); i++) {
        if (i == writes.size() || rates[i] != rate) {
            if (i > 0) out += "; x" + std::to_string(rate) + " from " + std::to_string(from) + ": " + std::to_string(frames);
            if (i == writes.size()) break;
            rate = rates[i];
            frames = 0;
            from = writes[i].pts;
        }
        frames += writes[i].frames;
    }
    return out;
}

// Rate changes while playing: each takes effect within one chunk, and the
// media covered stays continuous (no gap, no repeat) through 1.5 -> 1 -> 2.
TEST(AudioTempoChange, RateChangesKeepTheMediaContinuous)
{
    KT_REQUIRE_MEDIA(kFile);
    kt::recording_host host;
    kt::player e(open_with_host(host, "{\"audio_tempo\":true}"));
    ASSERT_NE(e.get(), nullptr);

    struct leg {
        double rate;
        int64_t until; // media time at which the next leg begins
    };
    const leg legs[] = {{1.5, 3 * S}, {1.0, 5 * S}, {2.0, 7 * S}, {0.6, 20 * S}};
    // The clock runs as the test moves it, so each pump writes only a
    // little ahead and each leg gets its own chunks.
    int64_t played = 0;
    host.audio_clock_plays(&played);
    std::vector<double> rate_of_write; // the rate set when each write happened
    int last = 0;
    for (const leg &l : legs) {
        ASSERT_EQ(kova_set_rate(e, l.rate), 0);
        for (int calls = 0; calls < 100000 && e->audio_written_until < l.until; calls++) {
            const size_t before = host.calls(slot::audio_write).size();
            played += S / 50;
            last = kova_pump(e, 0);
            ASSERT_GE(last, 0) << kova_last_error(e);
            for (size_t i = before; i < host.calls(slot::audio_write).size(); i++) rate_of_write.push_back(l.rate);
            if (last == 2) break;
        }
        if (last == 2) break;
    }
    ASSERT_EQ(last, 2);

    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_EQ(writes.size(), rate_of_write.size());
    const int32_t chunk = largest_chunk(writes);
    // Each chunk continues where the previous one's media ended: its span
    // is its frames at the rate set when it was written, or for the chunks
    // right after a change, at the rate before (the filter's window).
    double expect = 0; // PCM seconds the media between the legs' first chunks needs
    int64_t total_frames = 0;
    size_t leg_start = 0;
    for (size_t i = 0; i < writes.size(); i++) {
        total_frames += writes[i].frames;
        if (i + 1 == writes.size() || rate_of_write[i + 1] != rate_of_write[leg_start]) {
            const int64_t end = i + 1 == writes.size() ? 10 * S : writes[i + 1].pts;
            expect += static_cast<double>(end - writes[leg_start].pts) / S / rate_of_write[leg_start];
            leg_start = i + 1;
        }
        if (i == 0) continue;
        const kt::call &p = writes[i - 1];
        const int64_t gap = writes[i].pts - p.pts;
        const double span = static_cast<double>(p.frames) * S / kRate;
        // Where the chain's tail is flushed (back at 1) it is not exactly
        // its input / rate: the next chunk's own time may differ by a few ms.
        bool fits = std::fabs(static_cast<double>(gap) - span * rate_of_write[i - 1]) <= 2;
        for (size_t j = i >= 4 ? i - 4 : 0; j < i && !fits; j++)
            if (rate_of_write[j] != rate_of_write[i - 1])
                fits = std::fabs(static_cast<double>(gap) - span * rate_of_write[j]) <= 0.005 * S;
        EXPECT_TRUE(fits) << "chunk " << i << " at " << writes[i].pts << " after " << p.pts << " (" << p.frames
                          << " frames)";
    }
    EXPECT_NEAR(static_cast<double>(total_frames) / kRate, expect, 4.0 * chunk / kRate)
        << legs_text(writes, rate_of_write);
    // Every leg got chunks of its own.
    EXPECT_NE(legs_text(writes, rate_of_write).find("x1.000000"), std::string::npos)
        << legs_text(writes, rate_of_write);
    EXPECT_NE(legs_text(writes, rate_of_write).find("x0.600000"), std::string::npos)
        << legs_text(writes, rate_of_write);
    EXPECT_EQ(host.short_buffers(), 0);
}

// A seek drops what the filter holds: the first chunk after it is at the
// landing, and the media from there on is ffmpeg's stretch of the rest.
TEST(AudioTempoSeek, SeekFlushesTheFilter)
{
    KT_REQUIRE_MEDIA(kFile);
    kt::recording_host host;
    kt::player e(open_with_host(host, "{\"audio_tempo\":true}"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_set_rate(e, 1.5), 0);
    for (int calls = 0; calls < 100000 && e->audio_written_until < 2 * S; calls++) ASSERT_GE(kova_pump(e, 0), 0);
    ASSERT_GE(e->audio_written_until, 2 * S);
    const size_t before = host.calls(slot::audio_write).size();
    ASSERT_EQ(kova_seek(e, 6 * S, 0), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_GT(writes.size(), before);
    EXPECT_NEAR(static_cast<double>(writes[before].pts), 6.0 * S, 0.05 * S);
    int64_t frames = 0;
    for (size_t i = before; i < writes.size(); i++) {
        ASSERT_GE(writes[i].pts, writes[before].pts) << i;
        frames += writes[i].frames;
    }
    EXPECT_NEAR(static_cast<double>(frames) / kRate, 4.0 / 1.5, 2.0 * largest_chunk(writes) / kRate);
}

} // namespace
