// Bitstream passthrough against FFmpeg's own "spdif" muxer on the command
// line: the bytes the host receives, how they are framed and timed, the
// decision, seeking, and every way back to PCM.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake.h"
#include "passthrough/passthrough.h"
#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

constexpr uint8_t kSync[4] = {0x72, 0xF8, 0x1F, 0x4E}; // IEC 61937 Pa, Pb as little-endian words

// `ffmpeg -i FILE [output options] -map 0:a -c copy -f spdif -`. As an
// output option, -ss drops the packets before the time (as an input option
// on these Matroska files it does not move the start).
std::string ffmpeg_spdif(const std::string &file, const std::string &output_options = "")
{
    const kt::command_result r = kt::run_command("ffmpeg -v error -nostdin -i " + kt::shell_quote(kt::media(file)) +
                                                 " " + output_options + " -map 0:a -c copy -f spdif - 2>/dev/null");
    EXPECT_EQ(r.status, 0) << file;
    return r.out;
}

std::string bytes_of(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

std::string config_for(const char *list)
{
    return std::string("{\"passthrough\":\"") + list + "\"}";
}

// An engine with a recording host that accepts every codec as bitstream,
// keeps the bytes and reports the end of what it was given as its clock.
struct bitstream_run {
    kt::recording_host host;
    kt::engine e;
    explicit bitstream_run(const char *file, const char *list = "all", const char *accept = "all")
        : e(file, config_for(list).c_str())
    {
        host.accept_bitstream(accept).keep_bitstream().audio_clock_follows_writes();
    }
    bool start()
    {
        return e.e && host.install(e) == 0 && kova_play(e) == 0;
    }
    std::vector<kt::call> writes() const { return host.calls(kt::slot::audio_write); }
};

// --- whole files, byte for byte -----------------------------------------------------

struct file_case {
    const char *name;
    const char *file;
    const char *codec;
    int32_t rate;      // transport rate announced
    int32_t channels;  // transport channels
};

void PrintTo(const file_case &c, std::ostream *os)
{
    *os << c.name;
}

class PassthroughFile : public testing::TestWithParam<file_case> {};

TEST_P(PassthroughFile, DeliversFfmpegsBurstsInWholeFrames)
{
    const file_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    bitstream_run x(c.file);
    ASSERT_TRUE(x.start());
    const kt::pump_run run = kt::pump_to_end(x.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty()) << (run.messages.empty() ? "" : run.messages[0]);

    // The announcement: transport rate and channels, IEC 61937, the
    // stream's layout, name and extra data.
    const std::vector<kt::call> ex = x.host.calls(kt::slot::audio_configure_ex);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].rate, c.rate);
    EXPECT_EQ(ex[0].channels, c.channels);
    EXPECT_EQ(ex[0].format, 1);
    EXPECT_EQ(ex[0].codec, c.codec);
    char layout[128] = {};
    av_channel_layout_describe(&x.e.audio()->st->codecpar->ch_layout, layout, sizeof layout);
    EXPECT_EQ(ex[0].layout, layout);
    EXPECT_EQ(ex[0].size, x.e.audio()->st->codecpar->extradata_size);
    EXPECT_EQ(x.host.count(kt::slot::audio_configure), 0);

    // Byte for byte what FFmpeg's command line makes of the same file.
    const std::string reference = ffmpeg_spdif(c.file);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(x.host.bitstream().size(), reference.size());
    EXPECT_TRUE(bytes_of(x.host.bitstream()) == reference) << "bitstream differs from ffmpeg -f spdif";

    // Whole transport frames, each delivery a burst of its own, timed by
    // what was sent before it.
    const std::vector<kt::call> writes = x.writes();
    ASSERT_FALSE(writes.empty());
    const int32_t frame_bytes = c.channels * 2;
    int64_t offset = 0, frames = 0;
    for (size_t i = 0; i < writes.size(); i++) {
        const kt::call &w = writes[i];
        ASSERT_GT(w.bytes, 0);
        EXPECT_EQ(w.bytes % frame_bytes, 0) << "write " << i;
        EXPECT_EQ(w.frames, w.bytes / frame_bytes) << "write " << i;
        EXPECT_EQ(memcmp(x.host.bitstream().data() + offset, kSync, 4), 0) << "write " << i;
        EXPECT_EQ(w.pts, kova_rate_ticks(frames, c.rate)) << "write " << i;
        offset += w.bytes;
        frames += w.frames;
    }

    // The status document counts what the host got.
    const std::string status = kova_status_json(x.e);
    char transport[256];
    snprintf(transport, sizeof transport,
             "\"audio_out\":\"bitstream:%s\",\"audio_transport\":{\"rate\":%d,\"channels\":%d,\"bursts\":%zu,"
             "\"bytes\":%zu}",
             c.codec, c.rate, c.channels, writes.size(), reference.size());
    EXPECT_NE(status.find(transport), std::string::npos) << status;

    // The audio written reaches the end of what was sent: the source's
    // length, short of at most one burst the muxer still holds.
    const int64_t sent = kova_rate_ticks(frames, c.rate);
    EXPECT_EQ(x.e->audio_written_until, sent);
    const int64_t duration = kova_duration_ticks(x.e);
    EXPECT_LE(sent, duration);
    EXPECT_GE(sent, duration - 400000) << "sent " << sent << " of " << duration;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PassthroughFile,
    testing::Values(file_case{"ac3_48k", "ac3.mkv", "ac3", 48000, 2},
                    file_case{"ac3_44k", "ac3_44k.mkv", "ac3", 44100, 2},
                    file_case{"eac3", "eac3.mkv", "eac3", 192000, 2},
                    file_case{"dts", "dts.mkv", "dts", 48000, 2},
                    // TrueHD fills a 192 kHz (176.4 kHz) 8-channel transport
                    // whatever its own rate.
                    file_case{"truehd_48k", "truehd.mkv", "truehd", 192000, 8},
                    file_case{"truehd_96k", "truehd96.mkv", "truehd", 192000, 8},
                    file_case{"truehd_44k", "truehd44.mkv", "truehd", 176400, 8}),
    [](const testing::TestParamInfo<file_case> &p) { return std::string(p.param.name); });

