// Lazy decoder opening: the descriptor the host sees, the host and software
// paths, the fallback reasons and their log, the software receive step and
// the codec query.
#include <string>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

using kt::engine;

// Expands to several statements, and the ASSERT and the media check belong in a void test body, so
// it cannot follow an if without braces. The engine is declared in the caller's scope and lives to
// the end of the test. The first argument must be the fixture's file name; an optional second one
// is the config.
#define OPEN(var, ...)                          \
    KT_REQUIRE_MEDIA(kt_first(__VA_ARGS__));    \
    engine var(__VA_ARGS__);                    \
    ASSERT_NE(var.e, nullptr)

// Picks the file name out of the macro's arguments. The unnamed second parameter swallows a
// config, so both OPEN(e, file) and OPEN(e, file, config) compile.
inline const char *kt_first(const char *file, const char * = nullptr) { return file; }

// --- the descriptor -----------------------------------------------------------------

struct desc_case {
    const char *file;
    // FFmpeg's descriptor name, which is not always the everyday one: MPEG-2 is "mpeg2video".
    const char *codec;
};

class DecoderDescriptor : public testing::TestWithParam<desc_case> {};

// With a host that takes every codec the opening ends at hw_open, so the descriptor recorded from
// each call can be held against the stream's codecpar field by field.
TEST_P(DecoderDescriptor, DescribesTheStreamFromItsParameters)
{
    // Declared before the engine and therefore destroyed after it, so the host is still there
    // while the engine goes away. The other tests keep the same order.
    kt::recording_host host;
    OPEN(e, GetParam().file);
    host.accept("all");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.video();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);

    // The whole call sequence is compared as text, so an extra or reordered host call fails here,
    // before the indexing below relies on one probe and one open.
    ASSERT_EQ(host.sequence_text(), "hw_probe hw_open");
    const kt::call probe = host.calls(slot::hw_probe)[0];
    const kt::call open = host.calls(slot::hw_open)[0];
    const AVCodecParameters *par = v->st->codecpar;
    const kova_hw_desc &d = probe.desc;
    EXPECT_EQ(probe.codec, GetParam().codec);
    // This compares pointers, not bytes: the descriptor borrows the stream's extradata without
    // copying it, so it is good only as long as codecpar is.
    EXPECT_EQ(d.extradata, par->extradata);
    EXPECT_EQ(d.extradata_size, par->extradata_size);
    EXPECT_EQ(d.width, par->width);
    EXPECT_EQ(d.height, par->height);
    EXPECT_EQ(d.profile, par->profile);
    EXPECT_EQ(d.level, par->level);
    EXPECT_EQ(d.format, par->format);
    // A depth below 1 means the container did not say, and the host is told 8 instead. A stream
    // with 0 gives 8, one with 10 keeps 10.
    EXPECT_EQ(d.bits_per_sample, par->bits_per_raw_sample < 1 ? 8 : par->bits_per_raw_sample);
    EXPECT_GE(d.bits_per_sample, 8);
    // The audio fields stay zero for a video stream.
    EXPECT_EQ(d.sample_rate, 0);
    EXPECT_EQ(d.channels, 0);
    EXPECT_EQ(d.color_primaries, par->color_primaries);
    EXPECT_EQ(d.color_trc, par->color_trc);
    EXPECT_EQ(d.color_space, par->color_space);
    EXPECT_EQ(d.color_range, par->color_range);
    EXPECT_EQ(d.time_base_num, v->st->time_base.num);
    EXPECT_EQ(d.time_base_den, v->st->time_base.den);
    EXPECT_EQ(d.reserved, 0);
    EXPECT_EQ(d.codecpar, par);
    // hw_open sees the very same record.
    EXPECT_EQ(open.codec, probe.codec);
    // A byte comparison also covers the pointers and any padding, so both calls must get an
    // identical record, not just equal values.
    EXPECT_EQ(memcmp(&open.desc, &probe.desc, sizeof probe.desc), 0);

    EXPECT_EQ(v->dec_open, 1);
    EXPECT_EQ(v->dec_software, 0);
    EXPECT_EQ(v->hw_dec, open.dec);
    // A stream on the host has hw_dec and no FFmpeg context; after a software opening it is the
    // other way round.
    EXPECT_EQ(v->dec, nullptr);
    EXPECT_EQ(e->fallback_count, 0);
}

