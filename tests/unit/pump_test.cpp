// The pump's own rules: results and budget, what is read when, the pending
// packet, picture timing against the clock, the host decoder's end of
// stream, HDR updates, resampler rebuilds and what closing releases.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

constexpr int64_t S = 10000000;
constexpr int64_t MS = 10000;

kova_engine *open_media(const char *file, const char *config = nullptr)
{
    return kova_open_path(kt::media(file).c_str(), config);
}

// The engine's clock set to media time t at the hand clock's present
// moment, as a seek leaves it.
void anchor(kt::player &e, int64_t t)
{
    e->clock_base_ticks = t;
    e->clock_base_ns = e.now_ns;
}

std::vector<int64_t> presented_pts(const kt::recording_host &host)
{
    std::vector<int64_t> out;
    for (const kt::call &c : host.calls(slot::video_present)) out.push_back(c.pts);
    return out;
}

// Pumps with budget 0 until a call answers 1 or 2 without work being
// possible any more (at most n calls).
int pump_until_idle(kova_engine *e, int n = 10000)
{
    int r = 0;
    for (int i = 0; i < n; i++) {
        r = kova_pump(e, 0);
        if (r != 0) return r;
    }
    return r;
}

// A file made by ffmpeg at test time, removed with the directory.
std::string make_media(const kt::temp_dir &dir, const std::string &name, const std::string &args)
{
    const std::string out = dir.file(name);
    kt::command_result r = kt::run_command("ffmpeg -v error -nostdin " + args + " -y " + kt::shell_quote(out));
    return r.status == 0 ? out : "";
}

// --- results --------------------------------------------------------------------

TEST(Pump, NullAndClosedHandles)
{
    EXPECT_EQ(kova_pump(nullptr, 0), KOVA_E_ARG);
    EXPECT_EQ(kova_pump(nullptr, 20), KOVA_E_ARG);
    KT_REQUIRE_MEDIA("av.mkv");
    kt::player e(open_media("av.mkv"));
    ASSERT_NE(e.get(), nullptr);
    e->closed = 1;
    const int64_t read = kova_bytes_read(e);
    EXPECT_EQ(kova_pump(e, 0), KOVA_E_CLOSED);
    EXPECT_EQ(kova_pump(e, 20), KOVA_E_CLOSED);
    EXPECT_EQ(kova_bytes_read(e), read);
    e->closed = 0;
}

struct nothing_case {
    const char *what;
    int video, audio, sub;
};

class PumpNothingToRead : public testing::TestWithParam<nothing_case> {};

// Without a video or audio stream selected nothing is queued. With nothing
// selected at all the call answers 2 at once and reads nothing; subtitles
// alone are read paced by the clock, which here hardly moves: the reading
// stops at the packet of the cue at 3 s, well before the end, and every call
// comes back at once.
TEST_P(PumpNothingToRead, ReadsNothing)
{
    const nothing_case &c = GetParam();
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, c.video, c.audio, c.sub, -2), 0);
    ASSERT_EQ(host.install(e), 0);
    const int64_t read_before = kova_bytes_read(e);
    const bool subtitles = c.sub >= 0;
    for (int i = 0; i < 50; i++) {
        const int r = kova_pump(e, 0);
        if (subtitles) ASSERT_GE(r, 0);
        else ASSERT_EQ(r, 2);
    }
    EXPECT_EQ(kova_pump(e, 0), subtitles ? 1 : 2);
    EXPECT_EQ(kova_eof(e), 0);
    for (int i = 0; i < e->nb_streams; i++) EXPECT_EQ(kova_q_depth(&e->streams[i].queue), 0);
    if (!subtitles) {
        EXPECT_EQ(e->unmatched_packets, 0);
        EXPECT_EQ(kova_bytes_read(e), read_before);
    }
    EXPECT_EQ(host.count(slot::video_present) + host.count(slot::audio_write), 0);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpNothingToRead,
                         testing::Values(nothing_case{"nothing_selected", -2, -2, -2},
                                         nothing_case{"subtitle_only", -2, -2, 2}),
                         [](const testing::TestParamInfo<nothing_case> &p) { return std::string(p.param.what); });