// The reference file the generator made with the same command agrees too.
TEST(Passthrough, MatchesTheStoredReference)
{
    KT_REQUIRE_MEDIA("ac3.spdif");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    kt::pump_to_end(x.e);
    FILE *f = fopen(kt::media("ac3.spdif").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string stored;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) stored.append(chunk, n);
    fclose(f);
    EXPECT_TRUE(bytes_of(x.host.bitstream()) == stored);
}

// --- the fake backend's counters -------------------------------------------------

struct fake_case {
    const char *file;
    const char *codec;
    int32_t rate;
    int32_t channels;
};

class PassthroughFake : public testing::TestWithParam<fake_case> {};

TEST_P(PassthroughFake, CountersAgreeWithFfmpeg)
{
    const fake_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file, config_for("all").c_str());
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_install_fake_backend(e, "{\"spdif\":\"all\"}"), 0);
    ASSERT_EQ(kova_play(e), 0);
    EXPECT_EQ(kt::pump_to_end(e).last, 2);
    const kova_fake *f = e->fake_state;
    const std::string reference = ffmpeg_spdif(c.file);
    EXPECT_STREQ(f->spdif_codec, c.codec);
    EXPECT_EQ(f->transport_rate, c.rate);
    EXPECT_EQ(f->transport_channels, c.channels);
    EXPECT_EQ(f->burst_bytes, static_cast<int64_t>(reference.size()));
    EXPECT_EQ(f->bursts, f->audio_writes);
    EXPECT_EQ(f->preamble_ok, f->audio_writes);
    EXPECT_EQ(f->preamble_bad, 0);
    EXPECT_EQ(f->configure_ex, 1);
    EXPECT_EQ(f->refused, 0);
    EXPECT_EQ(f->pcm_configures, 0);
    EXPECT_EQ(e.audio()->pt.bursts, f->bursts);
    EXPECT_EQ(e.audio()->pt.bytes, f->burst_bytes);
    // The fake's clock runs at the transport rate: it ends where the audio
    // written ends (within the tick it truncates away per write).
    EXPECT_NEAR(static_cast<double>(fake_audio_clock(e->fake_state)), static_cast<double>(e->audio_written_until), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PassthroughFake,
                         testing::Values(fake_case{"ac3.mkv", "ac3", 48000, 2},
                                         fake_case{"eac3.mkv", "eac3", 192000, 2},
                                         fake_case{"dts.mkv", "dts", 48000, 2},
                                         fake_case{"truehd.mkv", "truehd", 192000, 8},
                                         fake_case{"truehd96.mkv", "truehd", 192000, 8}),
                         [](const testing::TestParamInfo<fake_case> &p) {
                             std::string n = p.param.file;
                             return n.substr(0, n.find('.'));
                         });

// --- transport parameters ------------------------------------------------------------

struct transport_case {
    const char *codec;
    int32_t stream_rate;
    int32_t core_rate;
    int32_t rate;
    int32_t channels;
};

TEST(PassthroughTransport, RateAndChannelsPerCodec)
{
    const transport_case cases[] = {
        {"ac3", 48000, 0, 48000, 2},
        {"ac3", 44100, 0, 44100, 2},
        {"ac3", 0, 0, 48000, 2},           // no rate: 48 kHz
        {"eac3", 48000, 0, 192000, 2},
        {"eac3", 44100, 0, 176400, 2},
        {"eac3", 0, 0, 192000, 2},
        {"dts", 48000, 0, 48000, 2},
        {"dts", 44100, 0, 44100, 2},
        {"dts", 96000, 48000, 48000, 2},   // DTS-HD: only the core is sent, at its rate
        {"dts", 96000, 0, 48000, 2},       // no core frame seen: no core is above 48 kHz
        {"dts", 192000, 0, 48000, 2},
        {"dts", 88200, 0, 44100, 2},
        {"truehd", 48000, 0, 192000, 8},
        {"truehd", 96000, 0, 192000, 8},   // not 4 x 96 kHz
        {"truehd", 192000, 0, 192000, 8},
        {"truehd", 44100, 0, 176400, 8},
        {"truehd", 88200, 0, 176400, 8},
        {"truehd", 0, 0, 192000, 8},
        {"aac", 48000, 0, 0, 0},
        {nullptr, 48000, 0, 0, 0},
    };
    for (const transport_case &c : cases) {
        const kova_pt_transport_format t = kova_pt_transport_for(c.codec, c.stream_rate, c.core_rate);
        EXPECT_EQ(t.rate, c.rate) << (c.codec ? c.codec : "null") << " at " << c.stream_rate;
        EXPECT_EQ(t.channels, c.channels) << (c.codec ? c.codec : "null") << " at " << c.stream_rate;
    }
}

