// Playback through kova_pump compared with FFmpeg's own tools on the same
// files: the pictures presented (hashes and times), the PCM written, the
// host decoder path and its fallback, and audio-driven picture timing.
#include <cctype>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;

kova_engine *open_media(const char *file, const char *config = nullptr)
{
    return kova_open_path(kt::media(file).c_str(), config);
}

std::vector<kt::call> presents(const kt::recording_host &host)
{
    return host.calls(slot::video_present);
}

// --- software video -----------------------------------------------------------------

struct video_case {
    const char *file;
};

class PumpVideoAgainstFfmpeg : public testing::TestWithParam<video_case> {};

// Video only, the clock driven by the pictures themselves: every picture the
// decoder makes is presented once, in order, at the time ffprobe gives it,
// with the bytes ffmpeg hashes.
TEST_P(PumpVideoAgainstFfmpeg, PresentsEveryPictureOnceWithFfmpegsBytesAndTimes)
{
    const char *file = GetParam().file;
    KT_REQUIRE_MEDIA(file);
    kt::recording_host host;
    kt::player e(open_media(file));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    host.hash_pictures();
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2) << "calls " << run.calls;
    EXPECT_TRUE(run.errors.empty()) << run.messages[0];

    const std::vector<std::string> hashes = kt::ffmpeg_frame_hashes(kt::media(file));
    const std::vector<int64_t> times = kt::ffprobe_frame_ticks(kt::media(file), e->sel_video);
    ASSERT_FALSE(hashes.empty());
    ASSERT_EQ(times.size(), hashes.size());

    const std::vector<kt::call> shown = presents(host);
    ASSERT_EQ(shown.size(), hashes.size());
    for (size_t i = 0; i < shown.size(); i++) {
        ASSERT_TRUE(shown[i].has_sw) << i;
        EXPECT_EQ(shown[i].md5, hashes[i]) << "picture " << i;
        EXPECT_EQ(shown[i].pts, times[i]) << "picture " << i;
    }
    EXPECT_EQ(e->presented, static_cast<int64_t>(hashes.size()));
    EXPECT_EQ(e->sw_frames, e->presented);
    EXPECT_EQ(e->dropped, 0);
    EXPECT_EQ(kova_eof(e), 1);
    // Finished stays finished.
    EXPECT_EQ(kova_pump(e, 0), 2);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpVideoAgainstFfmpeg,
                         testing::Values(video_case{"h264.mp4"}, video_case{"hevc10.mkv"}, video_case{"mpeg2.mpg"},
                                         video_case{"vp9.webm"}),
                         [](const testing::TestParamInfo<video_case> &p) {
                             std::string n = p.param.file;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// --- PCM audio ----------------------------------------------------------------------

struct audio_case {
    const char *file;
    int stream;
};

class PumpAudioAgainstFfmpeg : public testing::TestWithParam<audio_case> {};

// Same decoder, same conversion (planar to interleaved float at the
// stream's own rate): the samples are identical, up to and including the
// end. The engine never drains its audio decoder at the end of the source,
// while ffmpeg does; with these decoders that costs nothing, since each
// packet gives its frame at once (none of them delays output) and a
// same-rate conversion keeps no samples back. A decoder that delays output,
// or a real rate conversion, would leave its last samples unwritten.
TEST_P(PumpAudioAgainstFfmpeg, WritesFfmpegsSamplesWithTheirTimes)
{
    const audio_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::recording_host host;
    kt::player e(open_media(c.file));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, -2, c.stream, -2, -2), 0);
    host.keep_pcm().audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty()) << run.messages[0];

    const std::vector<float> want = kt::ffmpeg_f32le(kt::media(c.file));
    const std::vector<float> &got = host.pcm();
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    size_t same = 0;
    while (same < got.size() && got[same] == want[same]) same++;
    EXPECT_EQ(same, got.size()) << "first difference at sample " << same;

    const AVCodecParameters *par = e->streams[c.stream].st->codecpar;
    char layout[128] = {0};
    av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
    const std::vector<kt::call> conf = host.calls(slot::audio_configure);
    ASSERT_FALSE(conf.empty());
    for (const kt::call &k : conf) {
        EXPECT_EQ(k.rate, par->sample_rate);
        EXPECT_EQ(k.channels, par->ch_layout.nb_channels);
        EXPECT_EQ(k.format, 3);
        EXPECT_EQ(k.layout, layout);
    }
    // Announced before the first samples, never again once they flow.
    EXPECT_LT(host.sequence_text().find("audio_configure"), host.sequence_text().find("audio_write"));
    EXPECT_GT(host.sequence_text().rfind("audio_write"), host.sequence_text().rfind("audio_configure"));

    const std::vector<kt::call> writes = host.calls(slot::audio_write);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().pts, 0);
    // Matroska keeps milliseconds: TrueHD frames of 0.83 ms may share one.
    for (size_t i = 1; i < writes.size(); i++) ASSERT_GE(writes[i].pts, writes[i - 1].pts) << i;
    EXPECT_GT(writes.back().pts, 5 * S);
    EXPECT_EQ(host.short_buffers(), 0);
    const kt::call &last = writes.back();
    EXPECT_EQ(e->audio_written_until, last.pts + static_cast<int64_t>(last.frames) * S / par->sample_rate);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpAudioAgainstFfmpeg,
                         testing::Values(audio_case{"aac44.m4a", 0}, audio_case{"av.mkv", 1}, audio_case{"ac3.mkv", 0},
                                         audio_case{"truehd.mkv", 0}),
                         [](const testing::TestParamInfo<audio_case> &p) {
                             std::string n = p.param.file;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Audio that starts before the source's start time (AAC priming, a
// container whose start time comes from another stream) is written at 0:
// a negative time would otherwise reach the host, and one that happens to be
// -1 would read as "no time".
TEST(PumpAudio, TimesBeforeTheStartAreWrittenAtZero)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    for (const int64_t start : {int64_t{1}, int64_t{100000}}) {
        SCOPED_TRACE(start);
        kt::recording_host host;
        kt::player e(open_media("aac44.m4a"));
        ASSERT_NE(e.get(), nullptr);
        e->start_time_ticks = start; // the first frames lie before it
        host.audio_clock_follows_writes();
        ASSERT_EQ(host.install(e), 0);
        const kt::pump_run run = kt::pump_to_end(e);
        ASSERT_EQ(run.last, 2);
        const std::vector<kt::call> writes = host.calls(slot::audio_write);
        ASSERT_GT(writes.size(), 2u);
        EXPECT_EQ(writes.front().pts, 0);
        for (const kt::call &w : writes) ASSERT_GE(w.pts, 0);
        for (size_t i = 1; i < writes.size(); i++) ASSERT_GE(writes[i].pts, writes[i - 1].pts) << i;
    }
}

