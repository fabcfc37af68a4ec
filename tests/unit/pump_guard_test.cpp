// The demultiplexing guards against sources that never end, and the pump's
// answers to bad input: real looping, stalling and failing host-I/O sources,
// corrupt packets, decoders that cannot open.
#include <cstring>
#include <utility>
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

constexpr int64_t MiB = 1024 * 1024;

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Output of an ffmpeg command line (binary), made at test time.
std::vector<uint8_t> ffmpeg_output(const std::string &args)
{
    kt::command_result r = kt::run_command("ffmpeg -v error -nostdin " + args + " 2>/dev/null");
    return r.status == 0 ? bytes_of(r.out) : std::vector<uint8_t>();
}

kova_engine *open_io(kt::memory_io &m, const char *name, const char *config = nullptr)
{
    kova_io io = m.io();
    return kova_open_io(&io, name, config);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// --- guard 1: more bytes than the source has -------------------------------------

// Streamed WAV (no sizes in its header) served over and over: the demuxer
// reads PCM for ever. The size callback tells the engine how big the source
// really is.
TEST(PumpGuards, LoopingSourceTripsTheByteGuard)
{
    kt::memory_io m;
    m.data = ffmpeg_output("-f lavfi -i sine=r=48000:d=1 -ac 2 -c:a pcm_s16le -f wav -");
    ASSERT_FALSE(m.data.empty());
    m.loop = true;
    kt::player e(open_io(m, "loop.wav"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->byte_limit, 64 * MiB);
    // No backend: PCM is decoded and discarded, the cheapest way through.
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());

    EXPECT_GT(kova_bytes_read(e), 64 * MiB);
    const std::string want = "demux guard tripped: read " + std::to_string(kova_bytes_read(e)) + " bytes of a " +
                             std::to_string(m.data.size()) + " byte source (the container is looping)";
    EXPECT_EQ(kova_last_error(e), want);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_DEMUX);
    EXPECT_EQ(kova_eof(e), 1);
    EXPECT_EQ(e->guard_tripped, 1);
    EXPECT_EQ(kova_pump(e, 0), 2);
}

// --- guard 2: one read that does not end -----------------------------------------

struct stall_case {
    const char *what;
    const char *file;
    const char *config;
    bool interrupt;   // the host's interrupt answers yes instead of reads stalling
    const char *message;
};

class PumpReadGuard : public testing::TestWithParam<stall_case> {};

TEST_P(PumpReadGuard, ReadCutOffTripsTheTimeGuard)
{
    const stall_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::memory_io m = kt::memory_io::from_file(kt::media(c.file));
    kt::recording_host host;
    kt::player e(open_io(m, c.file, c.config));
    ASSERT_NE(e.get(), nullptr);
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);
    // The source stalls once playback has begun: every read from now on
    // takes 2 ms and gives 16 bytes, so one packet needs many reads.
    if (c.interrupt) {
        m.interrupt_after = m.reads;
    } else {
        m.slow_from = 0;
        m.slow_us = 2000;
    }
    const int reads_before = m.reads;
    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    // The demuxer hands out the packet it was reading when the read was cut
    // off, truncated; its decoder may refuse it, once.
    EXPECT_LE(run.errors.size(), 2u);
    for (size_t i = 0; i < run.errors.size(); i++) {
        EXPECT_EQ(run.errors[i], KOVA_E_CODEC);
        EXPECT_TRUE(starts_with(run.messages[i], "avcodec_send_packet: ") ||
                    starts_with(run.messages[i], "audio send_packet: "))
            << run.messages[i];
    }
    EXPECT_EQ(kova_last_error(e), std::string(c.message));
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_DEMUX);
    EXPECT_EQ(kova_eof(e), 1);
    EXPECT_EQ(e->guard_tripped, 1);
    EXPECT_EQ(kova_pump(e, 0), 2);
    // The read was cut off: without the guard the stalled source would be
    // asked thousands of times (16 bytes a read) for the rest of the file.
    // How long that takes is the benchmarks' business.
    EXPECT_LT(m.reads - reads_before, 100);
    if (c.interrupt) {
        EXPECT_GE(m.interrupts, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pump, PumpReadGuard,
    testing::Values(
        stall_case{"stalling_reads_mp4", "h264.mp4", "{\"read_timeout_ms\":30}", false,
                   "demux guard tripped: av_read_frame exceeded 30 ms (the container is looping at its end)"},
        stall_case{"stalling_reads_mkv", "av.mkv", "{\"read_timeout_ms\":30}", false,
                   "demux guard tripped: av_read_frame exceeded 30 ms (the container is looping at its end)"},
        stall_case{"host_interrupt_default_timeout", "h264.mp4", nullptr, true,
                   "demux guard tripped: av_read_frame exceeded 5000 ms (the container is looping at its end)"}),
    [](const testing::TestParamInfo<stall_case> &p) { return std::string(p.param.what); });

// --- guard 3: packets of no selected stream ---------------------------------------

// The transport stream's packets whose PID is not pid.
std::vector<uint8_t> without_pid(const std::vector<uint8_t> &ts, int pid)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        if (ts[i] != 0x47) continue;
        const int p = ((ts[i + 1] & 0x1F) << 8) | ts[i + 2];
        if (p != pid) out.insert(out.end(), ts.begin() + static_cast<long>(i), ts.begin() + static_cast<long>(i) + 188);
    }
    return out;
}