TEST(PassthroughTransport, DtsCoreRateFromTheFrameHeader)
{
    // Sync, then the header bits up to the rate code 13 (48 kHz) at bit 66.
    uint8_t frame[16] = {0x7F, 0xFE, 0x80, 0x01, 0xFC, 0x3C, 0x75, 0xB2, 0x76, 0xC0, 0x05, 0x38};
    EXPECT_EQ(kova_pt_dts_core_rate(frame, sizeof frame), 48000);
    frame[8] = static_cast<uint8_t>((frame[8] & ~0x3C) | (8 << 2));
    EXPECT_EQ(kova_pt_dts_core_rate(frame, sizeof frame), 44100);
    frame[8] = static_cast<uint8_t>((frame[8] & ~0x3C) | (4 << 2)); // an unused code
    EXPECT_EQ(kova_pt_dts_core_rate(frame, sizeof frame), 0);
    EXPECT_EQ(kova_pt_dts_core_rate(frame, 8), 0);
    EXPECT_EQ(kova_pt_dts_core_rate(nullptr, 16), 0);
    frame[0] = 0xFE; // the little-endian form is not read
    EXPECT_EQ(kova_pt_dts_core_rate(frame, sizeof frame), 0);
}

TEST(PassthroughTransport, TicksOfTransportFramesSaturate)
{
    EXPECT_EQ(kova_rate_ticks(3840, 192000), 200000);
    EXPECT_EQ(kova_rate_ticks(1, 3), 3333333);
    EXPECT_EQ(kova_rate_ticks(192000LL * 3600 * 24 * 365 * 20, 192000), 10000000LL * 3600 * 24 * 365 * 20);
    EXPECT_EQ(kova_rate_ticks(INT64_MAX, 192000), INT64_MAX);
    EXPECT_EQ(kova_rate_ticks(INT64_MAX, 1), INT64_MAX);
    EXPECT_EQ(kova_rate_ticks(5, 0), 0);
    EXPECT_EQ(kova_rate_ticks(-5, 48000), 0);
}

// A stream whose decoder reports 96 kHz while its core frames say 48 kHz (as
// DTS-HD Master Audio at 96 kHz does): the core is what is sent, and its
// rate is announced.
TEST(Passthrough, DtsHdIsAnnouncedAtTheCoreRate)
{
    KT_REQUIRE_MEDIA("dts.mkv");
    bitstream_run x("dts.mkv");
    ASSERT_NE(x.e.e, nullptr);
    x.e.audio()->st->codecpar->sample_rate = 96000;
    ASSERT_TRUE(x.start());
    kt::pump_to_end(x.e);
    const std::vector<kt::call> ex = x.host.calls(kt::slot::audio_configure_ex);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].rate, 48000);
    EXPECT_EQ(ex[0].channels, 2);
    EXPECT_TRUE(bytes_of(x.host.bitstream()) == ffmpeg_spdif("dts.mkv"));
}

