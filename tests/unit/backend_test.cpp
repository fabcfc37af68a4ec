// Installing the host's callback table and the engine's calls through it:
// versions, short version 1 tables, absent slots, the audio-configure
// adapter, and what the engine hands to the host when it closes.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

using kt::engine;

#define OPEN(var, file)          \
    KT_REQUIRE_MEDIA(file);      \
    engine var(file);            \
    ASSERT_NE(var.e, nullptr)

// --- installing -----------------------------------------------------------------

struct abi_case {
    int32_t abi;
    int result;
    const char *message; // last error after the call, "" when none
};

class BackendAbi : public testing::TestWithParam<abi_case> {};

TEST_P(BackendAbi, AcceptedOrRefusedKeepingTheOldTable)
{
    kt::recording_host old_host(2, "old");
    OPEN(e, "h264.mp4");
    ASSERT_EQ(old_host.install(e), 0);

    kt::recording_host host(GetParam().abi, "new");
    EXPECT_EQ(host.install(e), GetParam().result);
    EXPECT_STREQ(kova_last_error(e), GetParam().message);
    if (GetParam().result == 0) {
        EXPECT_EQ(e->backend, host.table());
        EXPECT_STREQ(kova_backend_name(e), "new");
    } else {
        EXPECT_EQ(kova_last_error_code(e), KOVA_E_UNSUPPORTED);
        EXPECT_EQ(e->backend, old_host.table());
        EXPECT_STREQ(kova_backend_name(e), "old");
    }
    // Installing is silent.
    EXPECT_TRUE(host.log().empty());
    EXPECT_TRUE(old_host.log().empty());
    kova_close(e.e);
    e.e = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Backend, BackendAbi,
                         testing::Values(abi_case{1, 0, ""}, abi_case{2, 0, ""},
                                         abi_case{0, KOVA_E_UNSUPPORTED, "backend abi 0 not in 1..2"},
                                         abi_case{3, KOVA_E_UNSUPPORTED, "backend abi 3 not in 1..2"},
                                         abi_case{-1, KOVA_E_UNSUPPORTED, "backend abi -1 not in 1..2"},
                                         abi_case{INT32_MIN, KOVA_E_UNSUPPORTED, "backend abi -2147483648 not in 1..2"}));

TEST(Backend, NullArguments)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    EXPECT_EQ(kova_install_backend(nullptr, host.table()), KOVA_E_ARG);
    EXPECT_EQ(kova_install_backend(e, nullptr), KOVA_E_ARG);
    EXPECT_EQ(e->backend, nullptr);
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_install_backend(e, nullptr), KOVA_E_ARG);
    EXPECT_EQ(e->backend, host.table());
    // Argument errors carry no message.
    EXPECT_EQ(kova_last_error_code(e), 0);
}

TEST(Backend, Name)
{
    kt::recording_host unnamed(2, nullptr);
    kt::recording_host named(1, "living room");
    OPEN(e, "h264.mp4");
    EXPECT_STREQ(kova_backend_name(nullptr), "");
    EXPECT_STREQ(kova_backend_name(e), "");
    ASSERT_EQ(unnamed.install(e), 0);
    EXPECT_STREQ(kova_backend_name(e), "");
    ASSERT_EQ(named.install(e), 0);
    // The host's own text, not a copy.
    EXPECT_EQ(kova_backend_name(e), named.table()->name);
}

// --- short and empty tables ------------------------------------------------------

// A version 1 table in a heap block that ends right after subtitle_clear:
// every path of the engine that talks to the host runs over it, and under
// AddressSanitizer a read of a version 2 slot would stop the test.
TEST(Backend, VersionOneTableIsNeverReadPastItsEnd)
{
    kt::recording_host host;
    OPEN(e, "av.mkv");
    host.accept("h264").audio_clock_at(5000000);
    ASSERT_EQ(host.install_v1(e), 0);
    ASSERT_EQ(e->backend->abi, 1);

    ASSERT_EQ(kova_select(e, -1, -1, -1, -1), 0);
    ASSERT_GE(e->sel_video, 0);
    ASSERT_GE(e->sel_audio, 0);
    ASSERT_EQ(kova_decoder_open(e, e.stream(e->sel_video), 0), 0);
    EXPECT_EQ(e.stream(e->sel_video)->dec_software, 0);
    EXPECT_EQ(kova_clock_now(e), 5000000);
    EXPECT_EQ(kova_play(e), 0);
    EXPECT_EQ(kova_backend_audio_configure(e, e.stream(e->sel_audio)), 0);
    EXPECT_EQ(kova_backend_configure_ex_slot(e), nullptr);
    EXPECT_EQ(kova_backend_discontinuity_slot(e), nullptr);
    EXPECT_FALSE(kova_backend_audio_discontinuity(e, 0));
    EXPECT_TRUE(kova_backend_audio_flush(e));
    EXPECT_EQ(kova_codec_supported(e, "h264"), 2);
    kova_backend_video_set_hdr(e, &e.stream(e->sel_video)->hdr);
    kova_close(e.e);
    e.e = nullptr;

    EXPECT_EQ(host.count(slot::audio_configure_ex), 0);
    EXPECT_EQ(host.count(slot::audio_discontinuity), 0);
    EXPECT_EQ(host.count(slot::hw_close), 1);
    EXPECT_TRUE(host.balanced());
}