// The host's audio device stands still at 0: after 0.3 s of audio and the
// pictures up to 0.04 s nothing is due. A call with a budget then naps in
// slices of at most 5 ms, sleeping rather than spinning, and answers 1 when
// the budget is spent.
TEST(Pump, IdleCallNapsThroughItsBudget)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv"));
    ASSERT_NE(e.get(), nullptr);
    host.audio_clock_at(0);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(pump_until_idle(e), 1);
    EXPECT_EQ(presented_pts(host), (std::vector<int64_t>{0, 40 * MS}));
    EXPECT_GT(e->audio_written_until, 3 * S / 10);
    ASSERT_NE(e->streams[0].held_frame, nullptr);
    EXPECT_EQ(e->streams[0].held_pts, 80 * MS);

    host.clear_log();
    // The monotonic time moves 4 ms at every reading: the budget of 20 ms
    // is spent after five idle passes, whatever the machine's speed. (How
    // long the call really takes and how little CPU it uses are measured by
    // the benchmarks.)
    struct stepping {
        int64_t now = 1000000000000LL;
        static int64_t read(void *self)
        {
            auto *c = static_cast<stepping *>(self);
            c->now += 4 * MS * 100;
            return c->now;
        }
    } clock;
    e->clock_ns = stepping::read;
    e->clock_ns_opaque = &clock;
    const int r = kova_pump(e, 20);
    EXPECT_EQ(r, 1);
    // Each pass reads the audio clock twice (the pass, the video step).
    const int passes = host.count(slot::audio_clock) / 2;
    EXPECT_GE(passes, 4);
    EXPECT_LE(passes, 6);
    EXPECT_EQ(host.count(slot::video_present) + host.count(slot::audio_write), 0);
}

// The video step with the clock at the ends of the tick range (a host
// clock gone wild, a system clock anchored far out): the late limit and the
// early window saturate instead of overflowing (the sanitizer build checks),
// far-future pictures wait, and a clock at the far end drops every picture,
// at most 32 per call.
TEST(Pump, VideoStepWithTheClockAtTheEndsOfTheTickRange)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    struct edge_case {
        const char *what;
        int64_t clock;
        bool drops;
    };
    const edge_case cases[] = {
        {"largest", INT64_MAX, true},
        {"largest_less_a_picture", INT64_MAX - 400000, true},
        {"smallest", INT64_MIN, false},
        {"smallest_plus_a_picture", INT64_MIN + 400000, false},
    };
    for (const edge_case &c : cases) {
        SCOPED_TRACE(c.what);
        kt::recording_host host;
        kt::player e(open_media("h264.mp4", "{\"clock_system\":true}"), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        anchor(e, c.clock);
        int64_t dropped = 0;
        for (int i = 0; i < 40; i++) {
            ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
            EXPECT_LE(e->dropped - dropped, 32 * 128);
            dropped = e->dropped;
        }
        EXPECT_EQ(host.count(slot::video_present), 0);
        if (c.drops) {
            EXPECT_GT(e->dropped, 0);
        } else {
            EXPECT_EQ(e->dropped, 0);
            EXPECT_NE(e->streams[0].held_frame, nullptr);
        }
        EXPECT_EQ(kova_clock_now(e), c.clock);
    }
}

// A call with budget 0 runs passes while they do work, at most 128.
TEST(Pump, WorkingCallStopsAfter128Passes)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, -2, 1, -2, -2), 0);
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_pump(e, 0), 0);
    // One clock reading per pass with only audio playing.
    EXPECT_EQ(host.count(slot::audio_clock), 128);
}

// --- reading -----------------------------------------------------------------------

