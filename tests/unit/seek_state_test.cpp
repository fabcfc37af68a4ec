// What seek and flush do to the handle and tell the host: clamping, the
// demuxer's refusals and the retry on the video stream, the epoch, the end
// of the source, the clock, a pending packet, the order of the host calls,
// the subtitle bookkeeping, null and closed handles and sources that cannot
// seek.
#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av_ptr.h"
#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/recording_host.h"
#include "support/seek_watch.h"

namespace {

constexpr int64_t kSecond = 10000000;

std::string av_text(int error)
{
    char text[64] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

// An engine on a file with the recording host installed; the host is
// declared first so that it outlives the engine.
struct setup {
    kt::recording_host host;
    kt::player e;
    explicit setup(const char *file, int abi = 2) : host(abi), e(kova_open_path(kt::media(file).c_str(), nullptr), true)
    {
        if (e.get()) host.install(e);
    }
};

// --- clamping -------------------------------------------------------------------------

struct clamp_case {
    const char *name;
    int64_t target;
    bool forget_duration; // as for a source that reports none
    int64_t expected;     // -1: the duration
};

void PrintTo(const clamp_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekClamp : public testing::TestWithParam<clamp_case> {};

// Without video there is no landing: the seek lands on the clamped target,
// and the demuxer is asked for it in microseconds after the start time. The
// start itself is a rewind asking for the smallest time there is (a
// timestamp seek to the start time may land after the first group of
// pictures).
TEST_P(SeekClamp, TargetsAreClampedToTheSource)
{
    KT_REQUIRE_MEDIA("mpeg2.mpg");
    const clamp_case &c = GetParam();
    setup s("mpeg2.mpg");
    ASSERT_NE(s.e.get(), nullptr);
    ASSERT_EQ(kova_select(s.e, -2, -2, -2, -2), 0);
    ASSERT_EQ(kova_duration_ticks(s.e), 6 * kSecond);
    if (c.forget_duration) s.e->duration_ticks = 0;
    const int64_t t = c.expected < 0 ? 6 * kSecond : c.expected;
    s.host.clear_log();

    kt::seek_watch watch;
    ASSERT_EQ(kova_seek(s.e, c.target, 0), 0) << kova_last_error(s.e);
    ASSERT_EQ(watch.calls().size(), 1u);
    EXPECT_EQ(watch.calls()[0].stream, -1);
    EXPECT_EQ(watch.calls()[0].timestamp, t == 0 ? INT64_MIN + 1 : t / 10 + 540000);
    EXPECT_EQ(watch.calls()[0].flags, AVSEEK_FLAG_BACKWARD);
    EXPECT_EQ(kova_last_seek_landed_ticks(s.e), t);
    EXPECT_EQ(kova_clock_now(s.e), t);
    const std::vector<kt::call> disc = s.host.calls(kt::slot::audio_discontinuity);
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0].pts, t);
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekClamp,
                         testing::Values(clamp_case{"negative", -5 * kSecond, false, 0},
                                         clamp_case{"most_negative", INT64_MIN, false, 0},
                                         clamp_case{"zero", 0, false, 0},
                                         clamp_case{"inside", 33 * kSecond / 10, false, 33 * kSecond / 10},
                                         clamp_case{"the_duration", 6 * kSecond, false, -1},
                                         clamp_case{"one_tick_past", 6 * kSecond + 1, false, -1},
                                         clamp_case{"largest", INT64_MAX, false, -1},
                                         clamp_case{"past_an_unknown_duration", 100 * kSecond, true, 100 * kSecond},
                                         clamp_case{"largest_without_duration", INT64_MAX, true, INT64_MAX}),
                         [](const testing::TestParamInfo<clamp_case> &p) { return std::string(p.param.name); });

// --- refusals ---------------------------------------------------------------------------

struct refusal_case {
    const char *name;
    bool video;          // a video stream is selected
    std::vector<int> refused;
    int result;
    std::vector<int> streams; // the streams the demuxer was asked to seek on, in order
};

void PrintTo(const refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekRefusal : public testing::TestWithParam<refusal_case> {};

// A refused whole-file seek is retried on the selected video stream, in its
// time base and without the start time; a refusal that stands is -7 and
// leaves everything as it was.
TEST_P(SeekRefusal, RetriesOnTheVideoStreamOrChangesNothing)
{
    KT_REQUIRE_MEDIA("mpeg2.mpg");
    const refusal_case &c = GetParam();
    setup s("mpeg2.mpg");
    ASSERT_NE(s.e.get(), nullptr);
    if (!c.video) {
        ASSERT_EQ(kova_select(s.e, -2, -2, -2, -2), 0);
    }
    for (int i = 0; i < 10; i++) kova_pump(s.e, 0);
    kova_stream *v = &s.e->streams[0];
    const int32_t depth = kova_q_depth(&v->queue);
    const bool held = v->held_frame != nullptr;
    const uint32_t epoch = kova_source_epoch(s.e);
    s.host.clear_log();

    kt::seek_watch watch;
    for (int n : c.refused) watch.refuse(n);
    ASSERT_EQ(kova_seek(s.e, 33 * kSecond / 10, 0), c.result);
    std::vector<int> streams;
    for (const auto &call : watch.calls()) streams.push_back(call.stream);
    // A successful seek may back off afterwards (whole-file repositions).
    if (c.result == 0 && streams.size() > c.streams.size()) streams.resize(c.streams.size());
    EXPECT_EQ(streams, c.streams);
    if (streams.size() >= 2) {
        // 3.3 s plus half a picture (the window's upper edge) at 1/90000,
        // the start time not added.
        EXPECT_EQ(watch.calls()[1].timestamp, 298800);
        EXPECT_EQ(watch.calls()[1].flags, AVSEEK_FLAG_BACKWARD);
    }
    if (c.result == 0) {
        EXPECT_EQ(kova_source_epoch(s.e), epoch + 1);
        // The retry's success leaves no message behind.
        EXPECT_STREQ(kova_last_error(s.e), "");
        EXPECT_EQ(kova_last_error_code(s.e), 0);
        // The key frame before 3.3 s on the stream's own timeline is at
        // 2.54 s, 2.0 s after the start: the landing decodes on from there.
        EXPECT_EQ(kova_last_seek_landed_ticks(s.e), c.video ? 328 * kSecond / 100 : 33 * kSecond / 10);
        return;
    }
    EXPECT_EQ(kova_last_error_code(s.e), KOVA_E_SEEK);
    EXPECT_EQ(std::string(kova_last_error(s.e)), "av_seek_frame: " + av_text(AVERROR(EPERM)));
    EXPECT_EQ(kova_source_epoch(s.e), epoch);
    EXPECT_EQ(kova_last_seek_landed_ticks(s.e), 0);
    EXPECT_EQ(kova_q_depth(&v->queue), depth);
    EXPECT_EQ(v->held_frame != nullptr, held);
    EXPECT_EQ(s.host.sequence_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekRefusal,
                         testing::Values(refusal_case{"retried_on_video", true, {1}, 0, {-1, 0}},
                                         refusal_case{"refused_twice", true, {1, 2}, KOVA_E_SEEK, {-1, 0}},
                                         refusal_case{"refused_without_video", false, {1}, KOVA_E_SEEK, {-1}}),
                         [](const testing::TestParamInfo<refusal_case> &p) { return std::string(p.param.name); });

// --- epoch, end of source, clock --------------------------------------------------------

TEST(SeekEpoch, CountsSeeksAndFlushesButNotRefusals)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    setup s("h264.mp4");
    ASSERT_NE(s.e.get(), nullptr);
    struct step {
        const char *what;
        uint32_t epoch;
    };
    const step steps[] = {{"open", 0}, {"flush", 1}, {"flush", 2}, {"seek", 3}, {"refused", 3}, {"fast", 4}};
    for (const step &st : steps) {
        const std::string what = st.what;
        if (what == "flush") {
            ASSERT_EQ(kova_flush(s.e), 0);
        } else if (what == "seek") {
            ASSERT_EQ(kova_seek(s.e, kSecond, 0), 0);
        } else if (what == "fast") {
            ASSERT_EQ(kova_seek(s.e, kSecond, 1), 0);
        } else if (what == "refused") {
            kt::seek_watch watch;
            watch.refuse_all();
            ASSERT_EQ(kova_seek(s.e, kSecond, 0), KOVA_E_SEEK);
        }
        EXPECT_EQ(kova_source_epoch(s.e), st.epoch) << what;
        const std::string doc = kova_buffer_status(s.e);
        EXPECT_NE(doc.find("\"epoch\":" + std::to_string(st.epoch) + "}"), std::string::npos) << doc;
    }
}

// At the end of the source a flush keeps the end and the clock: nothing more
// is read or presented. A seek clears the end and plays again.
TEST(SeekFlush, AtTheEndKeepsTheEndAndTheClockASeekStartsAgain)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    setup s("h264.mp4");
    ASSERT_NE(s.e.get(), nullptr);
    ASSERT_EQ(kt::pump_to_end(s.e).last, 2);
    ASSERT_EQ(kova_eof(s.e), 1);
    const int64_t clock = kova_clock_now(s.e);
    const int presented = s.host.count(kt::slot::video_present);
    ASSERT_EQ(presented, 150);

    ASSERT_EQ(kova_flush(s.e), 0);
    ASSERT_EQ(kova_flush(s.e), 0);
    EXPECT_EQ(kova_eof(s.e), 1);
    EXPECT_EQ(kova_clock_now(s.e), clock);
    EXPECT_EQ(kova_pump(s.e, 0), 2);
    EXPECT_EQ(s.host.count(kt::slot::video_present), presented);

    ASSERT_EQ(kova_seek(s.e, 5 * kSecond, 0), 0);
    EXPECT_EQ(kova_eof(s.e), 0);
    EXPECT_EQ(kova_clock_now(s.e), 5 * kSecond);
    EXPECT_EQ(kt::pump_to_end(s.e).last, 2);
    EXPECT_EQ(s.host.count(kt::slot::video_present), presented + 25);
}

// In the middle of the source a flush drops what was buffered but does not
// move the demuxer: playback goes on with the packets read next. The system
// clock runs on the test's time, 40 ms a pump.
TEST(SeekFlush, InTheMiddleGoesOnFromWhereTheDemuxerIs)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    setup s("h264.mp4");
    ASSERT_NE(s.e.get(), nullptr);
    ASSERT_EQ(kova_set_config(s.e, R"({"clock_system":true})"), 0);
    ASSERT_EQ(kova_play(s.e), 0);
    for (int i = 0; i < 30; i++) {
        s.e.now_ns += 40000000;
        kova_pump(s.e, 0);
    }
    const std::vector<kt::call> before = s.host.calls(kt::slot::video_present);
    ASSERT_FALSE(before.empty());
    kova_stream *v = &s.e->streams[0];
    ASSERT_GT(kova_q_depth(&v->queue), 0);
    const int64_t clock = kova_clock_now(s.e);