// MPEG-2 appears in two containers because the parameters come from the demuxer, and the
// description has to match for either.
INSTANTIATE_TEST_SUITE_P(Decoder, DecoderDescriptor,
                         testing::Values(desc_case{"h264.mp4", "h264"}, desc_case{"hevc10.mkv", "hevc"},
                                         desc_case{"vp9.webm", "vp9"}, desc_case{"mpeg2.mkv", "mpeg2video"},
                                         desc_case{"mpeg2.mpg", "mpeg2video"}));

TEST(Decoder, UnknownCodecIsNamedUnknown)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.video();
    AVCodecParameters *par = v->st->codecpar;
    AVCodecID id = par->codec_id;
    par->codec_id = AV_CODEC_ID_NONE; // FFmpeg describes no codec "none"
    // The result is ignored on purpose. A host without accept() refuses the codec, and FFmpeg has
    // no decoder for this id either, so the opening fails; only the name given to the probe
    // matters.
    kova_decoder_open(e, v, 0);
    // Restored before the first ASSERT, which could leave the test early with the stream still
    // altered.
    par->codec_id = id;
    ASSERT_EQ(host.count(slot::hw_probe), 1);
    EXPECT_EQ(host.calls(slot::hw_probe)[0].codec, "unknown");
}

// --- which decoder opens ------------------------------------------------------------

struct path_case {
    // Becomes the test's name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    const char *accept;     // codecs hw_probe accepts
    int drop;               // slot removed from the table, -1 none
    bool open_null;         // hw_open answers null
    bool with_backend;
    const char *config;
    int force_software;
    // expected
    const char *calls;
    // 1 when FFmpeg decodes, 0 when the host does.
    int software;
    // 0 means no fallback took place. Software chosen from the start, by config, by the caller or
    // for want of a probe, has reason 0 and leaves the log empty.
    int reason;
};

class DecoderPath : public testing::TestWithParam<path_case> {};

// Each case opens once and checks three things together: the host calls made, which of the two
// decoder pointers is set, and whether a fallback was logged.
TEST_P(DecoderPath, OpensOnTheHostOrInSoftware)
{
    const path_case &c = GetParam();
    kt::recording_host host;
    OPEN(e, "h264.mp4", c.config);
    host.accept(c.accept);
    if (c.drop >= 0) host.without(static_cast<slot>(c.drop));
    if (c.open_null) host.refuse(slot::hw_open);
    if (c.with_backend) {
        ASSERT_EQ(host.install(e), 0);
    }
    kova_stream *v = e.video();
    // The log stamps the clock; with only video selected it reads the base.
    e->clock_base_ticks = 4242;

    // Succeeds in every case, because a refusing host is replaced by the software decoder within
    // the same call.
    ASSERT_EQ(kova_decoder_open(e, v, c.force_software), 0);
    EXPECT_EQ(host.sequence_text(), c.calls);
    EXPECT_EQ(v->dec_open, 1);
    EXPECT_EQ(v->dec_software, c.software);
    EXPECT_EQ(v->dec != nullptr, c.software == 1);
    EXPECT_EQ(v->hw_dec != nullptr, c.software == 0);
    EXPECT_EQ(v->fallback_reason, c.reason);
    if (c.reason) {
        ASSERT_EQ(e->fallback_count, 1);
        EXPECT_EQ(e->fallback_log[0].stream, v->index);
        EXPECT_EQ(e->fallback_log[0].reason, c.reason);
        EXPECT_EQ(e->fallback_log[0].at_ticks, 4242);
    } else {
        EXPECT_EQ(e->fallback_count, 0);
    }
    // A decoder that refused or never opened leaves nothing to close.
    e.close();
    // Only a decoder the host really handed out is closed. With "hw_open_null" hw_open was called
    // but gave nothing, so no close may follow.
    EXPECT_EQ(host.count(slot::hw_close), c.software == 0 ? 1 : 0);
    EXPECT_TRUE(host.balanced());
}