// The audio queue is full while the video queue has room: the audio packet
// read next waits as the pending packet and nothing more is read until the
// audio step has taken a packet.
TEST(Pump, FullQueueHoldsThePacketAndStopsReading)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(open_media("av.mkv", "{\"video_queue\":8}"), true);
    ASSERT_NE(e.get(), nullptr);
    host.audio_clock_at(0);
    ASSERT_EQ(host.install(e), 0);
    // Audio written far enough ahead: the audio step does not run.
    e->audio_written_until = 10 * S;
    ASSERT_EQ(pump_until_idle(e), 1);
    kova_stream *audio = &e->streams[1];
    ASSERT_NE(e->pending_packet, nullptr);
    EXPECT_EQ(e->pending_packet->stream_index, 1);
    EXPECT_EQ(kova_q_depth(&audio->queue), 8);
    const int64_t read = kova_bytes_read(e);
    const int video_depth = kova_q_depth(&e->streams[0].queue);
    for (int i = 0; i < 20; i++) EXPECT_EQ(kova_pump(e, 0), 1);
    EXPECT_EQ(kova_bytes_read(e), read);
    EXPECT_EQ(kova_q_depth(&e->streams[0].queue), video_depth);

    // The audio step takes one: the pending packet goes in, reading resumes.
    e->audio_written_until = 0;
    AVPacket *pending = e->pending_packet;
    EXPECT_EQ(kova_pump(e, 0), 0);
    EXPECT_NE(e->pending_packet, pending);
    EXPECT_GT(host.count(slot::audio_write), 0);
}

// --- picture timing ---------------------------------------------------------------

struct timing_case {
    const char *what;
    int64_t clock;
    int drop_ms;
};

class PumpTiming : public testing::TestWithParam<timing_case> {};

// The system clock stands at a fixed time: pictures more than drop_ms behind
// it are dropped, those up to one frame period ahead are presented, the next
// one waits.
TEST_P(PumpTiming, DropsLatePresentsDueHoldsEarly)
{
    const timing_case &c = GetParam();
    KT_REQUIRE_MEDIA("h264.mp4");
    const std::string config = "{\"clock_system\":true,\"drop_ms\":" + std::to_string(c.drop_ms) + "}";
    kt::recording_host host;
    kt::player e(open_media("h264.mp4", config.c_str()), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    anchor(e, c.clock);
    ASSERT_EQ(pump_until_idle(e), 1);

    const int64_t period = 40 * MS;
    const int64_t late = c.clock - c.drop_ms * MS;
    int64_t want_dropped = 0;
    std::vector<int64_t> want;
    for (int64_t t = 0; t < 6 * S; t += period) {
        if (t < late) want_dropped++;
        else if (t <= c.clock + period) want.push_back(t);
    }
    EXPECT_EQ(presented_pts(host), want);
    EXPECT_EQ(e->dropped, want_dropped);
    ASSERT_NE(e->streams[0].held_frame, nullptr);
    EXPECT_EQ(e->streams[0].held_pts, want.back() + period);
    EXPECT_EQ(e->presented, static_cast<int64_t>(want.size()));
    // A clock standing still: the drift is the distance to each picture.
    int64_t max_drift = 0, sum = 0;
    for (int64_t t : want) {
        max_drift = std::max<int64_t>(max_drift, std::llabs(c.clock - t));
        sum += std::llabs(c.clock - t);
    }
    EXPECT_EQ(e->max_drift_ticks, max_drift);
    EXPECT_EQ(e->drift_sum_ticks, sum);
    EXPECT_EQ(e->drift_count, static_cast<int64_t>(want.size()));
    // The system clock is not moved by what was presented.
    EXPECT_EQ(kova_clock_now(e), c.clock);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpTiming,
                         testing::Values(timing_case{"at_4s_drop_120", 4 * S, 120},
                                         timing_case{"at_4s_drop_0", 4 * S, 0},
                                         timing_case{"at_2s_drop_1000", 2 * S, 1000},
                                         timing_case{"at_start", 0, 120},
                                         timing_case{"between_pictures", 2 * S + 13 * MS, 120}),
                         [](const testing::TestParamInfo<timing_case> &p) { return std::string(p.param.what); });

// A clock far ahead of the video: one video step drops at most 32 pictures.
TEST(Pump, OneVideoStepTakesAtMost32Steps)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::player e(open_media("h264.mp4", "{\"clock_system\":true,\"video_queue\":200}"), true);
    ASSERT_NE(e.get(), nullptr);
    kova_stream *v = &e->streams[0];
    // Queue the whole file as the demultiplexing step would.
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(e->fmt, pkt) >= 0) {
        ASSERT_EQ(kova_q_push(&v->queue, pkt), 0);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    e->demux_eof = 1;
    anchor(e, 60 * S);
    // A step is a packet fed or a picture dropped; a call takes 32 of them.
    for (int call = 0; call < 3; call++) {
        const int64_t dropped = e->dropped;
        const int depth = kova_q_depth(&v->queue);
        EXPECT_EQ(kova_pump_video(e), 1);
        EXPECT_GT(e->dropped, dropped);
        EXPECT_EQ((e->dropped - dropped) + (depth - kova_q_depth(&v->queue)), 32) << "call " << call;
    }
    EXPECT_EQ(e->presented, 0);
}

