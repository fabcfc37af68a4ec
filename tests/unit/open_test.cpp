// Opening, probing and closing: paths, host-I/O sources, bad input, errors.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/av.h"
#include "core/queue.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"

namespace {

using kt::media;

// Owns one handle for the length of a test: the destructor closes it on every way out, including
// the early return a failed ASSERT makes. A null handle is fine, since kova_close accepts one.
// Keep one holder per handle, as each closes what it holds.
struct engine_ptr {
    kova_engine *e = nullptr;
    explicit engine_ptr(kova_engine *p) : e(p) {}
    ~engine_ptr() { kova_close(e); }
    kova_engine *operator->() const { return e; }
    // Explicit, so ASSERT_TRUE(e) and if (e) work but the holder never turns into a number by
    // accident; API calls take e.e instead.
    explicit operator bool() const { return e != nullptr; }
};

TEST(Errors, FreshHandleHasNoError)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_ptr e(kova_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_STREQ(kova_last_error(e.e), "");
    EXPECT_EQ(kova_last_error_code(e.e), 0);
    EXPECT_EQ(kova_is_closed(e.e), 0);
}

TEST(Errors, RecordedReplacedAndCut)
{
    // A zeroed block stands in for an opened engine, so the error functions run without media. It
    // never went through an open, which is why it is taken apart by hand below and not with
    // kova_close.
    kova_engine *e = static_cast<kova_engine *>(calloc(1, sizeof(kova_engine)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_set_err(e, KOVA_E_RANGE, "stream %d", 7), KOVA_E_RANGE);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_RANGE);
    EXPECT_STREQ(kova_last_error(e), "stream 7");
    // The av variant joins the caller's text and FFmpeg's own message for the code with a colon,
    // and returns the engine's code, not the AVERROR.
    EXPECT_EQ(kova_set_err_av(e, KOVA_E_DEMUX, AVERROR_EOF, "av_read_frame"), KOVA_E_DEMUX);
    EXPECT_STREQ(kova_last_error(e), "av_read_frame: End of file");
    std::string big(3000, 'm');
    kova_set_err(e, KOVA_E_CODEC, "%s", big.c_str());
    // Of the 3000 characters the first 1023 are kept. A cut message still replaces the earlier one
    // and still records its code.
    EXPECT_EQ(std::string(kova_last_error(e)), big.substr(0, 1023));
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_CODEC);
    // The message buffer is an allocation of its own, so it goes before the struct that points to
    // it.
    kova_buf_free(&e->err_buf);
    free(e);

    // With no handle there is nowhere to record, but the code still comes back, so a caller can
    // return the setter's result directly.
    EXPECT_EQ(kova_set_err(nullptr, KOVA_E_ARG, "x"), KOVA_E_ARG);
    EXPECT_EQ(kova_set_err_av(nullptr, KOVA_E_OPEN, AVERROR_EOF, "x"), KOVA_E_OPEN);
}

TEST(Errors, NullHandleAnswers)
{
    EXPECT_STREQ(kova_version(), "1.2.0");
    // A null handle counts as closed, and its error code is KOVA_E_ARG although its error text is
    // empty. The counts and times below answer 0.
    EXPECT_EQ(kova_is_closed(nullptr), 1);
    EXPECT_STREQ(kova_last_error(nullptr), "");
    EXPECT_EQ(kova_last_error_code(nullptr), KOVA_E_ARG);
    EXPECT_EQ(kova_nb_streams(nullptr), 0);
    EXPECT_EQ(kova_duration_ticks(nullptr), 0);
    EXPECT_EQ(kova_start_time_ticks(nullptr), 0);
    EXPECT_EQ(kova_bytes_read(nullptr), 0);
    kova_close(nullptr);
}