TEST(Backend, VersionTwoSlotsAreReachedOnlyWithVersionTwo)
{
    kt::recording_host host(2);
    OPEN(e, "av.mkv");
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_backend_configure_ex_slot(e), host.table()->audio_configure_ex);
    EXPECT_TRUE(kova_backend_audio_discontinuity(e, 1234));
    ASSERT_EQ(host.count(slot::audio_discontinuity), 1);
    EXPECT_EQ(host.calls(slot::audio_discontinuity)[0].pts, 1234);

    // The same full-length table declared as version 1: the slots are there
    // in memory but the engine does not take them.
    host.set_abi(1);
    EXPECT_EQ(kova_backend_configure_ex_slot(e), nullptr);
    EXPECT_FALSE(kova_backend_audio_discontinuity(e, 1));
    EXPECT_EQ(host.count(slot::audio_discontinuity), 1);
}

// Every slot null, both versions: accepted; decoding stays in software, the
// clock on the system time, and nothing reaches the host.
class BackendEmpty : public testing::TestWithParam<int> {};

TEST_P(BackendEmpty, EveryPathWorksWithoutSlots)
{
    OPEN(e, "av.mkv");
    kova_backend table{};
    table.abi = GetParam();
    ASSERT_EQ(kova_install_backend(e, &table), 0);
    EXPECT_STREQ(kova_backend_name(e), "");

    EXPECT_EQ(kova_select(e, -1, -1, -1, -1), 0);
    kova_stream *v = e.stream(e->sel_video);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(v->dec_software, 1);
    EXPECT_EQ(e->fallback_count, 0);
    EXPECT_EQ(v->fallback_reason, 0);

    int64_t ticks = 0;
    EXPECT_FALSE(kova_backend_audio_clock(e, &ticks));
    EXPECT_EQ(e->audio_clock_seen, 0);
    EXPECT_EQ(kova_backend_audio_configure(e, e.stream(e->sel_audio)), 0);
    EXPECT_FALSE(kova_backend_audio_flush(e));
    EXPECT_FALSE(kova_backend_audio_discontinuity(e, 0));
    EXPECT_FALSE(kova_backend_subtitle_clear(e));
    EXPECT_FALSE(kova_backend_hw_flush(e, nullptr));
    EXPECT_EQ(kova_codec_supported(e, "h264"), 1);
    kova_backend_video_set_hdr(e, &v->hdr);
}

INSTANTIATE_TEST_SUITE_P(Backend, BackendEmpty, testing::Values(1, 2));

// --- the audio-configure adapter -----------------------------------------------

struct configure_case {
    const char *file;
    int64_t host_answer; // -100: the host answers as it likes (0)
    int result;
    int32_t rate, channels;
    const char *layout;
};

class BackendAudioConfigure : public testing::TestWithParam<configure_case> {};