// One second of video and audio in MPEG-TS, then the audio alone over and
// over: with only the video selected, nothing read after the first second
// belongs to it.
TEST(PumpGuards, PacketsOfUnselectedStreamsTripTheStreamGuard)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::memory_io m;
    m.data = ffmpeg_output("-i " + kt::shell_quote(kt::media("av.mkv")) +
                           " -map 0:v -map 0:a -c copy -t 1 -mpegts_start_pid 256 -f mpegts -");
    ASSERT_FALSE(m.data.empty());
    m.loop_data = without_pid(m.data, 256);
    ASSERT_LT(m.loop_data.size(), m.data.size());
    m.loop = true;
    m.with_size = false; // no size: the byte guard stays off
    kt::recording_host host;
    kt::player e(open_io(m, "loop.ts"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->byte_limit, 0);
    ASSERT_EQ(kova_select(e, 0, -2, -2, -2), 0);
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(kova_last_error(e), std::string("demux guard tripped: 100000 consecutive packets matched no selected "
                                              "stream (the container is looping)"));
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_DEMUX);
    EXPECT_EQ(kova_eof(e), 1);
    EXPECT_EQ(e->guard_tripped, 1);
    // It trips on the packet after the 100,000th.
    EXPECT_EQ(e->unmatched_packets, 100001);
    // The second of video read before was played.
    EXPECT_EQ(e->presented, 25);
    EXPECT_EQ(kova_pump(e, 0), 2);
}

// --- bad input --------------------------------------------------------------------

// Offset and size of the payload of an MP4's top-level "mdat" box.
std::pair<int64_t, int64_t> mdat_of(const std::vector<uint8_t> &mp4)
{
    size_t at = 0;
    while (at + 8 <= mp4.size()) {
        uint64_t size = (uint64_t(mp4[at]) << 24) | (uint64_t(mp4[at + 1]) << 16) | (uint64_t(mp4[at + 2]) << 8) | mp4[at + 3];
        size_t head = 8;
        if (size == 1 && at + 16 <= mp4.size()) {
            size = 0;
            for (int i = 0; i < 8; i++) size = (size << 8) | mp4[at + 8 + i];
            head = 16;
        }
        if (memcmp(&mp4[at + 4], "mdat", 4) == 0)
            return {static_cast<int64_t>(at + head), static_cast<int64_t>(size - head)};
        if (size < 8) break;
        at += size;
    }
    return {-1, 0};
}

struct corrupt_case {
    const char *what;
    const char *file;
    int video, audio;   // selection
    int stride;         // every stride-th payload byte is inverted
};

class PumpCorrupt : public testing::TestWithParam<corrupt_case> {};