TEST(OpenError, ProcessWideRecord)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    // This failure has to come first: it puts a known record in place, and the calls after it are
    // checked for leaving that record alone.
    EXPECT_EQ(kova_open_path(media("does-not-exist.mkv").c_str(), nullptr), nullptr);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    EXPECT_STREQ(kova_last_open_error(), "avformat_open_input: No such file or directory");
    // Argument failures and successful opens leave it as it is.
    EXPECT_EQ(kova_open_path("", nullptr), nullptr);
    EXPECT_EQ(kova_open_path(nullptr, nullptr), nullptr);
    EXPECT_EQ(kova_open_io(nullptr, "x", nullptr), nullptr);
    // All callbacks are null here. A source without a read callback is refused as a bad argument,
    // before anything is opened, so the record is not touched.
    kova_io no_read{};
    EXPECT_EQ(kova_open_io(&no_read, "x", nullptr), nullptr);
    // Success does not clear the record, so only the returned pointer tells whether an open
    // worked; the record is meaningful after a null result.
    engine_ptr ok(kova_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_TRUE(ok);
    EXPECT_STREQ(kova_last_open_error(), "avformat_open_input: No such file or directory");
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
}

// Files that must fail to open with the open error, never crash or leak.
TEST(OpenError, BadFiles)
{
    for (const char *name : {"garbage.bin", "truncated.mp4"}) {
        // A missing sample skips only its own turn, so the other name and the empty file below are
        // still checked.
        if (!kt::have_media(name)) continue;
        EXPECT_EQ(kova_open_path(media(name).c_str(), nullptr), nullptr) << name;
        EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN) << name;
        EXPECT_NE(std::string(kova_last_open_error()).find("avformat_open_input: "), std::string::npos)
            << kova_last_open_error();
    }
    kt::temp_dir dir;
    std::string empty = dir.file("empty.mkv");
    // Opening for writing and closing at once leaves a file of zero bytes, so this case needs no
    // sample.
    fclose(fopen(empty.c_str(), "wb"));
    EXPECT_EQ(kova_open_path(empty.c_str(), nullptr), nullptr);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
}

TEST(OpenError, TruncatedMatroskaNeverCrashes)
{
    KT_REQUIRE_MEDIA("truncated.mkv");
    // A cut file may still open (the demuxer reads what is there); either
    // way the engine is consistent.
    engine_ptr e(kova_open_path(media("truncated.mkv").c_str(), nullptr));
    // Only the upper bound is checked, because how many streams turn up depends on how much the
    // demuxer recovers from the cut file.
    if (e) EXPECT_LE(kova_nb_streams(e.e), KOVA_MAX_STREAMS);
    else EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
}

TEST(Open, ProbeFillsTheTable)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(kova_nb_streams(e.e), 8);
    // Expected kinds in container order. Streams that are neither video, audio nor subtitle keep
    // their place as KOVA_KIND_OTHER, so a table index is also the demuxer's stream index.
    const kova_kind kinds[] = {KOVA_KIND_VIDEO,    KOVA_KIND_AUDIO,    KOVA_KIND_AUDIO, KOVA_KIND_SUBTITLE,
                               KOVA_KIND_SUBTITLE, KOVA_KIND_SUBTITLE, KOVA_KIND_OTHER, KOVA_KIND_OTHER};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(e->streams[i].index, i);
        EXPECT_EQ(e->streams[i].kind, kinds[i]) << i;
        // The entry points at the demuxer's own stream and is no copy, so a change made through st
        // is seen by both sides.
        EXPECT_EQ(e->streams[i].st, e->fmt->streams[i]);
        EXPECT_EQ(e->streams[i].queue.capacity, 64);
    }
    EXPECT_EQ(e->sel_video, 0);
    EXPECT_EQ(e->sel_audio, 1);
    // The forced flag lets stream 4 win over the subtitle at 3, which comes first in the table.
    // The secondary choice stays at -1, meaning none.
    EXPECT_EQ(e->sel_sub_primary, 4); // flagged forced
    EXPECT_EQ(e->sel_sub_secondary, -1);
    EXPECT_EQ(e->remote, 0);
    EXPECT_EQ(e->rate, 1.0);
    // The deadline belongs to the open alone and is back to 0 once the open has succeeded.
    EXPECT_EQ(e->open_deadline_ns, 0);
    // A file opened by path leaves this counter at 0 even though it was probed; with host I/O the
    // same probe makes it positive, as ReadsThroughTheHost shows.
    EXPECT_EQ(kova_bytes_read(e.e), 0);
    // ffprobe-style duration: container microseconds as ticks.
    EXPECT_EQ(kova_duration_ticks(e.e), e->fmt->duration * 10);
    EXPECT_EQ(kova_start_time_ticks(e.e), 0);
}