// DTS-HD packets carry the core followed by an extension substream (sync
// 64 58 20 25). Without the muxer's DTS-HD rate only the core goes out: the
// bursts are those of the core alone.
TEST(Passthrough, DtsHdSendsTheCoreOnly)
{
    KT_REQUIRE_MEDIA("dts.mkv");
    bitstream_run x("dts.mkv");
    ASSERT_TRUE(x.start());
    kova_stream *s = x.e.audio();
    ASSERT_EQ(kova_pt_decide(x.e, s), KOVA_PT_BITSTREAM);
    AVPacket *pkt = av_packet_alloc();
    int packets = 0;
    while (av_read_frame(x.e->fmt, pkt) >= 0) {
        if (pkt->stream_index == s->index) {
            const int core = pkt->size;
            ASSERT_EQ(av_grow_packet(pkt, 256), 0);
            static constexpr uint8_t exss[4] = {0x64, 0x58, 0x20, 0x25};
            memcpy(pkt->data + core, exss, sizeof exss);
            for (int i = 4; i < 256; i++) pkt->data[core + i] = static_cast<uint8_t>(i * 37);
            ASSERT_EQ(kova_q_push(&s->queue, pkt), 0);
            ASSERT_EQ(kova_pt_pump(x.e, s), 0);
            packets++;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_GT(packets, 100);
    EXPECT_EQ(s->pt.mode, KOVA_PT_BITSTREAM);
    EXPECT_TRUE(bytes_of(x.host.bitstream()) == ffmpeg_spdif("dts.mkv"));
    for (const kt::call &w : x.writes()) EXPECT_EQ(w.frames, 512);
}

// --- the decision ---------------------------------------------------------------------

enum class table { full, v1, no_configure_ex, none };

struct decide_case {
    const char *name;
    const char *file;
    const char *list;     // configuration "passthrough"
    const char *accept;   // codecs the host accepts
    table kind;
    int configure_ex;     // audio_configure_ex calls expected
    bool bitstream;
    const char *reason;   // "audio_out_reason", null for bitstream output
};

void PrintTo(const decide_case &c, std::ostream *os)
{
    *os << c.name;
}

class PassthroughDecision : public testing::TestWithParam<decide_case> {};

TEST_P(PassthroughDecision, TakesBitstreamOnlyWhenEverythingAgrees)
{
    const decide_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    bitstream_run x(c.file, c.list, c.accept);
    ASSERT_NE(x.e.e, nullptr);
    if (c.kind == table::no_configure_ex) x.host.without(kt::slot::audio_configure_ex);
    if (c.kind == table::v1) {
        ASSERT_EQ(x.host.install_v1(x.e), 0);
    } else if (c.kind != table::none) {
        ASSERT_EQ(x.host.install(x.e), 0);
    }
    ASSERT_EQ(kova_play(x.e), 0);
    for (int i = 0; i < 40; i++) ASSERT_GE(kova_pump(x.e, 0), 0) << kova_last_error(x.e);

    kova_stream *s = x.e.audio();
    EXPECT_EQ(s->pt.mode, c.bitstream ? KOVA_PT_BITSTREAM : KOVA_PT_PCM);
    EXPECT_EQ(x.host.count(kt::slot::audio_configure_ex), c.configure_ex);
    const std::string status = kova_status_json(x.e);
    if (c.bitstream) {
        EXPECT_NE(status.find("\"audio_out\":\"bitstream:"), std::string::npos) << status;
        EXPECT_GT(x.host.bitstream().size(), 0u);
        EXPECT_EQ(x.host.count(kt::slot::audio_configure), 0);
        return;
    }
    EXPECT_NE(status.find(std::string("\"audio_out\":\"pcm\",\"audio_out_reason\":\"") + c.reason + "\""),
              std::string::npos)
        << status;
    // PCM it is: configured as such and written as float samples.
    EXPECT_TRUE(x.host.bitstream().empty());
    if (c.kind != table::none) {
        EXPECT_GE(x.host.count(kt::slot::audio_configure), 1);
        EXPECT_FALSE(x.host.bitstream_on());
        EXPECT_GT(x.host.count(kt::slot::audio_write), 0);
    }
    EXPECT_EQ(x.host.short_buffers(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PassthroughDecision,
    testing::Values(
        decide_case{"default_list_never_asks", "ac3.mkv", "", "all", table::full, 0, false, "not configured"},
        decide_case{"list_passes_eac3", "eac3.mkv", "dts, eac3", "all", table::full, 1, true, nullptr},
        decide_case{"list_passes_dts", "dts.mkv", "dts, eac3", "all", table::full, 1, true, nullptr},
        decide_case{"list_decodes_ac3", "ac3.mkv", "dts, eac3", "all", table::full, 0, false, "codec not in list"},
        decide_case{"all_passes_truehd", "truehd.mkv", "all", "all", table::full, 1, true, nullptr},
        decide_case{"capitals_match_nothing", "ac3.mkv", "AC3", "all", table::full, 0, false, "codec not in list"},
        decide_case{"unknown_names", "ac3.mkv", "ac-3,dolby,eac3", "all", table::full, 0, false,
                    "codec not in list"},
        decide_case{"aac_never", "aac44.m4a", "all", "all", table::full, 0, false, "codec not in list"},
        decide_case{"host_declines", "ac3.mkv", "all", "", table::full, 1, false, "host declined"},
        decide_case{"host_accepts_other_codec", "ac3.mkv", "all", "dts", table::full, 1, false, "host declined"},
        decide_case{"version_1_table", "ac3.mkv", "all", "all", table::v1, 0, false, "version 1 table"},
        // a version 2 table whose slot is null says so, not "version 1 table"
        decide_case{"no_configure_ex_slot", "ac3.mkv", "all", "all", table::no_configure_ex, 0, false,
                    "no audio_configure_ex"},
        decide_case{"no_backend", "ac3.mkv", "all", "all", table::none, 0, false, "no backend"}),
    [](const testing::TestParamInfo<decide_case> &p) { return std::string(p.param.name); });

TEST(PassthroughWanted, ListsAreSplitAtCommasAndBlanks)
{
    kova_cfg cfg{};
    kova_cfg_defaults(&cfg);
    EXPECT_EQ(kova_pt_wanted(&cfg, "ac3"), 0);
    snprintf(cfg.passthrough, sizeof cfg.passthrough, "dts, eac3");
    EXPECT_EQ(kova_pt_wanted(&cfg, "dts"), 1);
    EXPECT_EQ(kova_pt_wanted(&cfg, "eac3"), 1);
    EXPECT_EQ(kova_pt_wanted(&cfg, "ac3"), 0);
    EXPECT_EQ(kova_pt_wanted(&cfg, ""), 0);
    EXPECT_EQ(kova_pt_wanted(&cfg, nullptr), 0);
    EXPECT_EQ(kova_pt_wanted(nullptr, "dts"), 0);
    snprintf(cfg.passthrough, sizeof cfg.passthrough, ",,all ");
    EXPECT_EQ(kova_pt_wanted(&cfg, "truehd"), 1);
    snprintf(cfg.passthrough, sizeof cfg.passthrough, "All");
    EXPECT_EQ(kova_pt_wanted(&cfg, "truehd"), 0);
}

// The decision is taken once while the stream stays selected; closing
// forgets it.
TEST(Passthrough, DecisionIsTakenOncePerStream)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    for (int i = 0; i < 5; i++) kova_pump(x.e, 0);
    EXPECT_EQ(x.e.audio()->pt.mode, KOVA_PT_BITSTREAM);
    ASSERT_EQ(kova_select(x.e, -1, 0, -1, -1), 0); // the same stream again: nothing new
    for (int i = 0; i < 5; i++) kova_pump(x.e, 0);
    EXPECT_EQ(x.host.count(kt::slot::audio_configure_ex), 1);
    EXPECT_EQ(kova_pt_decide(x.e, x.e.audio()), KOVA_PT_BITSTREAM);
    kova_pt_release(x.e.audio());
    EXPECT_EQ(x.e.audio()->pt.mode, KOVA_PT_UNDECIDED);
    EXPECT_EQ(x.e.audio()->pt.mux, nullptr);
    EXPECT_EQ(x.e.audio()->pt.buf, nullptr);
    kova_pt_release(nullptr);
}

// Switching between a bitstream and a PCM stream: each selection tells the
// host what comes next, so that it never gets bursts configured as PCM or
// PCM configured as bursts. A stream that fell back to PCM stays there.
TEST(Passthrough, SwitchingStreamsAnnouncesEachAgain)
{
    KT_REQUIRE_MEDIA("full.mkv");
    bitstream_run x("full.mkv", "ac3");
    ASSERT_NE(x.e.e, nullptr);
    ASSERT_EQ(x.e->streams[1].st->codecpar->codec_id, AV_CODEC_ID_AAC);
    ASSERT_EQ(x.e->streams[2].st->codecpar->codec_id, AV_CODEC_ID_AC3);
    ASSERT_EQ(kova_select(x.e, -2, 2, -1, -1), 0);
    ASSERT_TRUE(x.start());
    // Which configuration the host was in at each audio_write.
    auto pump_and_check = [&x](const char *what, bool bitstream) {
        // From the start each time, a few packets only.
        ASSERT_EQ(kova_seek(x.e, 0, 1), 0);
        const size_t from = x.host.log().size();
        for (int i = 0; i < 2; i++) ASSERT_GE(kova_pump(x.e, 0), 0) << what;
        int writes = 0;
        for (size_t i = from; i < x.host.log().size(); i++)
            if (x.host.log()[i].which == kt::slot::audio_write) writes++;
        EXPECT_GT(writes, 0) << what;
        EXPECT_EQ(x.host.bitstream_on(), bitstream) << what;
    };
    pump_and_check("ac3 first", true);
    ASSERT_EQ(kova_select(x.e, -1, 1, -1, -1), 0);
    pump_and_check("aac first", false);
    ASSERT_EQ(kova_select(x.e, -1, 2, -1, -1), 0);
    pump_and_check("ac3 again", true);
    EXPECT_EQ(x.host.count(kt::slot::audio_configure_ex), 2);
    ASSERT_EQ(kova_select(x.e, -1, 1, -1, -1), 0);
    pump_and_check("aac again", false);
    // Every burst still starts with the sync words.
    EXPECT_EQ(x.host.short_buffers(), 0);
    EXPECT_EQ(x.e->streams[2].pt.bursts, static_cast<int64_t>(x.host.bitstream().size() / 6144));
}

// --- the muxer failing ------------------------------------------------------------------

// One of the muxer's calls failing: the fail_at-th packet written (EIO) or
// header written (EINVAL) while the hook lives.
int g_calls = 0;
int g_fail_at = 0;

int failing_write(AVFormatContext *mux, AVPacket *pkt)
{
    return ++g_calls == g_fail_at ? AVERROR(EIO) : av_write_frame(mux, pkt);
}

int failing_header(AVFormatContext *mux, AVDictionary **options)
{
    return ++g_calls == g_fail_at ? AVERROR(EINVAL) : avformat_write_header(mux, options);
}

enum class muxer_call { write, header };

struct muxer_failure {
    muxer_failure(muxer_call which, int fail_at)
    {
        g_calls = 0;
        g_fail_at = fail_at;
        if (which == muxer_call::write)
            kova_pt_write_frame = failing_write;
        else
            kova_pt_write_header = failing_header;
    }
    ~muxer_failure()
    {
        kova_pt_write_frame = av_write_frame;
        kova_pt_write_header = avformat_write_header;
    }
};

TEST(PassthroughFailure, WriteFailureFallsBackToPcmFromTheNextPacket)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    constexpr int kFail = 20;
    muxer_failure hook(muxer_call::write, kFail);
    bitstream_run x("ac3.mkv");
    x.host.keep_pcm();
    ASSERT_TRUE(x.start());
    const kt::pump_run run = kt::pump_to_end(x.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty()); // the pump carries on; the error is only recorded

    EXPECT_EQ(kova_last_error_code(x.e), KOVA_E_CODEC);
    EXPECT_STREQ(kova_last_error(x.e), "spdif: write_frame Input/output error \u2014 falling back to PCM");
    ASSERT_EQ(x.e->fallback_count, 1);
    EXPECT_EQ(x.e->fallback_log[0].stream, 0);
    EXPECT_EQ(x.e->fallback_log[0].reason, KOVA_FALLBACK_DECODE);
    kova_stream *s = x.e.audio();
    EXPECT_EQ(s->pt.mode, KOVA_PT_PCM);
    EXPECT_STREQ(s->pt.codec, "");
    EXPECT_EQ(s->pt.mux, nullptr);

    // The bursts of the packets before the failed one, exactly.
    const std::string reference = ffmpeg_spdif("ac3.mkv");
    constexpr size_t kBurst = 6144;
    ASSERT_GE(reference.size(), kBurst * kFail);
    EXPECT_TRUE(bytes_of(x.host.bitstream()) == reference.substr(0, kBurst * (kFail - 1)));
    EXPECT_EQ(s->pt.bursts, kFail - 1);
    EXPECT_EQ(s->pt.bytes, static_cast<int64_t>(kBurst * (kFail - 1)));

    // Then the host is told PCM, and every packet after the failed one
    // plays as 1536 decoded samples.
    const std::vector<kt::slot> seq = x.host.sequence();
    const auto pcm = std::find(seq.begin(), seq.end(), kt::slot::audio_configure);
    ASSERT_NE(pcm, seq.end());
    EXPECT_EQ(std::count(seq.begin(), pcm, kt::slot::audio_write), kFail - 1) << "the bursts come first";
    const std::vector<kt::call> configures = x.host.calls(kt::slot::audio_configure);
    ASSERT_GE(configures.size(), 1u);
    EXPECT_EQ(configures[0].rate, 48000);
    const int packets = static_cast<int>(reference.size() / kBurst);
    EXPECT_EQ(x.host.pcm().size(), static_cast<size_t>(packets - kFail) * 1536 * 6);
    const std::string status = kova_status_json(x.e);
    EXPECT_NE(status.find("\"audio_out\":\"pcm\",\"audio_out_reason\":\"write failed\""), std::string::npos);
    EXPECT_NE(status.find("\"fallbacks\":[{\"stream\":0,\"reason\":3,"), std::string::npos) << status;
}

// A write that fails before any burst was delivered: nothing bitstream, all
// but the first packet as PCM.
TEST(PassthroughFailure, FirstWriteFailing)
{
    KT_REQUIRE_MEDIA("eac3.mkv");
    muxer_failure hook(muxer_call::write, 1);
    bitstream_run x("eac3.mkv");
    ASSERT_TRUE(x.start());
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    EXPECT_TRUE(x.host.bitstream().empty());
    EXPECT_EQ(x.e.audio()->pt.bursts, 0);
    EXPECT_EQ(x.e.audio()->pt.mode, KOVA_PT_PCM);
    EXPECT_GT(x.host.count(kt::slot::audio_write), 100);
    EXPECT_FALSE(x.host.bitstream_on());
}


// The host accepted bitstream output, then the muxer cannot start: the host
// hears PCM through audio_configure and PCM follows.
TEST(PassthroughFailure, HeaderFailureAfterTheHostAccepted)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    muxer_failure hook(muxer_call::header, 1);
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    EXPECT_EQ(kova_last_error_code(x.e), KOVA_E_UNSUPPORTED);
    EXPECT_STREQ(kova_last_error(x.e), "spdif: write_header: Invalid argument");
    kova_stream *s = x.e.audio();
    EXPECT_EQ(s->pt.mode, KOVA_PT_PCM);
    EXPECT_EQ(s->pt.mux, nullptr);
    EXPECT_EQ(s->pt.io, nullptr);
    EXPECT_EQ(x.e->fallback_count, 0);
    const std::vector<kt::slot> seq = x.host.sequence();
    const auto ex = std::find(seq.begin(), seq.end(), kt::slot::audio_configure_ex);
    ASSERT_NE(ex, seq.end());
    const auto pcm = std::find(ex, seq.end(), kt::slot::audio_configure);
    ASSERT_NE(pcm, seq.end());
    EXPECT_EQ(std::find(seq.begin(), pcm, kt::slot::audio_write), pcm) << "nothing written before PCM was announced";
    EXPECT_TRUE(x.host.bitstream().empty());
    EXPECT_FALSE(x.host.bitstream_on());
    EXPECT_GT(x.host.count(kt::slot::audio_write), 100);
    EXPECT_NE(std::string(kova_status_json(x.e)).find("\"audio_out_reason\":\"muxer failed\""), std::string::npos);
}

// The muxer cannot restart after a seek: PCM from the new position on.
TEST(PassthroughFailure, ReopenFailureAfterSeek)
{
    KT_REQUIRE_MEDIA("eac3.mkv");
    muxer_failure hook(muxer_call::header, 2);
    bitstream_run x("eac3.mkv");
    ASSERT_TRUE(x.start());
    for (int i = 0; i < 30; i++) ASSERT_GE(kova_pump(x.e, 0), 0);
    kova_stream *s = x.e.audio();
    ASSERT_EQ(s->pt.mode, KOVA_PT_BITSTREAM);
    const int64_t bursts = s->pt.bursts;
    const size_t bytes = x.host.bitstream().size();
    ASSERT_GT(bursts, 0);
    const int pcm_before = x.host.count(kt::slot::audio_configure);
    ASSERT_EQ(kova_seek(x.e, 20000000, 0), 0);
    EXPECT_EQ(s->pt.mode, KOVA_PT_PCM);
    EXPECT_STREQ(s->pt.codec, "");
    EXPECT_EQ(x.host.count(kt::slot::audio_configure), pcm_before + 1);
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    EXPECT_EQ(s->pt.bursts, bursts); // kept, not reset
    EXPECT_EQ(x.host.bitstream().size(), bytes);
    EXPECT_FALSE(x.host.bitstream_on());
    EXPECT_NE(std::string(kova_status_json(x.e)).find("\"audio_out\":\"pcm\""), std::string::npos);
}

// --- seeking and flushing -------------------------------------------------------------

struct seek_case {
    const char *name;
    const char *file;
    int64_t target;  // ticks; a packet time, so that FFmpeg starts at the same packet
};

void PrintTo(const seek_case &c, std::ostream *os)
{
    *os << c.name;
}

class PassthroughSeek : public testing::TestWithParam<seek_case> {};

TEST_P(PassthroughSeek, RestartsAtTheNewPositionLikeFfmpeg)
{
    const seek_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    bitstream_run x(c.file);
    ASSERT_TRUE(x.start());
    for (int i = 0; i < 200; i++) ASSERT_GE(kova_pump(x.e, 0), 0);
    const int64_t bursts = x.e.audio()->pt.bursts;
    const int64_t bytes = x.e.audio()->pt.bytes;
    ASSERT_GT(bursts, 0);
    const size_t before = x.host.bitstream().size();
    const size_t log_before = x.host.log().size();

    ASSERT_EQ(kova_seek(x.e, c.target, 0), 0);
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);

    // audio_flush, audio_discontinuity, then bursts of the new position.
    std::vector<kt::slot> after;
    for (size_t i = log_before; i < x.host.log().size(); i++) {
        const kt::slot s = x.host.log()[i].which;
        if (s == kt::slot::audio_flush || s == kt::slot::audio_discontinuity || s == kt::slot::audio_write)
            after.push_back(s);
    }
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[0], kt::slot::audio_flush);
    EXPECT_EQ(after[1], kt::slot::audio_discontinuity);
    EXPECT_EQ(after[2], kt::slot::audio_write);
    EXPECT_EQ(x.host.count(kt::slot::audio_configure_ex), 1);

    const std::vector<kt::call> writes = x.writes();
    const kt::call *first = nullptr;
    for (size_t i = log_before; i < x.host.log().size() && !first; i++)
        if (x.host.log()[i].which == kt::slot::audio_write) first = &x.host.log()[i];
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pts, c.target);

    // The counters go on from where they were.
    kova_stream *s = x.e.audio();
    EXPECT_EQ(s->pt.bursts, static_cast<int64_t>(writes.size()));
    EXPECT_GT(s->pt.bursts, bursts);
    EXPECT_EQ(s->pt.bytes, static_cast<int64_t>(x.host.bitstream().size()));
    EXPECT_GT(s->pt.bytes, bytes);

    // From there on, what FFmpeg makes of the file from the same packet.
    char ss[64];
    snprintf(ss, sizeof ss, "-ss %.3f", static_cast<double>(c.target) / 1e7);
    const std::string reference = ffmpeg_spdif(c.file, ss);
    const std::string got = bytes_of(x.host.bitstream()).substr(before);
    EXPECT_EQ(got.size(), reference.size());
    EXPECT_TRUE(got == reference) << "bitstream after the seek differs from ffmpeg " << ss;
    EXPECT_EQ(memcmp(got.data(), kSync, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PassthroughSeek,
                         testing::Values(seek_case{"ac3", "ac3.mkv", 30080000},      // packet 94
                                         seek_case{"ac3_44k", "ac3_44k.mkv", 34480000},
                                         seek_case{"eac3", "eac3.mkv", 20160000},    // packet 63
                                         seek_case{"dts", "dts.mkv", 20160000},
                                         seek_case{"truehd", "truehd.mkv", 30000000},
                                         seek_case{"truehd_96k", "truehd96.mkv", 10000000}),
                         [](const testing::TestParamInfo<seek_case> &p) { return std::string(p.param.name); });

// A flush drops what is pending and restarts the muxer at the next packet.
TEST(Passthrough, FlushRestartsTheMuxer)
{
    KT_REQUIRE_MEDIA("truehd.mkv");
    bitstream_run x("truehd.mkv");
    ASSERT_TRUE(x.start());
    for (int i = 0; i < 100; i++) ASSERT_GE(kova_pump(x.e, 0), 0);
    kova_stream *s = x.e.audio();
    const AVFormatContext *old_mux = s->pt.mux;
    ASSERT_NE(old_mux, nullptr);
    const size_t log_before = x.host.log().size();
    ASSERT_EQ(kova_flush(x.e), 0);
    EXPECT_EQ(s->pt.mode, KOVA_PT_BITSTREAM);
    EXPECT_EQ(s->pt.len, 0);
    EXPECT_EQ(s->pt.pts, -1);
    EXPECT_EQ(s->pt.anchor_pts, -1);
    std::vector<kt::slot> audio;
    for (size_t i = log_before; i < x.host.log().size(); i++)
        if (x.host.log()[i].which != kt::slot::audio_clock) audio.push_back(x.host.log()[i].which);
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(audio[0], kt::slot::audio_flush);
    EXPECT_EQ(audio[1], kt::slot::audio_discontinuity);
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    for (const kt::call &w : x.writes()) {
        EXPECT_EQ(w.bytes, 61440);
        EXPECT_EQ(w.frames, 3840);
    }
}

// --- times of deliveries -----------------------------------------------------------------

// Drives the passthrough pump by hand over packets read from the file, with
// the first one's time taken away.
TEST(PassthroughTiming, DeliveryWithoutTimeGetsMinusOneUntilOneIsKnown)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    kova_stream *s = x.e.audio();
    ASSERT_EQ(kova_pt_decide(x.e, s), KOVA_PT_BITSTREAM);
    AVPacket *pkt = av_packet_alloc();
    std::vector<int64_t> times;
    while (kova_q_depth(&s->queue) < 4 && av_read_frame(x.e->fmt, pkt) >= 0) {
        if (pkt->stream_index == s->index) {
            times.push_back(kova_pts(x.e, s->st->time_base, pkt->pts));
            if (times.size() == 1) pkt->pts = pkt->dts = AV_NOPTS_VALUE;
            ASSERT_EQ(kova_q_push(&s->queue, pkt), 0);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_EQ(times.size(), 4u);
    for (int i = 0; i < 4; i++) ASSERT_EQ(kova_pt_pump(x.e, s), 0);
    const std::vector<kt::call> writes = x.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].pts, -1);
    EXPECT_EQ(writes[1].pts, times[1]);
    // From the first known time on, the time counts what was sent.
    EXPECT_EQ(writes[2].pts, times[1] + kova_rate_ticks(1536, 48000));
    EXPECT_EQ(writes[3].pts, times[1] + kova_rate_ticks(2 * 1536, 48000));
    EXPECT_EQ(x.e->audio_written_until, times[1] + kova_rate_ticks(3 * 1536, 48000));
    EXPECT_EQ(kova_pt_pump(x.e, s), x.e->demux_eof ? 2 : 1);
}