// Files whose audio leaves the video waiting: audio that ends 1, 3 and 7 s
// before the video (the last two for longer than the video queue holds), an
// MPEG-TS whose audio lies 10 s behind its video in the file, and video that
// starts an hour after the audio. Once the audio has run out and the clock
// has reached its end, the clock goes on with the system clock from there
// (jumping over the hour with no picture); starved audio reads on past the
// full video queue. Every picture is shown on time and the source ends: with
// the fake backend, with a host whose device plays what it was given in the
// test's time (its clock stops at the end of the audio written), and with a
// host that has no audio clock at all.
enum class early_host { fake, follows_writes, no_audio_clock };

struct early_case {
    const char *file;
    int64_t audio_end;  // end of the audio, ticks from the source's start
};

const early_case kEarlyCases[] = {
    {"audio_ends_early.mkv", 5 * S},
    {"audio_ends_3s.mkv", 7 * S},
    {"audio_ends_7s.mkv", 3 * S},
    {"late_audio.ts", 12 * S},
    {"video_at_3600.mkv", 4 * S},
};

class PumpAudioEndsEarly : public testing::TestWithParam<std::tuple<early_case, early_host>> {};

TEST_P(PumpAudioEndsEarly, RemainingPicturesAreShownAndTheSourceEnds)
{
    const early_case c = std::get<0>(GetParam());
    KT_REQUIRE_MEDIA(c.file);
    kt::recording_host host;
    kt::player e(open_media(c.file), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_GE(e->sel_audio, 0);
    int64_t played = 0;
    switch (std::get<1>(GetParam())) {
    case early_host::fake: ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0); break;
    case early_host::follows_writes:
        host.audio_clock_follows_writes().audio_clock_plays(&played);
        ASSERT_EQ(host.install(e), 0);
        break;
    case early_host::no_audio_clock:
        host.without(slot::audio_clock);
        ASSERT_EQ(host.install(e), 0);
        break;
    }
    const std::vector<int64_t> times = kt::ffprobe_frame_ticks(kt::media(c.file), e->sel_video);
    ASSERT_GT(times.size(), 50u);
    const int64_t last_picture = times.back();
    ASSERT_EQ(kova_play(e), 0);
    int last = 0;
    int calls = 0;
    // The hand clock moves 10 ms per call; the engine reports the end while
    // the last pictures still wait for their time, so pumping goes on until
    // the clock has passed the last picture.
    for (; calls < 40000 && (last != 2 || kova_clock_now(e) < last_picture + S / 10); calls++) {
        e.now_ns += 10000000;
        played += S / 100;
        last = kova_pump(e, 0);
        ASSERT_GE(last, 0) << kova_last_error(e);
    }
    EXPECT_EQ(last, 2) << calls;
    EXPECT_EQ(e->presented, static_cast<int64_t>(times.size()));
    EXPECT_EQ(e->dropped, 0);
    // Each picture was shown within the drop threshold of its time: a tail
    // shown at once (or waited out by an hour) would be far off.
    EXPECT_LE(e->max_drift_ticks, 120 * 10000);
    EXPECT_GE(kova_clock_now(e), last_picture);
    // All of the audio was written, and nothing beyond it.
    EXPECT_GE(e->audio_written_until, c.audio_end - S / 10);
    EXPECT_LE(e->audio_written_until, c.audio_end + S / 10);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpAudioEndsEarly,
                         testing::Combine(testing::ValuesIn(kEarlyCases),
                                          testing::Values(early_host::fake, early_host::follows_writes,
                                                          early_host::no_audio_clock)),
                         [](const testing::TestParamInfo<std::tuple<early_case, early_host>> &p) {
                             std::string name = std::get<0>(p.param).file;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             const early_host h = std::get<1>(p.param);
                             return name + (h == early_host::fake             ? "_fake"
                                            : h == early_host::follows_writes ? "_follows_writes"
                                                                              : "_no_audio_clock");
                         });