TEST(Open, QueueCapacityFollowsConfiguration)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_ptr e(kova_open_path(media("h264.mp4").c_str(), "{\"video_queue\":3}"));
    ASSERT_TRUE(e);
    // A request for 3 yields room for 8, so a small configured number is not taken literally.
    EXPECT_EQ(e->streams[0].queue.capacity, 8);
}

// Without storage a queue refuses every packet: the open fails instead of
// leaving the pump with a packet pending for ever.
void *no_calloc(size_t, size_t)
{
    return nullptr;
}

TEST(Open, QueueAllocationFailureFailsTheOpen)
{
    KT_REQUIRE_MEDIA("av.mkv");
    // The hook is global to the process. It is put back right after the open and before any check,
    // so later tests get a working allocator whatever happens here.
    kova_q_calloc = no_calloc;
    kova_engine *e = kova_open_path(media("av.mkv").c_str(), nullptr);
    kova_q_calloc = calloc;
    EXPECT_EQ(e, nullptr);
    // Does nothing for the expected null; it only releases the engine should the open succeed
    // after all.
    kova_close(e);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    // The text lacks the avformat_open_input prefix: the demuxer had opened the file, and the
    // failure came in the step after it.
    EXPECT_STREQ(kova_last_open_error(), "probe failed");
}