// A gap in the source: the bursts after it are timed by their packets, as
// the PCM path times its frames, not counted on from the first delivery
// (which would put the host 2 s out of sync). A jump back re-anchors too.
TEST(PassthroughTiming, AGapOrAJumpBackReanchorsTheTimes)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    kova_stream *s = x.e.audio();
    ASSERT_EQ(kova_pt_decide(x.e, s), KOVA_PT_BITSTREAM);
    AVPacket *pkt = av_packet_alloc();
    const int64_t gap = 2 * KOVA_TICKS_PER_SECOND;
    const int64_t gap_in_tb = av_rescale_q(2, AVRational{1, 1}, s->st->time_base);
    std::vector<int64_t> times;
    while (kova_q_depth(&s->queue) < 8 && av_read_frame(x.e->fmt, pkt) >= 0) {
        if (pkt->stream_index == s->index) {
            const size_t n = times.size();
            // packets 3 and 4 come 2 s later; 5, 6 and 7 go back to their own times
            if (n == 3 || n == 4) {
                pkt->pts += gap_in_tb;
                pkt->dts += gap_in_tb;
            }
            times.push_back(kova_pts(x.e, s->st->time_base, pkt->pts));
            ASSERT_EQ(kova_q_push(&s->queue, pkt), 0);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_EQ(times.size(), 8u);
    ASSERT_EQ(times[3] - times[2], gap + kova_rate_ticks(1536, 48000));
    for (int i = 0; i < 8; i++) ASSERT_EQ(kova_pt_pump(x.e, s), 0);
    const std::vector<kt::call> writes = x.writes();
    ASSERT_EQ(writes.size(), 8u);
    // each AC-3 packet is one burst of 1536 transport frames: every write
    // has its packet's time
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(writes[i].pts, times[i]) << "write " << i;
    EXPECT_EQ(x.e->audio_written_until, times[7] + kova_rate_ticks(1536, 48000));
}

// Bursts that do not end on a transport frame: the part of a frame waits
// for the next packet, nothing is lost or repeated. (AC-3 bursts are 6144
// bytes; a 10-byte frame leaves 4, 8, ... bytes over.)
TEST(PassthroughTiming, PartialFramesWaitForTheNextPacket)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    kova_stream *s = x.e.audio();
    ASSERT_EQ(kova_pt_decide(x.e, s), KOVA_PT_BITSTREAM);
    s->pt.channels = 5;
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    const std::string reference = ffmpeg_spdif("ac3.mkv");
    const std::string got = bytes_of(x.host.bitstream());
    ASSERT_LE(got.size(), reference.size());
    EXPECT_LT(reference.size() - got.size(), 10u);
    EXPECT_EQ(static_cast<size_t>(s->pt.len), reference.size() - got.size());
    EXPECT_TRUE(got == reference.substr(0, got.size()));
    const std::vector<kt::call> writes = x.writes();
    ASSERT_GT(writes.size(), 2u);
    for (size_t i = 0; i < writes.size(); i++) {
        EXPECT_EQ(writes[i].bytes % 10, 0) << "write " << i;
        EXPECT_EQ(writes[i].frames, writes[i].bytes / 10) << "write " << i;
    }
}