constexpr int none = -1;

// The reason tells how far the host got: a refused probe gives KOVA_FALLBACK_PROBE, while an
// accepted probe with no usable decoder behind it gives KOVA_FALLBACK_OPEN. The last four cases do
// not consult the host at all, hence the empty call list and reason 0.
INSTANTIATE_TEST_SUITE_P(
    Decoder, DecoderPath,
    testing::Values(
        path_case{"host_accepts", "h264", none, false, true, nullptr, 0, "hw_probe hw_open", 0, 0},
        path_case{"host_refuses", "hevc", none, false, true, nullptr, 0, "hw_probe", 1, KOVA_FALLBACK_PROBE},
        path_case{"no_hw_open", "h264", static_cast<int>(slot::hw_open), false, true, nullptr, 0, "hw_probe", 1,
                  KOVA_FALLBACK_OPEN},
        path_case{"hw_open_null", "h264", none, true, true, nullptr, 0, "hw_probe hw_open", 1, KOVA_FALLBACK_OPEN},
        // A decoder the engine could never feed is not opened at all.
        path_case{"no_hw_submit", "h264", static_cast<int>(slot::hw_submit), false, true, nullptr, 0, "hw_probe", 1,
                  KOVA_FALLBACK_OPEN},
        path_case{"no_hw_receive", "h264", static_cast<int>(slot::hw_receive), false, true, nullptr, 0, "hw_probe",
                  1, KOVA_FALLBACK_OPEN},
        path_case{"no_hw_probe", "h264", static_cast<int>(slot::hw_probe), false, true, nullptr, 0, "", 1, 0},
        path_case{"force_sw_configured", "h264", none, false, true, "{\"force_sw\":true}", 0, "", 1, 0},
        path_case{"software_forced_by_caller", "h264", none, false, true, nullptr, 1, "", 1, 0},
        path_case{"no_backend", "h264", none, false, false, nullptr, 0, "", 1, 0}),
    [](const testing::TestParamInfo<path_case> &p) { return std::string(p.param.what); });

TEST(Decoder, OpenDecoderIsKept)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.video();
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    void *dec = v->hw_dec;
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    // Asking for software does not move a stream that is already open on the host;
    // kova_use_fallback does that.
    ASSERT_EQ(kova_decoder_open(e, v, 1), 0);
    EXPECT_EQ(v->hw_dec, dec);
    EXPECT_EQ(host.sequence_text(), "hw_probe hw_open");
}

TEST(Decoder, FallbackDuringPlaybackClosesTheHostDecoderOnce)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.video();
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    // Kept aside because the fallback clears hw_dec, and the pointer passed to hw_close is checked
    // against it.
    void *dec = v->hw_dec;

    ASSERT_EQ(kova_use_fallback(e, v, KOVA_FALLBACK_DECODE), 0);
    EXPECT_EQ(host.sequence_text(), "hw_probe hw_open hw_close");
    EXPECT_EQ(host.calls(slot::hw_close)[0].dec, dec);
    EXPECT_EQ(v->hw_dec, nullptr);
    EXPECT_EQ(v->dec_open, 1);
    EXPECT_EQ(v->dec_software, 1);
    EXPECT_NE(v->dec, nullptr);
    EXPECT_EQ(v->fallback_reason, KOVA_FALLBACK_DECODE);
    ASSERT_EQ(e->fallback_count, 1);
    EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_DECODE);

    // Already in software: nothing changes, nothing is logged, and the
    // stream never returns to the host.
    EXPECT_EQ(kova_use_fallback(e, v, KOVA_FALLBACK_OPEN), 0);
    EXPECT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(v->fallback_reason, KOVA_FALLBACK_DECODE);
    EXPECT_EQ(e->fallback_count, 1);
    EXPECT_EQ(host.count(slot::hw_probe), 1);
    e.close();
    EXPECT_TRUE(host.balanced());
    EXPECT_EQ(kova_use_fallback(nullptr, nullptr, 1), KOVA_E_ARG);
}