TEST(Open, DefaultSelectionFollowsTableOrder)
{
    KT_REQUIRE_MEDIA("order_a_s_v.mkv");
    engine_ptr e(kova_open_path(media("order_a_s_v.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    // Video is found at index 2 and audio at 0: each kind takes its own first match, wherever it
    // stands in the table.
    EXPECT_EQ(e->sel_video, 2);
    EXPECT_EQ(e->sel_audio, 0);
    EXPECT_EQ(e->sel_sub_primary, -1);
    EXPECT_EQ(e->sel_sub_secondary, -1);
}

// The default audio (or video) stream is one that can be decoded when the
// source has one: full.mkv has AAC as stream 1 and AC-3 as stream 2.
TEST(Open, DefaultSelectionSkipsStreamsWithoutDecoder)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->sel_audio, 1);
    // A codec id of NONE has no decoder. It is written into the live stream parameters, so the
    // selection has to be run again to notice it: audio then moves from 1 to 2, and video stays at
    // 0.
    e->streams[1].st->codecpar->codec_id = AV_CODEC_ID_NONE;
    kova_select_defaults(e.e);
    EXPECT_EQ(e->sel_audio, 2);
    EXPECT_EQ(e->sel_video, 0);
    // With no decodable stream of the kind, the first one is still the default.
    e->streams[2].st->codecpar->codec_id = AV_CODEC_ID_NONE;
    e->streams[0].st->codecpar->codec_id = AV_CODEC_ID_NONE;
    kova_select_defaults(e.e);
    EXPECT_EQ(e->sel_audio, 1);
    EXPECT_EQ(e->sel_video, 0);
}

TEST(Open, SixtyFourStreamsAtMost)
{
    KT_REQUIRE_MEDIA("s70.mkv");
    engine_ptr e(kova_open_path(media("s70.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fmt->nb_streams, 70u);
    // The demuxer still holds all 70 streams, but the table ends at index 63; the last six have no
    // entry.
    EXPECT_EQ(kova_nb_streams(e.e), 64);
    EXPECT_EQ(e->streams[63].index, 63);
}

TEST(Open, NonZeroStartTime)
{
    KT_REQUIRE_MEDIA("mpeg2.mpg");
    engine_ptr e(kova_open_path(media("mpeg2.mpg").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start_time_us, e->fmt->start_time);
    EXPECT_EQ(kova_start_time_ticks(e.e), e->fmt->start_time * 10);
    // A tick is 100 ns, so microseconds are multiplied by 10. The bound of 5000000 ticks is half a
    // second, which proves that the start is really carried over and not just 0 on both sides.
    EXPECT_GT(kova_start_time_ticks(e.e), 5000000);
}

TEST(Open, RemoteOverride)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    // A path source is local by default, so the 1 below can only come from the option.
    engine_ptr local(kova_open_path(media("h264.mp4").c_str(), "{\"remote\":true}"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->remote, 1);
}

TEST(Open, HdrCompletionRewindsTheSource)
{
    KT_REQUIRE_MEDIA("hevc_pq_sei.mkv");
    engine_ptr e(kova_open_path(media("hevc_pq_sei.mkv").c_str(), nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->streams[0].hdr.transfer, 1);
    EXPECT_EQ(e->streams[0].hdr.has_mastering, 1);
    EXPECT_EQ(e->streams[0].hdr.has_cll, 1);
    AVPacket *p = av_packet_alloc();
    // Completing the HDR record reads packets from the source. The first packet handed out now
    // must still be the key frame at 0; without the rewind it would be a later one.
    ASSERT_EQ(av_read_frame(e->fmt, p), 0);
    EXPECT_EQ(p->pts, 0);
    EXPECT_TRUE(p->flags & AV_PKT_FLAG_KEY);
    av_packet_free(&p);
}

// A host-I/O source without seek cannot be rewound after the HDR read: the
// read is skipped (the record keeps what the parameters say) and playback
// starts with the first key frame, as the same file opened with seek does.
TEST(Open, HdrCompletionKeepsTheStartOfAnUnseekableSource)
{
    KT_REQUIRE_MEDIA("hevc_pq_sei.mkv");
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable);
        auto m = kt::memory_io::from_file(media("hevc_pq_sei.mkv"));
        m.with_seek = seekable;
        m.max_chunk = 4096; // the rewind cannot happen inside FFmpeg's buffer
        kova_io io = m.io();
        engine_ptr e(kova_open_io(&io, "hevc_pq_sei.mkv", "{\"read_size\":4096}"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->streams[0].hdr.transfer, 1);
        // The transfer is known from the stream parameters either way. The mastering data is found
        // only by reading ahead, so it is present with seek and absent without.
        EXPECT_EQ(e->streams[0].hdr.has_mastering, seekable ? 1 : 0);
        AVPacket *p = av_packet_alloc();
        ASSERT_EQ(av_read_frame(e->fmt, p), 0);
        EXPECT_EQ(p->pts, 0);
        EXPECT_TRUE(p->flags & AV_PKT_FLAG_KEY);
        av_packet_free(&p);
    }
}

// --- host-I/O sources -------------------------------------------------------

TEST(OpenIo, ReadsThroughTheHost)
{
    KT_REQUIRE_MEDIA("full.mkv");
    auto m = kt::memory_io::from_file(media("full.mkv"));
    kova_io io = m.io();
    engine_ptr e(kova_open_io(&io, "full.mkv", nullptr));
    ASSERT_TRUE(e);
    EXPECT_EQ(kova_nb_streams(e.e), 8);
    EXPECT_EQ(e->remote, 1);
    EXPECT_GT(kova_bytes_read(e.e), 0);
    // The size is the one the host reports. A host source also counts as remote unless the options
    // say otherwise.
    EXPECT_EQ(e->source_size, static_cast<int64_t>(m.data.size()));
    // This is 64 MiB, the least limit given to a source of known size.
    EXPECT_EQ(e->byte_limit, 67108864);
    // The host's record need not outlive the call.
    memset(&io, 0, sizeof io);
    AVPacket *p = av_packet_alloc();
    EXPECT_EQ(av_read_frame(e->fmt, p), 0);
    av_packet_free(&p);
}

TEST(OpenIo, NameDefaultsAndLocalOverride)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    auto m = kt::memory_io::from_file(media("h264.mp4"));
    kova_io io = m.io();
    // An empty name is replaced by "input", which the demuxer then carries as its url. The option
    // turns off the remote flag that host I/O sets by default.
    engine_ptr e(kova_open_io(&io, "", "{\"remote\":false}"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->remote, 0);
    EXPECT_STREQ(e->fmt->url, "input");
}

// The limit is 16 times the reported size, but at least 67108864. 1000000 gives 16000000 and is
// raised to that floor; 10000000 gives 160000000 and stands. With no size callback, or a negative
// answer, the size is -1 and the limit 0.
TEST(OpenIo, ByteLimitFromTheReportedSize)
{
    KT_REQUIRE_MEDIA("hevc8.mkv");
    struct {
        bool with_size;
        int64_t claimed;
        int64_t want_size, want_limit;
    } cases[] = {
        {false, 0, -1, 0},
        {true, 1000000, 1000000, 67108864},
        {true, 10000000, 10000000, 160000000},
        {true, -1, -1, 0},
        // A size so large that 16 times it does not fit: the limit saturates.
        {true, INT64_MAX / 4, INT64_MAX / 4, INT64_MAX},
    };
    // The same file is served each time and only the claimed size changes, so a claim that does
    // not match the data must not stop the open.
    for (auto &tc : cases) {
        auto m = kt::memory_io::from_file(media("hevc8.mkv"));
        m.with_size = tc.with_size;
        m.claimed_size = tc.claimed;
        kova_io io = m.io();
        engine_ptr e(kova_open_io(&io, "hevc8.mkv", nullptr));
        ASSERT_TRUE(e) << tc.claimed;
        EXPECT_EQ(e->source_size, tc.want_size);
        EXPECT_EQ(e->byte_limit, tc.want_limit);
    }
}

TEST(OpenIo, EndOfDataIsLatchedUntilASeekGoesBack)
{
    KT_REQUIRE_MEDIA("hevc8.mkv");
    auto m = kt::memory_io::from_file(media("hevc8.mkv"));
    m.zero_then_garbage = true; // a host that keeps answering after the end
    kova_io io = m.io();
    engine_ptr e(kova_open_io(&io, "hevc8.mkv", nullptr));
    ASSERT_TRUE(e);
    AVPacket *p = av_packet_alloc();
    int packets = 0;
    while (av_read_frame(e->fmt, p) >= 0) {
        packets++;
        av_packet_unref(p);
    }
    // The count is exact, so garbage served after the end would show up here if it were parsed as
    // packets.
    EXPECT_EQ(packets, 150);
    // Makes sure the host really answered with the end of data; otherwise the latch checks below
    // would have nothing to prove.
    ASSERT_TRUE(m.hit_end);
    EXPECT_EQ(e->eof_latched, 1);
    EXPECT_EQ(e->eof_pos, static_cast<int64_t>(m.data.size()));
    // Further reads fail from the latch alone. The zero below shows that the host was not asked
    // again, although it would have answered.
    for (int i = 0; i < 3; i++) EXPECT_LT(av_read_frame(e->fmt, p), 0);
    EXPECT_EQ(m.reads_after_end, 0);
    // Going back before the end reopens the source.
    ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(e->eof_latched, 0);
    EXPECT_EQ(av_read_frame(e->fmt, p), 0);
    av_packet_free(&p);
}

TEST(OpenIo, MisbehavingHostsNeverCrash)
{
    KT_REQUIRE_MEDIA("full.mkv");
    struct hostile {
        const char *name;
        void (*setup)(kt::memory_io &);
        // A permission, not a demand: false means that the open must fail, while true accepts
        // either outcome as long as nothing crashes.
        bool may_open;
    } cases[] = {
        {"fails_at_once", [](kt::memory_io &m) { m.fail_after = 0; }, false},
        {"fails_mid_header", [](kt::memory_io &m) { m.fail_after = 3000; }, false},
        {"fails_in_the_data", [](kt::memory_io &m) { m.fail_after = 300000; }, true},
        {"claims_more_than_asked", [](kt::memory_io &m) { m.overreport = true; }, true},
        {"size_lies_small", [](kt::memory_io &m) { m.claimed_size = 100; }, true},
        {"size_lies_huge", [](kt::memory_io &m) { m.claimed_size = INT64_MAX / 4; }, true},
        {"no_seek", [](kt::memory_io &m) { m.with_seek = false; }, true},
        {"trickles", [](kt::memory_io &m) { m.max_chunk = 7; }, true},
        {"empty", [](kt::memory_io &m) { m.data.clear(); }, false},
    };
    for (auto &tc : cases) {
        auto m = kt::memory_io::from_file(media("full.mkv"));
        tc.setup(m);
        kova_io io = m.io();
        kova_engine *e = kova_open_io(&io, "full.mkv", nullptr);
        if (!e) {
            EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN) << tc.name;
            // rfind with position 0 tests for a prefix. The failure may come while the demuxer
            // opens or in the probe after it, so both messages are accepted.
            EXPECT_EQ(std::string(kova_last_open_error()).rfind("avformat_open_input(io): ", 0) == 0 ||
                          std::string(kova_last_open_error()) == "probe failed",
                      true)
                << tc.name << ": " << kova_last_open_error();
        } else {
            EXPECT_TRUE(tc.may_open) << tc.name;
            AVPacket *p = av_packet_alloc();
            // Reads on through the faulty source, where an error simply ends the loop. The cap of
            // 2000 packets bounds the time spent on each host.
            for (int i = 0; i < 2000 && av_read_frame(e->fmt, p) >= 0; i++) av_packet_unref(p);
            av_packet_free(&p);
            kova_close(e);
        }
    }
}

TEST(OpenIo, OpenTimeoutStopsAStallingHost)
{
    KT_REQUIRE_MEDIA("full.mkv");
    auto m = kt::memory_io::from_file(media("full.mkv"));
    m.max_chunk = 64;
    m.delay_us = 20000; // 64 bytes every 20 ms: the open would take minutes
    kova_io io = m.io();
    kova_engine *e = kova_open_io(&io, "full.mkv", "{\"open_timeout_ms\":300}");
    EXPECT_EQ(e, nullptr);
    kova_close(e);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    // Each read takes at least 20 ms, so 300 ms allow some fifteen; without
    // the deadline the open would ask for tens of thousands.
    EXPECT_LT(m.reads, 40);
}

// A host that turns slow once the header is read: the deadline passes while
// FFmpeg probes the streams, which takes the cut-off read for the end of the
// data. The open fails instead of returning a half-probed source, and opens
// that succeed leave no error behind in the demuxer's I/O context.
TEST(OpenIo, OpenPastItsDeadlineFailsEvenWhenTheProbeCarriesOn)
{
    KT_REQUIRE_MEDIA("mpeg2.mpg");
    auto m = kt::memory_io::from_file(media("mpeg2.mpg"));
    m.max_chunk = 4096;
    // The first 32768 bytes arrive quickly. After that each read brings at most 2048 bytes and
    // takes 20 ms, so the 200 ms allow about ten of them, some 20 KB, before the deadline.
    m.slow_from = 32768;
    m.slow_us = 20000;
    m.slow_chunk = 2048;
    kova_io io = m.io();
    kova_engine *e = kova_open_io(&io, "mpeg2.mpg", "{\"open_timeout_ms\":200}");
    EXPECT_EQ(e, nullptr);
    kova_close(e);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    EXPECT_STREQ(kova_last_open_error(), "probe failed");
}

TEST(OpenIo, ReadErrorWhileProbingLeavesNoErrorBehind)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    auto m = kt::memory_io::from_file(media("h264.mp4"));
    m.max_chunk = 4096;
    m.fail_once_at = 20000;
    m.fail_times = 2; // the adapter's own second try fails too
    kova_io io = m.io();
    kt::player e(kova_open_io(&io, "h264.mp4", nullptr));
    ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
    // Both failures must have happened. With only one, the second try would have hidden the error
    // and the probe would never have met it.
    EXPECT_EQ(m.failures, 2);
    ASSERT_NE(e->fmt->pb, nullptr);
    // FFmpeg's I/O context keeps an error until it is cleared, so one left from the probe could
    // later be taken for a failure during playback.
    EXPECT_EQ(e->fmt->pb->error, 0);
    // Playing through shows that the source is still whole: the last pump returns 2, the end, and
    // no error is recorded on the way.
    const kt::pump_run run = kt::pump_to_end(e, 20000);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(kova_last_error_code(e), 0) << kova_last_error(e);
}

// Any nonzero answer asks for a stop; this one asks from the very first call.
int interrupt_now(void *) { return 1; }

TEST(OpenIo, HostInterruptStopsTheOpen)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    auto m = kt::memory_io::from_file(media("h264.mp4"));
    kova_io io = m.io();
    io.interrupt = interrupt_now;
    EXPECT_EQ(kova_open_io(&io, "h264.mp4", nullptr), nullptr);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    // The interrupt is consulted before the host is read, so a stop requested from the start costs
    // not a single read.
    EXPECT_EQ(m.reads, 0);
}

} // namespace