struct period_case {
    const char *what;
    AVRational rate;
    int64_t period;
};

class PumpFramePeriod : public testing::TestWithParam<period_case> {};

// Host pictures carry no duration: they last one nominal frame period, from
// the stream's average rate or 40 ms when that is unusable; the same period
// is the early window.
TEST_P(PumpFramePeriod, HostPicturesLastOnePeriod)
{
    const period_case &c = GetParam();
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4", "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    e->streams[0].st->avg_frame_rate = c.rate;
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    anchor(e, 2 * S);
    ASSERT_EQ(pump_until_idle(e), 1);
    const std::vector<kt::call> shown = host.calls(slot::video_present);
    ASSERT_FALSE(shown.empty());
    for (const kt::call &k : shown) {
        EXPECT_EQ(k.duration, c.period);
        EXPECT_LE(k.pts, 2 * S + c.period);
    }
    EXPECT_GT(e->streams[0].held_pts, 2 * S + c.period);
    EXPECT_EQ(e->streams[0].hw_frame_held, 1);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpFramePeriod,
                         testing::Values(period_case{"fps_25", {25, 1}, 400000},
                                         period_case{"fps_50", {50, 1}, 200000},
                                         period_case{"fps_12_5", {25, 2}, 800000},
                                         period_case{"unknown", {0, 0}, 400000},
                                         period_case{"zero_den", {25, 0}, 400000},
                                         period_case{"negative", {-25, 1}, 400000}),
                         [](const testing::TestParamInfo<period_case> &p) { return std::string(p.param.what); });

// At the end of the source a picture still waiting for its time does not
// keep the pump from answering 2; it is presented once it is due.
TEST(Pump, FinishedWhileTheLastPictureWaits)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4", "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    anchor(e, 5900 * MS);
    kt::pump_run run = kt::pump_to_end(e, 1000);
    ASSERT_EQ(run.last, 2);
    ASSERT_NE(e->streams[0].held_frame, nullptr);
    EXPECT_EQ(e->streams[0].held_pts, 5960 * MS);
    EXPECT_EQ(presented_pts(host).back(), 5920 * MS);
    e.now_ns += 100000000; // 10 ms
    EXPECT_EQ(kova_pump(e, 0), 0);
    EXPECT_EQ(presented_pts(host).back(), 5960 * MS);
    EXPECT_EQ(e->streams[0].held_frame, nullptr);
    EXPECT_EQ(kova_pump(e, 0), 2);
}