TEST_P(PumpCorrupt, DamagedPacketsAreReportedAndPlaybackGoesOn)
{
    const corrupt_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::memory_io m = kt::memory_io::from_file(kt::media(c.file));
    const auto mdat = mdat_of(m.data);
    ASSERT_GT(mdat.first, 0);
    // The first second stays intact, the rest of the payload is damaged.
    m.corrupt_from = mdat.first + mdat.second / 6;
    m.corrupt_to = mdat.first + mdat.second;
    m.corrupt_stride = c.stride;
    kt::recording_host host;
    kt::player e(open_io(m, c.file));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, c.video, c.audio, -2, -2), 0);
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    for (size_t i = 0; i < run.errors.size(); i++) {
        EXPECT_EQ(run.errors[i], KOVA_E_CODEC) << run.messages[i];
        EXPECT_TRUE(starts_with(run.messages[i], "avcodec_send_packet: ") ||
                    starts_with(run.messages[i], "avcodec_receive_frame: ") ||
                    starts_with(run.messages[i], "audio send_packet: ") ||
                    starts_with(run.messages[i], "audio receive_frame: "))
            << run.messages[i];
    }
    EXPECT_FALSE(run.errors.empty()) << "the damage went unnoticed";
    // The intact first second was played.
    if (c.video >= 0) {
        EXPECT_GE(e->presented, 25);
    }
    if (c.audio >= 0) {
        EXPECT_GE(host.count(slot::audio_write), 43);
    }
    EXPECT_TRUE(host.balanced());
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpCorrupt,
                         testing::Values(corrupt_case{"h264", "h264.mp4", 0, -2, 97},
                                         corrupt_case{"aac", "aac44.m4a", -2, 0, 13}),
                         [](const testing::TestParamInfo<corrupt_case> &p) { return std::string(p.param.what); });

// A stream whose decoder cannot open: the pump call that first tries it
// answers the decoder's failure, after running the other steps of its pass;
// from then on the stream counts as not selected (nothing is read for it,
// what it queued is dropped), so the other stream plays to the end and the
// pump reports it.
struct no_decoder_case {
    const char *what;
    int broken;     // stream whose codec has no decoder
};

class PumpNoDecoder : public testing::TestWithParam<no_decoder_case> {};

TEST_P(PumpNoDecoder, ReportedOnceWhileTheOtherStreamPlays)
{
    const no_decoder_case &c = GetParam();
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    e->streams[c.broken].st->codecpar->codec_id = AV_CODEC_ID_NONE;
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);

    int failures = 0;
    int last = 0;
    int calls = 0;
    for (; calls < 5000 && last != 2; calls++) {
        last = kova_pump(e, 0);
        if (last < 0) {
            failures++;
            EXPECT_EQ(last, KOVA_E_CODEC);
            EXPECT_EQ(kova_last_error(e), std::string("no decoder for codec_id 0"));
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(last, 2) << calls;
    EXPECT_EQ(e->streams[c.broken].dec_open, 0);
    EXPECT_EQ(e->streams[c.broken].dec_failed, 1);
    EXPECT_EQ(kova_q_depth(&e->streams[c.broken].queue), 0);
    if (c.broken == 0) {
        EXPECT_EQ(host.count(slot::audio_write), 283);
        EXPECT_EQ(e->presented, 0);
    } else {
        EXPECT_EQ(e->presented, 150);
        EXPECT_EQ(e->dropped, 0);
    }
    EXPECT_TRUE(host.balanced());
}

// A host decoder that fails while playing, for a stream software cannot
// decode: the stream falls back once (reason 3), is marked failed once, and
// never goes back to the host decoder.
TEST(PumpNoDecoder, FallbackWithoutSoftwareDecoderStaysInSoftware)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    host.accept("all").fail_at(slot::hw_receive, 3);
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, 0, -2, -2, -2), 0);
    e->streams[0].st->codecpar->codec_id = AV_CODEC_ID_NONE; // host decodes it synthetically
    ASSERT_EQ(host.install(e), 0);
    int failures = 0;
    int last = 0;
    for (int i = 0; i < 2000; i++) {
        last = kova_pump(e, 0);
        if (last < 0) failures++;
    }
    // Nothing selected can play any more: the source ends at once.
    EXPECT_EQ(last, 2);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(host.count(slot::hw_open), 1);
    EXPECT_EQ(host.count(slot::hw_probe), 1);
    ASSERT_EQ(e->fallback_count, 1);
    EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_DECODE);
    EXPECT_EQ(e->streams[0].dec_software, 1);
    EXPECT_EQ(e->streams[0].dec_failed, 1);
    e.close();
    EXPECT_TRUE(host.balanced());
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpNoDecoder,
                         testing::Values(no_decoder_case{"video", 0}, no_decoder_case{"audio", 1}),
                         [](const testing::TestParamInfo<no_decoder_case> &p) { return std::string(p.param.what); });