// --- host decoding ------------------------------------------------------------------

class PumpHostDecoding : public testing::TestWithParam<video_case> {};

// A host decoding with FFmpeg behind the host slots: the same pictures at
// the same times (the host's stream times made relative to the source start,
// 0.54 s in the MPEG program stream).
TEST_P(PumpHostDecoding, HostPicturesAreFfmpegsPictures)
{
    const char *file = GetParam().file;
    KT_REQUIRE_MEDIA(file);
    kt::recording_host host;
    kt::player e(open_media(file));
    ASSERT_NE(e.get(), nullptr);
    host.accept("all").decode_with(kt::decode_mode::ffmpeg).hash_pictures();
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());

    const std::vector<std::string> hashes = kt::ffmpeg_frame_hashes(kt::media(file));
    const std::vector<int64_t> times = kt::ffprobe_frame_ticks(kt::media(file), 0);
    const std::vector<kt::call> shown = presents(host);
    ASSERT_EQ(shown.size(), hashes.size());
    for (size_t i = 0; i < shown.size(); i++) {
        ASSERT_TRUE(shown[i].has_hw) << i;
        EXPECT_EQ(shown[i].md5, hashes[i]) << "picture " << i;
        EXPECT_EQ(shown[i].pts, times[i]) << "picture " << i;
        // The record the host sees carries the interface's timeline too.
        EXPECT_EQ(shown[i].hw.pts, shown[i].pts) << i;
    }
    EXPECT_EQ(e->hw_frames, static_cast<int64_t>(hashes.size()));
    EXPECT_EQ(e->sw_frames, 0);
    EXPECT_EQ(e->fallback_count, 0);
    // Every packet went to the host as demultiplexed, then the end of input.
    EXPECT_EQ(host.count(slot::hw_submit), static_cast<int>(hashes.size()));
    EXPECT_EQ(host.count(slot::hw_flush), 1);
    EXPECT_EQ(host.count(slot::hw_close), 1);
    EXPECT_EQ(e->streams[0].dec_ended, 1);
    EXPECT_EQ(host.receives_while_holding(), 0);
    EXPECT_TRUE(host.balanced());
    // A finished host stream asks the host nothing more.
    host.clear_log();
    EXPECT_EQ(kova_pump(e, 0), 2);
    EXPECT_EQ(host.sequence_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpHostDecoding, testing::Values(video_case{"h264.mp4"}, video_case{"mpeg2.mpg"}),
                         [](const testing::TestParamInfo<video_case> &p) {
                             std::string n = p.param.file;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

struct failure_case {
    const char *what;
    slot fails;
    int nth;
    int submits;   // hw_submit calls the host sees in all
};

class PumpHostFailure : public testing::TestWithParam<failure_case> {};

// The host decoder fails while playing: it is closed once, the fallback is
// logged with reason 3, and the software decoder goes on with the packets
// after the failed one. H.264 needs a key frame to start: the next picture
// is the one at 2 s, and from there on every picture is ffmpeg's.
TEST_P(PumpHostFailure, FallsBackOnceAndSoftwareGoesOnFromTheNextKeyFrame)
{
    const failure_case &c = GetParam();
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4"));
    ASSERT_NE(e.get(), nullptr);
    host.accept("h264").decode_with(kt::decode_mode::ffmpeg).hash_pictures().fail_at(c.fails, c.nth);
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());

    EXPECT_EQ(host.count(slot::hw_close), 1);
    EXPECT_EQ(host.count(slot::hw_submit), c.submits);
    EXPECT_EQ(host.count(slot::hw_flush), 0);
    EXPECT_EQ(e->streams[0].fallback_reason, KOVA_FALLBACK_DECODE);
    EXPECT_EQ(e->streams[0].dec_software, 1);
    EXPECT_EQ(e->streams[0].hw_dec, nullptr);
    ASSERT_EQ(e->fallback_count, 1);
    EXPECT_EQ(e->fallback_log[0].stream, 0);
    EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_DECODE);
    EXPECT_TRUE(host.balanced());

    const std::vector<std::string> hashes = kt::ffmpeg_frame_hashes(kt::media("h264.mp4"));
    const std::vector<int64_t> times = kt::ffprobe_frame_ticks(kt::media("h264.mp4"), 0);
    ASSERT_EQ(times.size(), 150u);
    std::vector<kt::call> host_shown, sw_shown;
    for (const kt::call &k : presents(host)) (k.has_sw ? sw_shown : host_shown).push_back(k);
    // Host pictures first, then software ones only.
    const std::vector<kt::call> all = presents(host);
    for (size_t i = 0; i < host_shown.size(); i++) EXPECT_TRUE(all[i].has_hw) << i;
    ASSERT_EQ(sw_shown.size(), 100u);
    for (size_t i = 0; i < sw_shown.size(); i++) {
        EXPECT_EQ(sw_shown[i].pts, times[50 + i]);
        EXPECT_EQ(sw_shown[i].md5, hashes[50 + i]) << "picture " << 50 + i;
    }
    for (size_t i = 0; i < host_shown.size(); i++) {
        EXPECT_EQ(host_shown[i].pts, times[i]);
        EXPECT_EQ(host_shown[i].md5, hashes[i]);
    }
    EXPECT_EQ(e->hw_frames, static_cast<int64_t>(host_shown.size()));
    EXPECT_EQ(e->sw_frames, 100);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpHostFailure,
                         testing::Values(failure_case{"fifth_submit", slot::hw_submit, 5, 5},
                                         failure_case{"first_receive", slot::hw_receive, 1, 1}),
                         [](const testing::TestParamInfo<failure_case> &p) { return std::string(p.param.what); });