// Video alone drives the clock: a picture whose time lies beyond the end of
// the last one is due at once. Here the video starts a second after the
// audio, so the first picture is at 1 s while the clock stands at 0.
TEST(Pump, VideoAloneDoesNotWaitForAGap)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    const std::string src = kt::shell_quote(kt::media("av.mkv"));
    const std::string file = make_media(dir, "late_video.mkv", "-i " + src + " -itsoffset 1 -i " + src +
                                                                   " -map 0:a -map 1:v -c copy -f matroska");
    ASSERT_FALSE(file.empty());
    kt::recording_host host;
    kt::player e(kova_open_path(file.c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, 1, -2, -2, -2), 0);
    ASSERT_EQ(host.install(e), 0);
    const kt::pump_run run = kt::pump_to_end(e, 5000);
    ASSERT_EQ(run.last, 2);
    const std::vector<int64_t> pts = presented_pts(host);
    ASSERT_EQ(pts.size(), 150u);
    EXPECT_EQ(pts.front(), 1 * S);
    EXPECT_EQ(e->dropped, 0);
    EXPECT_EQ(kova_clock_now(e), pts.back() + 40 * MS);
}

// --- backends that lack slots -----------------------------------------------------

struct missing_case {
    const char *what;
    bool host_decoding;
    slot removed;
};

class PumpMissingSlot : public testing::TestWithParam<missing_case> {};

TEST_P(PumpMissingSlot, PicturesAreStillTimedCountedAndReleased)
{
    const missing_case &c = GetParam();
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4"));
    ASSERT_NE(e.get(), nullptr);
    if (c.host_decoding) host.accept("h264");
    host.without(c.removed);
    ASSERT_EQ(host.install(e), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    if (c.removed == slot::video_present) {
        EXPECT_EQ(e->presented, 150);
        EXPECT_EQ(host.count(slot::video_present), 0);
    }
    if (c.removed == slot::hw_flush) {
        // Without hw_flush the pictures still inside the host are never
        // asked for: the stream ends when the input does.
        EXPECT_EQ(host.count(slot::hw_flush), 0);
        EXPECT_EQ(e->streams[0].dec_open, 1);
        EXPECT_EQ(e->streams[0].dec_ended, 0);
    }
    e.close();
    EXPECT_TRUE(host.balanced());
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpMissingSlot,
                         testing::Values(missing_case{"software_no_present", false, slot::video_present},
                                         missing_case{"host_no_present", true, slot::video_present},
                                         missing_case{"host_no_flush", true, slot::hw_flush}),
                         [](const testing::TestParamInfo<missing_case> &p) { return std::string(p.param.what); });

// A host decoder that keeps pictures back (three packets of latency) gives
// them out after hw_flush; the first non-zero answer then ends the stream.
TEST(Pump, HostDecoderIsDrainedThenClosed)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4"));
    ASSERT_NE(e.get(), nullptr);
    host.accept("h264").latency(3);
    ASSERT_EQ(host.install(e), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_EQ(e->hw_frames, 150);
    const std::string seq = host.sequence_text();
    const size_t flush = seq.find("hw_flush");
    ASSERT_NE(flush, std::string::npos);
    EXPECT_EQ(seq.find("hw_submit", flush), std::string::npos);
    EXPECT_EQ(seq.substr(seq.size() - std::string("hw_receive hw_close").size()), "hw_receive hw_close");
    EXPECT_EQ(e->streams[0].dec_ended, 1);
    EXPECT_EQ(e->streams[0].hw_dec, nullptr);
    EXPECT_TRUE(host.balanced());
}

// A table replaced while a host decoder is open: the decoder is closed
// through the table that made it, and the stream opens again through the
// new one (here a table that cannot decode, so software takes over).
TEST(Pump, ReplacedTableGetsTheStreamAfresh)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::recording_host other;
    // The system clock standing at 0.1 s lets a call present only what is due.
    kt::player e(open_media("h264.mp4", "{\"clock_system\":true}"), true);
    ASSERT_NE(e.get(), nullptr);
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    anchor(e, 100 * MS);
    ASSERT_EQ(pump_until_idle(e), 1);
    ASSERT_GE(e->hw_frames, 1);
    ASSERT_EQ(e->streams[0].dec_software, 0);
    other.without(slot::hw_submit).without(slot::hw_receive);
    ASSERT_EQ(other.install(e), 0);
    anchor(e, 10 * S);
    e->cfg.drop_ms = 100000;
    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(e->streams[0].dec_software, 1);
    // The old decoder went back to the table that made it when the new one
    // was installed; the new table does not take the stream (its hw_probe
    // says no), so it goes on in software.
    EXPECT_EQ(e->streams[0].fallback_reason, KOVA_FALLBACK_PROBE);
    EXPECT_EQ(e->sw_frames, 100); // from the key frame at 2 s on
    EXPECT_EQ(host.count(slot::hw_close), 1);
    EXPECT_EQ(other.count(slot::hw_close), 0);
    EXPECT_TRUE(host.balanced());
}