TEST(Decoder, LogKeepsTheFirstSixteen)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    ASSERT_EQ(host.install(e), 0);
    kova_stream *v = e.video();
    // A stream that fell back stays in software: each round starts the
    // stream afresh.
    for (int i = 0; i < 16; i++) {
        // Gives each entry its own time, so the loop at the end can tell that entry i is still the
        // one from round i.
        e->clock_base_ticks = i;
        ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
        // Releasing closes the software decoder so that the next round opens again. The reason is
        // cleared by hand as well, since it marks a stream that has fallen back.
        kova_stream_release_decoders(e, v);
        v->fallback_reason = 0;
    }
    ASSERT_EQ(e->fallback_count, 16);
    // The 17th changes the stream but not the log.
    host.accept("h264").refuse(slot::hw_open);
    // 99 lies outside the 0 to 15 used above, and the reason differs too, so an entry overwritten
    // by the 17th fallback would show.
    e->clock_base_ticks = 99;
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(v->fallback_reason, KOVA_FALLBACK_OPEN);
    EXPECT_EQ(e->fallback_count, 16);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(e->fallback_log[i].reason, KOVA_FALLBACK_PROBE);
        EXPECT_EQ(e->fallback_log[i].at_ticks, i);
        EXPECT_EQ(e->fallback_log[i].stream, v->index);
    }
}

// --- software failures --------------------------------------------------------------

TEST(Decoder, NoSoftwareDecoder)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    kova_stream *v = e.video();
    AVCodecParameters *par = v->st->codecpar;
    AVCodecID id = par->codec_id;
    par->codec_id = AV_CODEC_ID_NONE;
    EXPECT_EQ(kova_decoder_open(e, v, 0), KOVA_E_CODEC);
    // AV_CODEC_ID_NONE has the value 0, which is the number in the message.
    EXPECT_STREQ(kova_last_error(e), "no decoder for codec_id 0");
    EXPECT_EQ(v->dec, nullptr);
    EXPECT_EQ(v->dec_open, 0);
    // Marked failed once: later openings answer at once, without a new
    // message.
    EXPECT_EQ(v->dec_failed, 1);
    // Plants a known message: if the next opening tried again and failed, it would replace this
    // text.
    kova_set_err(e, KOVA_E_ARG, "marker");
    EXPECT_EQ(kova_decoder_open(e, v, 0), KOVA_E_CODEC);
    EXPECT_STREQ(kova_last_error(e), "marker");

    // After a fallback whose software open fails, the stream stays closed and
    // in software: the host is not asked again, no further fallback is
    // logged, whatever the pumps try.
    v->dec_failed = 0; // the stream afresh
    // The backend comes in only now, so the first part ran with no host and logged no fallback.
    // From here on the default refusal of the probe causes one.
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_decoder_open(e, v, 0), KOVA_E_CODEC);
    EXPECT_EQ(v->dec_open, 0);
    EXPECT_EQ(v->dec_software, 1);
    EXPECT_EQ(v->fallback_reason, KOVA_FALLBACK_PROBE);
    for (int i = 0; i < 5; i++) EXPECT_EQ(kova_decoder_open(e, v, 0), KOVA_E_CODEC);
    EXPECT_EQ(host.count(slot::hw_probe), 1);
    EXPECT_EQ(e->fallback_count, 1);
    par->codec_id = id;

    // A stream that fell back opens in software, never on the host again.
    v->dec_failed = 0;
    // With a valid id again the software decoder opens. The probe count stays at 1 although the
    // backend is still installed.
    EXPECT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(v->dec_software, 1);
    EXPECT_NE(v->dec, nullptr);
    EXPECT_EQ(host.count(slot::hw_probe), 1);
}