// A record marked bitstream without a muxer goes on as PCM instead of
// writing through nothing.
TEST(PassthroughFailure, BitstreamModeWithoutMuxer)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_TRUE(x.start());
    x.e.audio()->pt.mode = KOVA_PT_BITSTREAM;
    EXPECT_EQ(kt::pump_to_end(x.e).last, 2);
    EXPECT_EQ(x.e.audio()->pt.mode, KOVA_PT_PCM);
    EXPECT_TRUE(x.host.bitstream().empty());
    EXPECT_GT(x.host.count(kt::slot::audio_write), 0);
}

// Without audio_write the bursts are made and dropped; nothing is counted.
TEST(PassthroughTiming, NoAudioWriteDropsTheBursts)
{
    KT_REQUIRE_MEDIA("ac3.mkv");
    bitstream_run x("ac3.mkv");
    ASSERT_NE(x.e.e, nullptr);
    x.host.without(kt::slot::audio_write);
    ASSERT_TRUE(x.start());
    for (int i = 0; i < 50; i++) ASSERT_GE(kova_pump(x.e, 0), 0);
    kova_stream *s = x.e.audio();
    EXPECT_EQ(s->pt.mode, KOVA_PT_BITSTREAM);
    EXPECT_EQ(s->pt.bursts, 0);
    EXPECT_EQ(s->pt.bytes, 0);
    EXPECT_EQ(s->pt.len, 0);
    EXPECT_EQ(x.e->audio_written_until, 0);
}

} // namespace