// --- HDR ---------------------------------------------------------------------------

TEST(Pump, PicturesWithHdrSideDataUpdateTheHost)
{
    KT_REQUIRE_MEDIA("hevc_pq_sei.mkv");
    kt::recording_host host;
    kt::player e(open_media("hevc_pq_sei.mkv"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    const std::vector<kt::call> hdr = host.calls(slot::video_set_hdr);
    // Every picture carries mastering display and light level.
    ASSERT_EQ(static_cast<int64_t>(hdr.size()), e->presented);
    EXPECT_LT(host.sequence_text().find("video_set_hdr"), host.sequence_text().find("video_present"));
    const kova_hdr &h = hdr.back().hdr;
    EXPECT_EQ(h.present, 1);
    EXPECT_EQ(h.transfer, 1);
    EXPECT_EQ(h.has_mastering, 1);
    EXPECT_EQ(h.prim_x[0], 34000);
    EXPECT_EQ(h.prim_y[0], 16000);
    EXPECT_EQ(h.wp_x, 15635);
    EXPECT_EQ(h.max_lum, 10000000);
    EXPECT_EQ(h.min_lum, 1);
    EXPECT_EQ(h.has_cll, 1);
    EXPECT_EQ(h.max_cll, 1000);
    EXPECT_EQ(h.max_fall, 400);
    EXPECT_EQ(memcmp(&h, &e->streams[0].hdr, sizeof h), 0);
}

TEST(Pump, PicturesWithoutSideDataLeaveTheHdrAlone)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::recording_host host;
    kt::player e(open_media("h264.mp4"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kt::pump_to_end(e).last, 2);
    EXPECT_EQ(host.count(slot::video_set_hdr), 0);
}

// --- audio conversion --------------------------------------------------------------

// ADTS streams whose second half changes rate or channel count. The output
// keeps the stream's announced format; the resampler is rebuilt for the new
// input, so the second second becomes one second at the output rate, and
// mono input is spread over both channels instead of being read from planes
// it does not have.
struct change_case {
    const char *what;
    const char *first;  // ffmpeg options of each half
    const char *second;
    int rate, channels; // the stream's own, as probed from the first half
    int second_rate;
};

// Packets (AAC frames of 1024 samples) in an ADTS file.
int packets_of(const std::string &file)
{
    kt::command_result r = kt::run_command("ffprobe -v error -show_entries packet=duration -of csv=p=0 " +
                                           kt::shell_quote(file));
    int n = 0;
    for (char ch : r.out) n += ch == '\n';
    return n;
}

class PumpAudioChange : public testing::TestWithParam<change_case> {};

TEST_P(PumpAudioChange, ResamplerFollowsTheInput)
{
    const change_case &c = GetParam();
    kt::temp_dir dir;
    const std::string a = make_media(dir, "a.aac", std::string("-f lavfi -i sine=f=440:d=1:") + c.first + " -c:a aac -f adts");
    const std::string b = make_media(dir, "b.aac", std::string("-f lavfi -i sine=f=440:d=1:") + c.second + " -c:a aac -f adts");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    kt::memory_io m = kt::memory_io::from_file(a);
    kt::memory_io tail = kt::memory_io::from_file(b);
    m.data.insert(m.data.end(), tail.data.begin(), tail.data.end());
    kova_io io = m.io();
    kt::recording_host host;
    kt::player e(kova_open_io(&io, "joined.aac", nullptr));
    ASSERT_NE(e.get(), nullptr);
    host.keep_pcm().audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kt::pump_to_end(e).last, 2);

    ASSERT_EQ(host.count(slot::audio_configure) > 0, true);
    EXPECT_EQ(host.calls(slot::audio_configure)[0].rate, c.rate);
    EXPECT_EQ(host.calls(slot::audio_configure)[0].channels, c.channels);
    EXPECT_EQ(host.short_buffers(), 0);
    const std::vector<float> &pcm = host.pcm();
    const size_t frames = pcm.size() / 2;
    // Every sample of the first half as it is, the second half converted to
    // the output rate; the resampler keeps a few back at the very end.
    const double first = 1024.0 * packets_of(a), second = 1024.0 * packets_of(b) * c.rate / c.second_rate;
    EXPECT_NEAR(static_cast<double>(frames), first + second, 64.0);
    for (float v : pcm) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.5f);
    if (std::string(c.second).find("ac=1") != std::string::npos) {
        // The mono half lands in both channels alike.
        size_t same = 0, total = 0;
        for (size_t i = frames * 3 / 4; i < frames; i++, total++)
            if (pcm[2 * i] == pcm[2 * i + 1]) same++;
        EXPECT_EQ(same, total);
    }
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpAudioChange,
                         testing::Values(change_case{"rate_44100_to_48000", "r=44100 -ac 2", "r=48000 -ac 2", 44100, 2, 48000},
                                         change_case{"stereo_to_mono", "r=48000 -ac 2", "r=48000 -ac 1", 48000, 2, 48000}),
                         [](const testing::TestParamInfo<change_case> &p) { return std::string(p.param.what); });