TEST(Decoder, SoftwareOpenRefusedByFFmpeg)
{
    OPEN(e, "aac44.m4a");
    kova_stream *a = e.audio();
    AVCodecParameters *par = a->st->codecpar;
    int rate = par->sample_rate;
    // FFmpeg refuses to open a decoder for a negative sample rate.
    par->sample_rate = -1;
    EXPECT_EQ(kova_decoder_open(e, a, 1), KOVA_E_CODEC);
    // The failed FFmpeg call followed by FFmpeg's text for the error code.
    EXPECT_STREQ(kova_last_error(e), "avcodec_open2: Invalid argument");
    EXPECT_EQ(a->dec, nullptr);
    EXPECT_EQ(a->dec_open, 0);
    EXPECT_EQ(a->dec_failed, 1);
    par->sample_rate = rate;
    // The rate is valid again, yet the failure mark still answers; only clearing dec_failed lets
    // the opening run.
    EXPECT_EQ(kova_decoder_open(e, a, 1), KOVA_E_CODEC); // not tried again
    a->dec_failed = 0;
    EXPECT_EQ(kova_decoder_open(e, a, 1), 0);
    EXPECT_EQ(kova_decoder_open(nullptr, a, 1), KOVA_E_ARG);
    EXPECT_EQ(kova_decoder_open(e, nullptr, 1), KOVA_E_ARG);
}

// --- the software receive step --------------------------------------------------------