TEST_P(BackendAudioConfigure, AnnouncesTheStreamAndMapsTheAnswer)
{
    const configure_case &c = GetParam();
    kt::recording_host host;
    OPEN(e, c.file);
    if (c.host_answer != -100) host.answer_always(slot::audio_configure, c.host_answer);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_GE(e->sel_audio, 0);
    EXPECT_EQ(kova_backend_audio_configure(e, e.stream(e->sel_audio)), c.result);
    ASSERT_EQ(host.count(slot::audio_configure), 1);
    kt::call call = host.calls(slot::audio_configure)[0];
    EXPECT_EQ(call.rate, c.rate);
    EXPECT_EQ(call.channels, c.channels);
    EXPECT_EQ(call.format, 3);
    EXPECT_EQ(call.layout, c.layout);
    // The adapter's callers ignore its answer: nothing is recorded.
    EXPECT_EQ(kova_last_error_code(e), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Backend, BackendAudioConfigure,
    testing::Values(configure_case{"aac44.m4a", -100, 0, 44100, 2, "stereo"},
                    configure_case{"ac3.mkv", -100, 0, 48000, 6, "5.1(side)"},
                    configure_case{"aac44.m4a", 1, KOVA_E_BACKEND, 44100, 2, "stereo"},
                    configure_case{"aac44.m4a", -9, KOVA_E_BACKEND, 44100, 2, "stereo"}));

TEST(Backend, AudioConfigureWithoutTableOrSlot)
{
    kt::recording_host host;
    OPEN(e, "aac44.m4a");
    kova_stream *a = e.stream(e->sel_audio);
    EXPECT_EQ(kova_backend_audio_configure(e, a), 0);
    host.without(slot::audio_configure).answer_always(slot::audio_configure, 1);
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_backend_audio_configure(e, a), 0);
    EXPECT_TRUE(host.log().empty());
}

TEST(Backend, AudioConfigurePassesTheStreamsOwnZeros)
{
    kt::recording_host host;
    OPEN(e, "aac44.m4a");
    ASSERT_EQ(host.install(e), 0);
    AVCodecParameters *par = e.stream(e->sel_audio)->st->codecpar;
    par->sample_rate = 0;
    av_channel_layout_uninit(&par->ch_layout);
    EXPECT_EQ(kova_backend_audio_configure(e, e.stream(e->sel_audio)), 0);
    ASSERT_EQ(host.count(slot::audio_configure), 1);
    EXPECT_EQ(host.calls(slot::audio_configure)[0].rate, 0);
    EXPECT_EQ(host.calls(slot::audio_configure)[0].channels, 0);
    EXPECT_EQ(host.calls(slot::audio_configure)[0].format, 3);
}

// --- HDR hand-over -----------------------------------------------------------------

TEST(Backend, VideoSetHdrLendsTheStreamsOwnRecord)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    kova_stream *v = e.stream(e->sel_video);
    kova_backend_video_set_hdr(nullptr, &v->hdr);
    kova_backend_video_set_hdr(e, &v->hdr);
    ASSERT_EQ(host.install(e), 0);
    kova_backend_video_set_hdr(e, &v->hdr);
    ASSERT_EQ(host.count(slot::video_set_hdr), 1);
    EXPECT_EQ(host.calls(slot::video_set_hdr)[0].record, &v->hdr);
    host.without(slot::video_set_hdr);
    kova_backend_video_set_hdr(e, &v->hdr);
    EXPECT_EQ(host.count(slot::video_set_hdr), 1);
}

// --- what closing hands back ---------------------------------------------------------

// Puts one host picture into the stream's record the way the video pump
// holds it.
void hold_host_picture(kova_engine *e, kova_stream *s, AVPacket *pkt)
{
    const kova_backend *b = e->backend;
    ASSERT_EQ(b->hw_submit(b->ctx, s->hw_dec, pkt->data, pkt->size, pkt->pts, pkt->dts, 1), 0);
    ASSERT_EQ(b->hw_receive(b->ctx, s->hw_dec, &s->hw_frame), 0);
    s->hw_frame_held = 1;
}

TEST(Backend, ClosingFreesTheHeldPictureThenClosesTheDecoder)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.stream(e->sel_video);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    ASSERT_NE(v->hw_dec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    while (av_read_frame(e->fmt, pkt) == 0 && pkt->stream_index != v->index) av_packet_unref(pkt);
    hold_host_picture(e, v, pkt);
    av_packet_free(&pkt);
    // A software picture waiting for its time and a resampler are released
    // too (the leak checker of the sanitizer build watches).
    v->held_frame = av_frame_alloc();
    v->swr = swr_alloc();
    kova_close(e.e);
    e.e = nullptr;
    EXPECT_EQ(host.sequence_text(), "hw_probe hw_open hw_submit hw_receive hw_frame_free hw_close");
    EXPECT_TRUE(host.balanced());
}

TEST(Backend, ClosingWithoutTheReleaseSlotsForgetsTheHandles)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.stream(e->sel_video);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    host.without(slot::hw_close).without(slot::hw_frame_free);
    v->hw_frame_held = 1;
    kova_stream_release_decoders(e, v);
    EXPECT_EQ(v->hw_dec, nullptr);
    EXPECT_EQ(v->hw_frame_held, 0);
    EXPECT_EQ(v->dec_open, 0);
    EXPECT_EQ(host.sequence_text(), "hw_probe hw_open");
}