// --- audio drives the pictures ------------------------------------------------------

enum class clock_mode {
    follows_writes, // the host's clock is the end of the audio it was given
    plays,          // the host's clock runs in test time, never beyond what it was given
    no_audio_clock, // the host reports no clock: the system clock (test time) rules
    forced_system,  // the host reports one, the configuration forces the system clock
};

struct av_case {
    const char *what;
    clock_mode mode;
};

class PumpAudioVideo : public testing::TestWithParam<av_case> {};

// Audio and video of one file played to the end: every picture is presented,
// none dropped, each within one frame period of the clock that rules.
TEST_P(PumpAudioVideo, PicturesAreShownOnTheRulingClock)
{
    const av_case &c = GetParam();
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv", c.mode == clock_mode::forced_system ? "{\"clock_system\":true}" : nullptr),
                 true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_selected(e, 1), 1);
    int64_t played = 0;
    host.audio_clock_follows_writes();
    if (c.mode == clock_mode::plays) host.audio_clock_plays(&played);
    if (c.mode == clock_mode::no_audio_clock) host.without(slot::audio_clock);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);

    const bool test_time = c.mode != clock_mode::follows_writes;
    const bool system = c.mode == clock_mode::no_audio_clock || c.mode == clock_mode::forced_system;
    const int64_t step = 5 * S / 1000;
    const int64_t end = e->duration_ticks + 2 * step;
    std::vector<int64_t> clock_of_present; // the ruling clock when each picture was presented
    int calls = 0, r = 0;
    for (; calls < 100000; calls++) {
        const int before = host.count(slot::video_present);
        r = kova_pump(e, 0);
        ASSERT_GE(r, 0) << kova_last_error(e);
        const std::vector<kt::call> shown = presents(host);
        for (size_t i = static_cast<size_t>(before); i < shown.size(); i++)
            clock_of_present.push_back(system ? played : shown[i].clock);
        // A picture still waiting for its time does not keep the pump from
        // answering 2: a host playing in real time goes on until its clock
        // has passed the end.
        if (r == 2 && (!test_time || played > end)) break;
        if (test_time) {
            played += step;
            e.now_ns += step * 100;
        }
    }
    ASSERT_EQ(r, 2);

    const std::vector<kt::call> shown = presents(host);
    const int64_t period = S / 25;
    EXPECT_EQ(shown.size(), 150u);
    EXPECT_EQ(e->dropped, 0);
    const std::vector<kt::call> log = host.log();
    size_t last_write = 0;
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].which == slot::audio_write) last_write = i;
    size_t n = 0;
    int64_t worst = 0;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i].which != slot::video_present) continue;
        const int64_t off = clock_of_present[n++] - log[i].pts;
        if (c.mode == clock_mode::follows_writes && i > last_write) {
            // All audio is written once the source is read, while the last
            // pictures still come out of the decoder: this host's clock has
            // jumped to the end of the audio. They are late, within the
            // drop threshold.
            EXPECT_GE(off, 0);
            EXPECT_LE(off, 120 * S / 1000) << "picture at " << log[i].pts;
            continue;
        }
        EXPECT_LE(std::llabs(off), period) << "picture at " << log[i].pts << " clock " << clock_of_present[n - 1];
        if (std::llabs(off) > std::llabs(worst)) worst = off;
    }
    RecordProperty("worst_offset_ticks", std::to_string(worst));
    if (c.mode == clock_mode::plays) {
        // Audio is asked for only while what was written reaches no further
        // than 0.3 s past the clock.
        for (const kt::call &w : host.calls(slot::audio_write)) EXPECT_LE(w.pts, w.clock + 3 * S / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpAudioVideo,
                         testing::Values(av_case{"host_clock_follows_writes", clock_mode::follows_writes},
                                         av_case{"host_clock_plays", clock_mode::plays},
                                         av_case{"no_host_clock", clock_mode::no_audio_clock},
                                         av_case{"system_clock_forced", clock_mode::forced_system}),
                         [](const testing::TestParamInfo<av_case> &p) { return std::string(p.param.what); });

} // namespace