    ASSERT_EQ(kova_flush(s.e), 0);
    EXPECT_EQ(kova_q_depth(&v->queue), 0);
    EXPECT_EQ(v->held_frame, nullptr);
    EXPECT_EQ(kova_clock_now(s.e), clock);
    EXPECT_EQ(kova_eof(s.e), 0);

    int last = 0;
    for (int i = 0; i < 1000 && last != 2; i++) {
        s.e.now_ns += 40000000;
        last = kova_pump(s.e, 0);
    }
    EXPECT_EQ(last, 2);
    const std::vector<kt::call> all = s.host.calls(kt::slot::video_present);
    ASSERT_GT(all.size(), before.size());
    // What was queued is gone; nothing is shown again, and the last picture
    // of the file still comes.
    for (size_t i = before.size(); i < all.size(); i++) EXPECT_GT(all[i].pts, all[i - 1].pts) << i;
    EXPECT_GT(all[before.size()].pts, before.back().pts + 400000);
    EXPECT_EQ(all.back().pts, 149 * 400000);
}

// A packet read while its queue was full is dropped by seek and flush: the
// next pass reads from the demuxer's position instead.
TEST(SeekFlush, APendingPacketIsDropped)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const bool seek : {true, false}) {
        setup s("h264.mp4");
        ASSERT_NE(s.e.get(), nullptr);
        kova::packet_ptr pkt = kova::make_packet();
        ASSERT_EQ(av_read_frame(s.e->fmt, pkt.get()), 0);
        pkt->pts = 123456789;
        s.e->pending_packet = av_packet_clone(pkt.get());
        ASSERT_NE(s.e->pending_packet, nullptr);

        ASSERT_EQ(seek ? kova_seek(s.e, 4 * kSecond, 0) : kova_flush(s.e), 0);
        EXPECT_EQ(s.e->pending_packet, nullptr);
        ASSERT_EQ(kova_pump(s.e, 0), 0);
        const kova_q &q = s.e->streams[0].queue;
        for (int32_t i = q.head; i < q.tail; i++) EXPECT_NE(q.items[i]->pts, 123456789);
        const std::vector<kt::call> shown = s.host.calls(kt::slot::video_present);
        ASSERT_FALSE(shown.empty());
        if (seek) {
            EXPECT_EQ(shown.front().pts, 4 * kSecond);
        }
    }
}