// Installing another table first gives the host decoders and pictures back
// to the table that made them: the new table never sees a handle it did not
// give out, and the streams open again through the new table.
TEST(Backend, ReplacingTheTableReleasesThroughTheOldOne)
{
    kt::recording_host first, second;
    OPEN(e, "h264.mp4");
    first.accept("h264");
    ASSERT_EQ(first.install(e), 0);
    kova_stream *v = e.stream(e->sel_video);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    while (av_read_frame(e->fmt, pkt) == 0 && pkt->stream_index != v->index) av_packet_unref(pkt);
    hold_host_picture(e, v, pkt);
    av_packet_free(&pkt);
    second.accept("h264");
    ASSERT_EQ(second.install(e), 0);
    EXPECT_EQ(first.sequence_text(), "hw_probe hw_open hw_submit hw_receive hw_frame_free hw_close");
    EXPECT_TRUE(first.balanced());
    EXPECT_EQ(v->hw_dec, nullptr);
    EXPECT_EQ(v->hw_frame_held, 0);
    EXPECT_EQ(v->dec_open, 0);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(second.count(slot::hw_open), 1);
    kova_close(e.e);
    e.e = nullptr;
    EXPECT_EQ(first.count(slot::hw_close), 1);
    EXPECT_EQ(second.count(slot::hw_close), 1);
    EXPECT_TRUE(second.balanced());
}

// The same between a host and the fake backend, either way round, while
// playing: the fake would free() a host's handle, the host would be handed
// the fake's decoder.
TEST(Backend, SwitchingBetweenHostAndFakeWhilePlaying)
{
    for (const bool fake_first : {false, true}) {
        SCOPED_TRACE(fake_first);
        kt::recording_host host;
        host.accept("h264").decode_with(kt::decode_mode::ffmpeg);
        // On the system clock pictures wait for their time: decoders stay open.
        KT_REQUIRE_MEDIA("h264.mp4");
        engine e("h264.mp4", "{\"clock_system\":true}");
        ASSERT_NE(e.e, nullptr);
        auto install_host = [&] { return host.install(e); };
        auto install_fake = [&] { return kova_install_fake_backend(e, "{\"hw\":\"h264\"}"); };
        ASSERT_EQ(fake_first ? install_fake() : install_host(), 0);
        for (int i = 0; i < 30; i++) ASSERT_GE(kova_pump(e, 0), 0);
        ASSERT_NE(e.stream(e->sel_video)->hw_dec, nullptr);
        ASSERT_EQ(fake_first ? install_host() : install_fake(), 0);
        EXPECT_EQ(e.stream(e->sel_video)->hw_dec, nullptr);
        for (int i = 0; i < 30; i++) ASSERT_GE(kova_pump(e, 0), 0);
        EXPECT_NE(e.stream(e->sel_video)->hw_dec, nullptr);
        kova_close(e.e);
        e.e = nullptr;
        EXPECT_TRUE(host.balanced());
        EXPECT_EQ(host.count(slot::hw_open), 1);
        EXPECT_EQ(host.count(slot::hw_close), 1);
    }
}

// --- null handles -------------------------------------------------------------------

TEST(Backend, NullHandleAnswers)
{
    struct { const char *what; int64_t got, want; } cases[] = {
        {"kova_install_backend", kova_install_backend(nullptr, nullptr), KOVA_E_ARG},
        {"kova_select", kova_select(nullptr, 0, 0, 0, 0), KOVA_E_ARG},
        {"kova_selected", kova_selected(nullptr, 0), -1},
        {"kova_play", kova_play(nullptr), KOVA_E_ARG},
        {"kova_pause", kova_pause(nullptr), KOVA_E_ARG},
        {"kova_set_rate", kova_set_rate(nullptr, 1.0), KOVA_E_ARG},
        {"kova_set_audio_delay", kova_set_audio_delay(nullptr, 0), KOVA_E_ARG},
        {"kova_clock_now", kova_clock_now(nullptr), 0},
        {"kova_is_playing", kova_is_playing(nullptr), 0},
        {"kova_eof", kova_eof(nullptr), 0},
        {"kova_codec_supported", kova_codec_supported(nullptr, nullptr), 0},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_STREQ(kova_backend_name(nullptr), "");
}

} // namespace