TEST(Decoder, DecodeVideoFrameOpensLazilyAndDrains)
{
    OPEN(e, "h264.mp4");
    kova_stream *v = e.video();
    AVFrame *f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    // The first call opens the decoder and then finds nothing to receive. The answers are 0 for a
    // picture, 1 for more input wanted and 2 for the end.
    EXPECT_EQ(kova_decode_video_frame(e, v, f), 1);
    EXPECT_EQ(v->dec_open, 1);
    EXPECT_EQ(v->dec_software, 1);

    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    int frames = 0;
    while (av_read_frame(e->fmt, pkt) == 0) {
        if (pkt->stream_index == v->index) {
            // The packet goes straight to the decoder. Sending must succeed because the inner loop
            // took every ready picture after the previous packet; with pictures left inside,
            // FFmpeg could answer EAGAIN.
            ASSERT_EQ(avcodec_send_packet(v->dec, pkt), 0);
            int r;
            while ((r = kova_decode_video_frame(e, v, f)) == 0) {
                frames++;
                av_frame_unref(f);
            }
            EXPECT_EQ(r, 1);
        }
        // Done for packets of other streams too, since av_read_frame hands over a new reference
        // each time.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // A null packet signals the end of input, after which the decoder gives out the pictures it
    // was holding back for reordering.
    ASSERT_EQ(avcodec_send_packet(v->dec, nullptr), 0);
    int r;
    while ((r = kova_decode_video_frame(e, v, f)) == 0) {
        frames++;
        av_frame_unref(f);
    }
    EXPECT_EQ(r, 2);
    // Counts both loops; leaving out the draining one would lose the delayed pictures.
    EXPECT_EQ(frames, 150);
    av_frame_free(&f);
}

TEST(Decoder, DecodeVideoFrameRefusesTheHostDecoder)
{
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("h264");
    ASSERT_EQ(host.install(e), 0);
    AVFrame *f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    // The call still opens the stream, here on the host, and refuses afterwards: there is no
    // FFmpeg context to receive from.
    EXPECT_EQ(kova_decode_video_frame(e, e.video(), f), KOVA_E_UNAVAILABLE);
    EXPECT_EQ(e.video()->dec_open, 1);
    EXPECT_EQ(e.video()->dec_software, 0);
    av_frame_free(&f);
}

TEST(Decoder, DecodeVideoFrameReturnsTheOpenFailure)
{
    OPEN(e, "h264.mp4");
    kova_stream *v = e.video();
    AVCodecID id = v->st->codecpar->codec_id;
    v->st->codecpar->codec_id = AV_CODEC_ID_NONE;
    AVFrame *f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    // The opening's own error code comes through unchanged, not turned into one of the receive
    // answers.
    EXPECT_EQ(kova_decode_video_frame(e, v, f), KOVA_E_CODEC);
    v->st->codecpar->codec_id = id;
    av_frame_free(&f);
}

// --- the codec query ------------------------------------------------------------------

// A codec FFmpeg describes but cannot decode on this machine.
const AVCodecDescriptor *undecodable_video_codec()
{
    // Walks FFmpeg's descriptor list and returns the first match, or null when this build decodes
    // every video codec, so callers must check.
    for (const AVCodecDescriptor *d = avcodec_descriptor_next(nullptr); d; d = avcodec_descriptor_next(d))
        if (d->type == AVMEDIA_TYPE_VIDEO && !avcodec_find_decoder(d->id)) return d;
    return nullptr;
}

struct query_case {
    const char *name;
    const char *host_accepts; // nullptr: no backend
    // 0 when nobody decodes it, 1 when only FFmpeg does, 2 when the host accepts it.
    int result;
    int probes;               // hw_probe calls
};

class CodecSupported : public testing::TestWithParam<query_case> {};

TEST_P(CodecSupported, Answers)
{
    const query_case &c = GetParam();
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    // Stays null without a backend, which also shows that the query works with no engine and then
    // answers from FFmpeg alone.
    kova_engine *engine_arg = nullptr;
    if (c.host_accepts) {
        host.accept(c.host_accepts);
        ASSERT_EQ(host.install(e), 0);
        engine_arg = e;
    }
    EXPECT_EQ(kova_codec_supported(engine_arg, c.name), c.result);
    ASSERT_EQ(host.count(slot::hw_probe), c.probes);
    if (c.probes) {
        // Only the codec name is described.
        kova_hw_desc want{};
        kt::call probe = host.calls(slot::hw_probe)[0];
        EXPECT_EQ(probe.codec, c.name);
        // The name was compared as text above; taking over its pointer leaves the memcmp to prove
        // that every other byte of the record is zero.
        want.codec_name = probe.desc.codec_name;
        EXPECT_EQ(memcmp(&probe.desc, &want, sizeof want), 0);
    }
}

// "dts" is the descriptor name and "dca" the decoder's, so "dca" gets 1 through the decoder lookup
// but is not probed, even when the host accepts everything. "mpeg2" is neither kind of name and
// gets 0. "hevc" on a host that takes only h264 is probed once, refused, and falls back to 1.
INSTANTIATE_TEST_SUITE_P(
    Decoder, CodecSupported,
    testing::Values(query_case{"h264", nullptr, 1, 0}, query_case{"", nullptr, 0, 0},
                    query_case{"hevc", nullptr, 1, 0}, query_case{"no-such-codec", nullptr, 0, 0},
                    // a decoder name that is no descriptor name
                    query_case{"dca", nullptr, 1, 0}, query_case{"dts", nullptr, 1, 0},
                    query_case{"mpeg2", nullptr, 0, 0},
                    query_case{"h264", "h264", 2, 1}, query_case{"hevc", "h264", 1, 1},
                    query_case{"", "all", 0, 0},
                    // only descriptor names are put to the host
                    query_case{"dca", "all", 1, 0}, query_case{"no-such-codec", "all", 0, 0}));

TEST(Decoder, CodecSupportedEdges)
{
    EXPECT_EQ(kova_codec_supported(nullptr, nullptr), 0);
    kt::recording_host host;
    OPEN(e, "h264.mp4");
    host.accept("all");
    ASSERT_EQ(host.install(e), 0);
    EXPECT_EQ(kova_codec_supported(e, nullptr), 0);
    // The host may decode what the engine cannot.
    if (const AVCodecDescriptor *d = undecodable_video_codec()) {
        EXPECT_EQ(kova_codec_supported(nullptr, d->name), 0) << d->name;
        // The host is asked even though FFmpeg has no decoder, so the same name goes from 0 to 2.
        EXPECT_EQ(kova_codec_supported(e, d->name), 2) << d->name;
    }
    // The query does not look at the closed flag.
    e->closed = 1;
    EXPECT_EQ(kova_codec_supported(e, "h264"), 2);
    e->closed = 0;
    // Without hw_probe the host is not asked.
    host.without(slot::hw_probe);
    // The same name drops from 2 to 1, so a slot removed after the install counts at once.
    EXPECT_EQ(kova_codec_supported(e, "h264"), 1);
}

} // namespace