// The selected audio stream's queue is full (the host's clock stands still,
// so its audio is not wanted yet) and a packet of it waits to be placed when
// the host switches to another audio stream: that packet is dropped instead
// of blocking all reading, and the new stream gets its packets.
TEST(PumpPending, PacketOfADeselectedStreamIsDropped)
{
    KT_REQUIRE_MEDIA("full.mkv");
    kt::recording_host host;
    host.audio_clock_at(0);
    kt::player e(kova_open_path(kt::media("full.mkv").c_str(), "{\"video_queue\":8}"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->streams[1].kind, KOVA_KIND_AUDIO);
    ASSERT_EQ(e->streams[2].kind, KOVA_KIND_AUDIO);
    ASSERT_EQ(kova_select(e, -2, 1, -2, -2), 0);
    ASSERT_EQ(host.install(e), 0);
    for (int i = 0; i < 200; i++) ASSERT_GE(kova_pump(e, 0), 0);
    ASSERT_EQ(kova_q_depth(&e->streams[1].queue), 8);
    ASSERT_NE(e->pending_packet, nullptr);
    ASSERT_EQ(e->pending_packet->stream_index, 1);

    ASSERT_EQ(kova_select(e, -1, 2, -1, -1), 0);
    host.audio_clock_at(1 * 10000000LL); // the host played on
    for (int i = 0; i < 200; i++) ASSERT_GE(kova_pump(e, 0), 0);
    EXPECT_TRUE(e->pending_packet == nullptr || e->pending_packet->stream_index == 2);
    EXPECT_EQ(e->streams[2].dec_open, 1);
    const std::vector<kt::call> configured = host.calls(slot::audio_configure);
    ASSERT_FALSE(configured.empty());
    EXPECT_EQ(configured.back().channels, 6); // the AC-3 stream plays
    // The packets the first stream queued stay until a seek or flush.
    EXPECT_EQ(kova_q_depth(&e->streams[1].queue), 8);
}

// Host reads that fail. One transient failure is asked again at once and
// loses nothing: every picture is presented. An outage of several reads
// reaches the demuxer: it is recorded, not returned, and the next pass asks
// the host again (FFmpeg's I/O context would otherwise stay at its end for
// good, and result 2 would never come).
class PumpReadError : public testing::TestWithParam<const char *> {};

TEST_P(PumpReadError, IsRecordedAndRetriedNotReturned)
{
    const char *file = GetParam();
    KT_REQUIRE_MEDIA(file);
    const size_t pictures = kt::ffprobe_frame_ticks(kt::media(file), 0).size();
    ASSERT_GT(pictures, 0u);
    struct outage {
        int failures;
        bool every_picture;
    };
    for (const outage o : {outage{1, true}, outage{6, false}}) {
        SCOPED_TRACE(o.failures);
        kt::memory_io m = kt::memory_io::from_file(kt::media(file));
        m.max_chunk = 4096; // many reads, so that one fails in the middle of the media
        kt::recording_host host;
        kt::player e(open_io(m, file));
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(kova_select(e, 0, -2, -2, -2), 0);
        ASSERT_EQ(host.install(e), 0);
        m.fail_once_at = static_cast<int64_t>(m.data.size() / 3);
        m.fail_times = o.failures;

        int damaged = 0;
        int last = 0;
        for (int i = 0; i < 20000 && last != 2; i++) {
            last = kova_pump(e, 0);
            // The packet being read when the read failed may reach the
            // decoder cut short.
            if (last == KOVA_E_CODEC && starts_with(kova_last_error(e), "avcodec_send_packet: ")) damaged++;
            else ASSERT_TRUE(last >= 0 && last <= 2) << last << " " << kova_last_error(e);
        }
        EXPECT_EQ(last, 2);
        EXPECT_EQ(m.failures, o.failures);
        EXPECT_EQ(kova_eof(e), 1);
        EXPECT_EQ(e->dropped, 0);
        if (o.every_picture) {
            EXPECT_EQ(damaged, 0);
            EXPECT_EQ(e->presented, static_cast<int64_t>(pictures));
        } else {
            EXPECT_LE(damaged, 1);
            EXPECT_EQ(kova_last_error(e), std::string("av_read_frame: Input/output error"));
            // What was read before the outage was played; whether reading
            // goes on after it is the demuxer's choice (Matroska's gives up
            // and reports the end), but the source ends either way.
            EXPECT_GT(e->presented, 25);
        }
        EXPECT_TRUE(host.balanced());
    }
}

INSTANTIATE_TEST_SUITE_P(Pump, PumpReadError, testing::Values("h264.mp4", "av.mkv"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param).substr(std::string(p.param).find('.') + 1);
                         });

} // namespace