// No backend: audio is decoded and thrown away; nothing was written with a
// time, so the audio step runs in every pass.
TEST(Pump, AudioWithoutBackendIsDecodedAndDropped)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::player e(open_media("aac44.m4a"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kt::pump_to_end(e).last, 2);
    EXPECT_EQ(e->audio_written_until, 0);
    EXPECT_EQ(e->streams[0].swr, nullptr);
    EXPECT_EQ(e->streams[0].dec_open, 1);
}

// --- closing -----------------------------------------------------------------------

struct close_case {
    const char *what;
    const char *file;
    bool host_decoding;
};

class PumpClose : public testing::TestWithParam<close_case> {};

// Closing in the middle of playback releases what is held: the waiting
// picture (the host's one through hw_frame_free), the pending packet, the
// queues, converter and buffers. The sanitizers see the rest.
TEST_P(PumpClose, ReleasesWhatIsHeld)
{
    const close_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::recording_host host;
    kt::player e(open_media(c.file, "{\"clock_system\":true,\"video_queue\":8}"), true);
    ASSERT_NE(e.get(), nullptr);
    if (c.host_decoding) host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    anchor(e, 1 * S);
    ASSERT_EQ(pump_until_idle(e), 1);
    const kova_stream &v = e->streams[0];
    if (c.host_decoding) {
        ASSERT_EQ(v.hw_frame_held, 1);
        EXPECT_EQ(host.pictures_outstanding(), 1);
    } else {
        ASSERT_NE(v.held_frame, nullptr);
    }
    if (e->sel_audio >= 0) {
        EXPECT_NE(e->pending_packet, nullptr);
        EXPECT_NE(e->streams[e->sel_audio].swr, nullptr);
    }
    e.close();
    EXPECT_TRUE(host.balanced());
    EXPECT_EQ(host.count(slot::hw_close), c.host_decoding ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpClose,
                         testing::Values(close_case{"software_picture", "h264.mp4", false},
                                         close_case{"host_picture", "h264.mp4", true},
                                         close_case{"audio_and_video", "av.mkv", false},
                                         close_case{"audio_and_host_video", "av.mkv", true}),
                         [](const testing::TestParamInfo<close_case> &p) { return std::string(p.param.what); });

} // namespace