// --- the host's view ----------------------------------------------------------------------

struct order_case {
    const char *name;
    int abi;
    bool host_decodes;
    bool flush; // kova_flush instead of kova_seek
    const char *sequence;
};

void PrintTo(const order_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekHostCalls : public testing::TestWithParam<order_case> {};

// With a held picture: its decoder is flushed and the picture freed, then
// the audio is flushed and (version 2) declared discontinuous, then, for a
// seek, the overlay removed. A flush reads the clock for the discontinuity.
TEST_P(SeekHostCalls, ComeInTheirOrder)
{
    KT_REQUIRE_MEDIA("av.mkv");
    const order_case &c = GetParam();
    setup s("av.mkv", c.abi);
    ASSERT_NE(s.e.get(), nullptr);
    if (c.host_decodes) s.host.accept("h264");
    s.host.audio_clock_at(2 * kSecond);
    ASSERT_EQ(kova_set_audio_delay(s.e, kSecond / 10), 0);
    ASSERT_EQ(kova_play(s.e), 0);
    for (int i = 0; i < 30; i++) kova_pump(s.e, 0);
    const kova_stream *v = &s.e->streams[s.e->sel_video];
    ASSERT_TRUE(c.host_decodes ? v->hw_frame_held != 0 : v->held_frame != nullptr);
    s.host.clear_log();

    if (c.flush) {
        ASSERT_EQ(kova_flush(s.e), 0);
    } else {
        ASSERT_EQ(kova_seek(s.e, 3 * kSecond, 0), 0);
    }
    EXPECT_EQ(s.host.sequence_text(), c.sequence);
    const std::vector<kt::call> disc = s.host.calls(kt::slot::audio_discontinuity);
    if (c.abi >= 2) {
        ASSERT_EQ(disc.size(), 1u);
        // The seek's target, or the clock: the audio clock less the delay.
        EXPECT_EQ(disc[0].pts, c.flush ? 19 * kSecond / 10 : 3 * kSecond);
    }
    EXPECT_EQ(s.host.pictures_outstanding(), 0);
    EXPECT_EQ(s.e->audio_clock_seen, 0);
    EXPECT_EQ(s.e->audio_written_until, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekHostCalls,
    testing::Values(
        order_case{"seek_host", 2, true, false, "hw_flush hw_frame_free audio_flush audio_discontinuity subtitle_clear"},
        order_case{"seek_software", 2, false, false, "audio_flush audio_discontinuity subtitle_clear"},
        order_case{"seek_version_1", 1, true, false, "hw_flush hw_frame_free audio_flush subtitle_clear"},
        order_case{"flush_host", 2, true, true, "hw_flush hw_frame_free audio_flush audio_clock audio_discontinuity"},
        order_case{"flush_software", 2, false, true, "audio_flush audio_clock audio_discontinuity"},
        order_case{"flush_version_1", 1, true, true, "hw_flush hw_frame_free audio_flush"}),
    [](const testing::TestParamInfo<order_case> &p) { return std::string(p.param.name); });

// A seek removes the overlay and forgets which cue each slot showed (their
// times stay); a flush leaves the subtitles alone.
TEST(SeekSubtitles, ASeekResetsTheOverlayBookkeepingAFlushDoesNot)
{
    KT_REQUIRE_MEDIA("av.mkv");
    for (const bool seek : {true, false}) {
        setup s("av.mkv");
        ASSERT_NE(s.e.get(), nullptr);
        s.e->subs.overlay_visible = 1;
        s.e->subs.last_cue[0] = 3;
        s.e->subs.last_cue[1] = 4;
        s.e->subs.last_cue_time[0] = 5;
        s.e->subs.last_cue_time[1] = 6;
        s.host.clear_log();
        ASSERT_EQ(seek ? kova_seek(s.e, kSecond, 1) : kova_flush(s.e), 0);
        EXPECT_EQ(s.host.count(kt::slot::subtitle_clear), seek ? 1 : 0);
        EXPECT_EQ(s.e->subs.overlay_visible, seek ? 0 : 1);
        EXPECT_EQ(s.e->subs.last_cue[0], seek ? -1 : 3);
        EXPECT_EQ(s.e->subs.last_cue[1], seek ? -1 : 4);
        EXPECT_EQ(s.e->subs.last_cue_time[0], 5);
        EXPECT_EQ(s.e->subs.last_cue_time[1], 6);
    }
}

// --- bad handles ------------------------------------------------------------------------

// A handle record as the engine makes it, without a source: closed or not.
struct bare_handle {
    kova_engine *e = static_cast<kova_engine *>(calloc(1, sizeof(kova_engine)));
    explicit bare_handle(int closed)
    {
        if (!e) return;
        e->closed = closed;
        e->rate = 1.0;
    }
    ~bare_handle()
    {
        if (!e) return;
        kova_buf_free(&e->doc_buf);
        kova_buf_free(&e->field_buf);
        kova_buf_free(&e->err_buf);
        free(e);
    }
    bare_handle(const bare_handle &) = delete;
};

TEST(SeekHandles, NullClosedAndSourcelessHandles)
{
    EXPECT_EQ(kova_seek(nullptr, 0, 0), KOVA_E_ARG);
    EXPECT_EQ(kova_seek(nullptr, INT64_MAX, 1), KOVA_E_ARG);
    EXPECT_EQ(kova_flush(nullptr), KOVA_E_ARG);
    EXPECT_EQ(kova_last_seek_landed_ticks(nullptr), 0);
    EXPECT_EQ(kova_source_epoch(nullptr), 0u);
    EXPECT_EQ(kova_seek_common(nullptr, 0, 0, nullptr), KOVA_E_ARG);

    bare_handle closed(1);
    ASSERT_NE(closed.e, nullptr);
    EXPECT_EQ(kova_seek(closed.e, kSecond, 0), KOVA_E_CLOSED);
    EXPECT_EQ(kova_source_epoch(closed.e), 0u);
    // Only the seek looks at the flag.
    EXPECT_EQ(kova_flush(closed.e), 0);
    EXPECT_EQ(kova_source_epoch(closed.e), 1u);
    EXPECT_EQ(kova_last_error_code(closed.e), 0);

    bare_handle sourceless(0);
    ASSERT_NE(sourceless.e, nullptr);
    EXPECT_EQ(kova_seek(sourceless.e, kSecond, 0), KOVA_E_ARG);
    int64_t landed = -7;
    EXPECT_EQ(kova_seek_common(sourceless.e, kSecond, 0, &landed), KOVA_E_ARG);
    EXPECT_EQ(landed, -7);
    EXPECT_EQ(kova_source_epoch(sourceless.e), 0u);
}

TEST(SeekHandles, TheLandingIsHandedOutWhenAsked)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    setup s("h264.mp4");
    ASSERT_NE(s.e.get(), nullptr);
    int64_t landed = -1;
    ASSERT_EQ(kova_seek_common(s.e, 33 * kSecond / 10, 0, &landed), 0);
    EXPECT_EQ(landed, 328 * kSecond / 100);
    ASSERT_EQ(kova_seek_common(s.e, 33 * kSecond / 10, 1, &landed), 0);
    EXPECT_EQ(landed, 2 * kSecond);
    EXPECT_EQ(kova_last_seek_landed_ticks(s.e), 2 * kSecond);
}

// --- sources that cannot seek ----------------------------------------------------------

struct unseekable_case {
    const char *file;
    int stream;
};

void PrintTo(const unseekable_case &c, std::ostream *os)
{
    *os << c.file;
}

class SeekUnseekable : public testing::TestWithParam<std::tuple<bool, unseekable_case>> {};

// A host-I/O source without a seek callback: the seek is refused with the
// demuxer's reason, and playback goes on from where it was, every picture
// shown once and in order.
TEST_P(SeekUnseekable, IsRefusedAndPlaybackGoesOn)
{
    const auto [fake, c] = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::memory_io m = kt::memory_io::from_file(kt::media(c.file));
    m.with_seek = false;
    kova_io io = m.io();
    kt::recording_host host;
    kt::player e(kova_open_io(&io, c.file, nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, c.stream, -2, -2, -2), 0);
    ASSERT_EQ(fake ? kova_install_fake_backend(e, nullptr) : host.install(e), 0);
    for (int i = 0; i < 10; i++) kova_pump(e, 0);

    EXPECT_EQ(kova_seek(e, 3 * kSecond, 0), KOVA_E_SEEK);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_SEEK);
    EXPECT_EQ(std::string(kova_last_error(e)).rfind("av_seek_frame: ", 0), 0u) << kova_last_error(e);
    EXPECT_EQ(kova_source_epoch(e), 0u);
    EXPECT_EQ(kova_last_seek_landed_ticks(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    std::vector<int64_t> shown;
    if (fake) {
        const std::string log = kova_fake_log_json(e);
        const size_t at = log.find("\"frames\":[") + 10;
        const std::string list = log.substr(at, log.find(']', at) - at);
        size_t p = 0;
        while (p < list.size()) {
            size_t comma = list.find(',', p);
            if (comma == std::string::npos) comma = list.size();
            shown.push_back(std::stoll(list.substr(p, comma - p)));
            p = comma + 1;
        }
    } else {
        for (const kt::call &call : host.calls(kt::slot::video_present)) shown.push_back(call.pts);
    }
    EXPECT_EQ(shown, kt::ffprobe_frame_ticks(kt::media(c.file), c.stream));
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekUnseekable,
                         testing::Combine(testing::Bool(),
                                          testing::Values(unseekable_case{"dvbsub.ts", 0},
                                                          unseekable_case{"mpeg2.mpg", 0})),
                         [](const testing::TestParamInfo<SeekUnseekable::ParamType> &p) {
                             std::string n = std::string(std::get<0>(p.param) ? "fake_" : "recording_") +
                                             std::get<1>(p.param).file;
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });


// --- the landing picture on a late clock -------------------------------------------------

class SeekLateClock : public testing::TestWithParam<bool> {};

// A host that pumps again only long after its seek (a busy thread, a slow
// machine) finds the clock far past the landing: the landing picture is
// shown all the same, and only the pictures after it are dropped as late.
TEST_P(SeekLateClock, TheLandingPictureIsShownAndTheLaterOnesDropped)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const bool host_decoding = GetParam();
    kt::recording_host host(2);
    if (host_decoding) host.accept("h264").decode_with(kt::decode_mode::ffmpeg);
    kt::player e(kova_open_path(kt::media("h264.mp4").c_str(), R"({"clock_system":true})"), true);
    ASSERT_NE(e.get(), nullptr);
    host.install(e);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    ASSERT_EQ(kova_play(e), 0);
    ASSERT_EQ(kova_seek(e, 33 * kSecond / 10, 0), 0);
    const int64_t landed = kova_last_seek_landed_ticks(e);
    host.clear_log();
    e.now_ns += 2000000000LL; // two seconds of wall time before the next pump
    for (int i = 0; i < 50 && host.count(kt::slot::video_present) == 0; i++) kova_pump(e, 0);
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    ASSERT_FALSE(shown.empty());
    // The landing is the target (host decoding) or the picture found (software);
    // the picture shown is the one within half a picture of it.
    EXPECT_NEAR(shown.front().pts, landed, kSecond / 50);
    for (int i = 0; i < 50 && host.count(kt::slot::video_present) < 2; i++) kova_pump(e, 0);
    const std::vector<kt::call> after = host.calls(kt::slot::video_present);
    ASSERT_GE(after.size(), 2u);
    // The clock is two seconds on: what follows the landing is at most the
    // drop threshold and a picture behind it.
    EXPECT_GE(after[1].pts, landed + 3 * kSecond / 2) << "pictures behind the clock were shown";
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekLateClock, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "host" : "software"; });

} // namespace
