// The fake host decoder, driven through the installed table the way the
// engine's host path drives it (the pump comes later): every picture of the
// generated files with its time, pictures released once and surviving their
// decoder, failure injection, time bases, and the decoder's end states.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av_ptr.h"
#include "fake/fake.h"
#include "pipeline/pipeline.h"
#include "support/media.h"

namespace {

constexpr int64_t frame_ticks = 400000; // 25 fps

struct engine {
    kova_engine *e;
    explicit engine(const char *file) : e(kova_open_path(kt::media(file).c_str(), nullptr)) {}
    ~engine() { kova_close(e); }
    engine(const engine &) = delete;
    operator kova_engine *() const { return e; }
    kova_engine *operator->() const { return e; }
    kova_stream *video() const { return e->sel_video >= 0 ? &e->streams[e->sel_video] : nullptr; }
    const kova_backend &table() const { return *e->backend; }
    void *ctx() const { return e->backend->ctx; }
    kova_fake *fake() const { return e->fake_state; }
};

#define OPEN_FAKE(var, file, options)                            \
    KT_REQUIRE_MEDIA(file);                                      \
    engine var(file);                                            \
    ASSERT_NE(var.e, nullptr);                                   \
    ASSERT_EQ(kova_install_fake_backend(var.e, options), 0);     \
    ASSERT_NE(var.video(), nullptr)

// The descriptor the engine hands to hw_probe and hw_open, with an optional
// time base of the test's choosing.
struct descriptor {
    kova_hw_desc d{};
    char name[64]{};
    explicit descriptor(const AVStream *st)
    {
        const AVCodecDescriptor *cd = avcodec_descriptor_get(st->codecpar->codec_id);
        snprintf(name, sizeof name, "%s", cd ? cd->name : "unknown");
        d.codec_name = name;
        d.width = st->codecpar->width;
        d.height = st->codecpar->height;
        d.format = st->codecpar->format;
        d.time_base_num = st->time_base.num;
        d.time_base_den = st->time_base.den;
        d.codecpar = st->codecpar;
    }
};

// One decoding run through the slots, as the host path of the video pump
// calls them: one hw_receive after each accepted hw_submit, then at the end
// hw_flush and hw_receive until a non-zero answer. Pictures are released as
// soon as they arrive. A negative answer stops the run (the engine would
// close the decoder and go on in software) unless retry_failures is set.
struct run {
    std::vector<int64_t> pts;
    std::vector<int> answers;  // every hw_receive answer, in order
    int failures = 0;
    int last = 0;              // the answer that ended the run
    int bad_pictures = 0;      // delivered records without picture or of the wrong size
};

struct run_options {
    AVRational packet_base{0, 0};  // rescale packet times into this base; 0/0 leaves them
    bool strip_times = false;      // hand over packets without time stamps
    bool retry_failures = false;
};

run decode_all(engine &e, void *dec, const run_options &opt = {})
{
    run r;
    const kova_backend &t = e.table();
    kova_stream *v = e.video();
    kova::packet_ptr pkt = kova::make_packet();
    auto take = [&](int answer, kova_hw_frame &out) {
        r.answers.push_back(answer);
        if (answer != 0) return;
        if (!out.frame || out.width != 320 || out.height != 240 || out.reserved != 0) r.bad_pictures++;
        r.pts.push_back(out.pts);
        t.hw_frame_free(e.ctx(), &out);
        if (out.frame) r.bad_pictures++;
    };
    auto receive = [&]() {
        kova_hw_frame out;
        memset(&out, 0xAB, sizeof out);
        int a = t.hw_receive(e.ctx(), dec, &out);
        if (a < 0) {
            r.failures++;
            if (!opt.retry_failures) return a;
            r.answers.push_back(a);
            a = t.hw_receive(e.ctx(), dec, &out);
        }
        take(a, out);
        return a;
    };
    while (av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index != v->index) {
            av_packet_unref(pkt.get());
            continue;
        }
        int64_t pts = pkt->pts, dts = pkt->dts;
        if (opt.strip_times) {
            pts = dts = AV_NOPTS_VALUE;
        } else if (opt.packet_base.den) {
            pts = av_rescale_q(pts, v->st->time_base, opt.packet_base);
            dts = av_rescale_q(dts, v->st->time_base, opt.packet_base);
        }
        int s = t.hw_submit(e.ctx(), dec, pkt->data, pkt->size, pts, dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(pkt.get());
        if (s < 0) {
            r.last = s;
            return r;
        }
        if (int a = receive(); a < 0) {
            r.last = a;
            return r;
        }
    }
    t.hw_flush(e.ctx(), dec);
    for (;;) {
        int a = receive();
        if (a != 0) {
            r.last = a;
            return r;
        }
    }
}

void *open_video(engine &e)
{
    descriptor desc(e.video()->st);
    if (e.table().hw_probe(e.ctx(), &desc.d) == 0) return nullptr;
    return e.table().hw_open(e.ctx(), &desc.d);
}

std::vector<int64_t> every_frame(int64_t first, int count = 150)
{
    std::vector<int64_t> v;
    for (int i = 0; i < count; i++) v.push_back(first + i * frame_ticks);
    return v;
}

// --- every picture of every generated video codec ------------------------------------

struct file_case {
    const char *file;
    const char *options;
    int64_t first_ticks; // on the stream's own timeline: the source start is not subtracted
};

class FakeHostDecoding : public testing::TestWithParam<file_case> {};

TEST_P(FakeHostDecoding, DeliversEveryPictureInOrderWithItsTime)
{
    OPEN_FAKE(e, GetParam().file, GetParam().options);
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    run r = decode_all(e, dec);
    e.table().hw_close(e.ctx(), dec);

    EXPECT_EQ(r.pts, every_frame(GetParam().first_ticks));
    EXPECT_EQ(r.bad_pictures, 0);
    EXPECT_EQ(r.failures, 0);
    // Drained: the end of the stream is answered with 2.
    EXPECT_EQ(r.last, 2);
    EXPECT_EQ(e.fake()->hw_receive_calls, static_cast<int>(r.answers.size()));
}

INSTANTIATE_TEST_SUITE_P(Fake, FakeHostDecoding,
                         testing::Values(file_case{"h264.mp4", R"({"hw":"h264"})", 0},
                                         file_case{"hevc8.mkv", R"({"hw":"hevc"})", 0},
                                         file_case{"hevc10.mkv", R"({"hw":"all"})", 0},
                                         file_case{"vp9.webm", R"({"hw":"vp9"})", 0},
                                         file_case{"mpeg2.mkv", R"({"hw":"mpeg2"})", 0},
                                         file_case{"mpeg2.mpg", R"({"hw":"mpeg2video"})", 5400000},
                                         file_case{"av1.mkv", R"({"hw":"av1"})", 0}),
                         [](const testing::TestParamInfo<file_case> &p) {
                             std::string n = p.param.file;
                             for (char &c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// --- failure injection ---------------------------------------------------------------

struct fail_case {
    int32_t fail_frame;
    int fails_at;  // 1-based hw_receive call that answers -1, 0 for none
};

class FakeFailureInjection : public testing::TestWithParam<fail_case> {};

TEST_P(FakeFailureInjection, OneReceiveFailsWithoutTouchingTheDecoder)
{
    std::string options = R"({"hw":"h264","hw_fail_frame":)" + std::to_string(GetParam().fail_frame) + "}";
    OPEN_FAKE(e, "h264.mp4", options.c_str());
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    run_options opt;
    opt.retry_failures = true;
    run r = decode_all(e, dec, opt);
    e.table().hw_close(e.ctx(), dec);

    const int at = GetParam().fails_at;
    EXPECT_EQ(r.failures, at ? 1 : 0);
    if (at) {
        ASSERT_GE(static_cast<int>(r.answers.size()), at);
        EXPECT_EQ(r.answers[at - 1], -1);
    }
    // Retried at once, the decoder answers as if nothing had happened: no
    // picture is lost or repeated.
    EXPECT_EQ(r.pts, every_frame(0));
    // Armed until it fires.
    EXPECT_EQ(e.fake()->fail_armed, GetParam().fail_frame > 0 && !at ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Fake, FakeFailureInjection,
                         testing::Values(fail_case{0, 0}, fail_case{-3, 0}, fail_case{1, 1}, fail_case{3, 3},
                                         fail_case{60, 60}, fail_case{100000, 0}),
                         [](const testing::TestParamInfo<fail_case> &p) {
                             int32_t n = p.param.fail_frame;
                             return (n < 0 ? "minus_" : "at_") + std::to_string(n < 0 ? -n : n);
                         });

TEST(FakeFailureInjection, FiresOncePerStateAcrossDecoders)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264","hw_fail_frame":3})");
    // Calls on a missing decoder are not counted.
    kova_hw_frame out{};
    EXPECT_EQ(e.table().hw_receive(e.ctx(), nullptr, &out), -1);
    EXPECT_EQ(e.fake()->hw_receive_calls, 0);

    void *first = open_video(e);
    ASSERT_NE(first, nullptr);
    run a = decode_all(e, first);  // stops at the failure, as the engine would
    e.table().hw_close(e.ctx(), first);
    EXPECT_EQ(a.last, -1);
    EXPECT_EQ(a.answers.size(), 2u);
    EXPECT_EQ(e.fake()->hw_receive_calls, 3);

    ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    void *second = open_video(e);
    ASSERT_NE(second, nullptr);
    run b = decode_all(e, second);
    e.table().hw_close(e.ctx(), second);
    EXPECT_EQ(b.failures, 0);
    EXPECT_EQ(b.pts, every_frame(0));
}

// --- time bases ----------------------------------------------------------------------

struct base_case {
    int32_t num, den;    // given in the descriptor
    AVRational packets;  // the base the packet times are written in
};

class FakeTimeBase : public testing::TestWithParam<base_case> {};

TEST_P(FakeTimeBase, PictureTimesFollowTheDescriptorsBase)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    descriptor desc(e.video()->st);
    desc.d.time_base_num = GetParam().num;
    desc.d.time_base_den = GetParam().den;
    void *dec = e.table().hw_open(e.ctx(), &desc.d);
    ASSERT_NE(dec, nullptr);
    run_options opt;
    opt.packet_base = GetParam().packets;
    run r = decode_all(e, dec, opt);
    e.table().hw_close(e.ctx(), dec);
    EXPECT_EQ(r.pts, every_frame(0));
}

// A zero numerator stands for 1, a zero denominator for 1000.
INSTANTIATE_TEST_SUITE_P(Fake, FakeTimeBase,
                         testing::Values(base_case{0, 0, {1, 1000}}, base_case{1, 0, {1, 1000}},
                                         base_case{0, 12800, {1, 12800}}, base_case{1, 90000, {1, 90000}},
                                         base_case{1, 25, {1, 25}}),
                         [](const testing::TestParamInfo<base_case> &p) {
                             return std::to_string(p.param.num) + "_over_" + std::to_string(p.param.den);
                         });

TEST(FakeHostDecoder, PicturesWithoutTimeStampsAreAtZero)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    run_options opt;
    opt.strip_times = true;
    run r = decode_all(e, dec, opt);
    e.table().hw_close(e.ctx(), dec);
    EXPECT_EQ(r.pts, std::vector<int64_t>(150, 0));
}

// --- opening -------------------------------------------------------------------------

TEST(FakeHostDecoder, OpenRefusesWhatItCannotDecode)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"all"})");
    descriptor good(e.video()->st);

    EXPECT_EQ(e.table().hw_open(e.ctx(), nullptr), nullptr);

    descriptor no_params = good;
    no_params.d.codec_name = no_params.name;
    no_params.d.codecpar = nullptr;
    EXPECT_EQ(e.table().hw_open(e.ctx(), &no_params.d), nullptr);

    AVCodecParameters *par = avcodec_parameters_alloc();
    ASSERT_NE(par, nullptr);
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_NONE;
    descriptor no_decoder = good;
    no_decoder.d.codec_name = no_decoder.name;
    no_decoder.d.codecpar = par;
    EXPECT_EQ(e.table().hw_open(e.ctx(), &no_decoder.d), nullptr);
    avcodec_parameters_free(&par);
}

TEST(FakeHostDecoder, MissingDecoderOrContextIsAnError)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    const kova_backend &t = e.table();
    const uint8_t bytes[4] = {0, 0, 0, 1};
    auto *empty = static_cast<kova_fake_dec *>(calloc(1, sizeof(kova_fake_dec)));
    ASSERT_NE(empty, nullptr);
    for (void *dec : {static_cast<void *>(nullptr), static_cast<void *>(empty)}) {
        kova_hw_frame out{};
        EXPECT_EQ(t.hw_submit(e.ctx(), dec, bytes, 4, 0, 0, 1), -1);
        EXPECT_EQ(t.hw_receive(e.ctx(), dec, &out), -1);
        EXPECT_EQ(t.hw_flush(e.ctx(), dec), 0);
        EXPECT_EQ(out.frame, nullptr);
    }
    EXPECT_EQ(e.fake()->hw_receive_calls, 0);
    t.hw_close(e.ctx(), nullptr);
    t.hw_close(e.ctx(), empty);
}

// --- end states and picture lifetime -------------------------------------------------

// The end of input drains every picture and then answers 2 for as long as no
// packet comes; packets of a new position are accepted (a seek's hw_flush
// is followed by them) and decode afresh.
TEST(FakeHostDecoder, AfterTheFlushItDrainsThenAcceptsPacketsAfresh)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    run first = decode_all(e, dec);
    ASSERT_EQ(first.last, 2);
    const kova_backend &t = e.table();
    kova_hw_frame out{};
    EXPECT_EQ(t.hw_receive(e.ctx(), dec, &out), 2);
    EXPECT_EQ(out.frame, nullptr);

    ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    run again = decode_all(e, dec);
    t.hw_close(e.ctx(), dec);
    EXPECT_EQ(again.pts, every_frame(0));
    EXPECT_EQ(again.failures, 0);
    EXPECT_EQ(again.last, 2);
}

// A flush in the middle of the stream: the pictures the decoder still held
// belong to the old position and never come out.
TEST(FakeHostDecoder, AFlushInTheMiddleDiscardsWhatItHeld)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    const kova_backend &t = e.table();
    kova::packet_ptr pkt = kova::make_packet();
    int submitted = 0, received = 0;
    while (submitted < 10 && av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == e.video()->index) {
            ASSERT_EQ(t.hw_submit(e.ctx(), dec, pkt->data, pkt->size, pkt->pts, pkt->dts, 0), 0);
            submitted++;
            kova_hw_frame out{};
            if (t.hw_receive(e.ctx(), dec, &out) == 0) {
                received++;
                t.hw_frame_free(e.ctx(), &out);
            }
        }
        av_packet_unref(pkt.get());
    }
    // A reordering decoder keeps pictures back.
    ASSERT_LT(received, submitted);
    t.hw_flush(e.ctx(), dec);

    ASSERT_GE(av_seek_frame(e->fmt, -1, 4000000, AVSEEK_FLAG_BACKWARD), 0);
    run r = decode_all(e, dec);
    t.hw_close(e.ctx(), dec);
    EXPECT_EQ(r.pts, every_frame(100 * frame_ticks, 50));
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.last, 2);
}

TEST(FakeHostDecoder, APacketWithoutBytesEndsTheInput)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    const kova_backend &t = e.table();
    EXPECT_EQ(t.hw_submit(e.ctx(), dec, nullptr, 0, 0, 0, 0), 0);
    kova_hw_frame out{};
    EXPECT_EQ(t.hw_receive(e.ctx(), dec, &out), 2);
    t.hw_close(e.ctx(), dec);
}

TEST(FakeHostDecoder, PicturesOutliveTheirDecoder)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    void *dec = open_video(e);
    ASSERT_NE(dec, nullptr);
    const kova_backend &t = e.table();
    kova::packet_ptr pkt = kova::make_packet();
    std::vector<kova_hw_frame> held;
    while (held.size() < 3 && av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == e.video()->index) {
            ASSERT_EQ(t.hw_submit(e.ctx(), dec, pkt->data, pkt->size, pkt->pts, pkt->dts, 0), 0);
            kova_hw_frame out{};
            if (t.hw_receive(e.ctx(), dec, &out) == 0) held.push_back(out);
        }
        av_packet_unref(pkt.get());
    }
    ASSERT_EQ(held.size(), 3u);
    t.hw_close(e.ctx(), dec);
    for (kova_hw_frame &f : held) {
        auto *picture = static_cast<const AVFrame *>(f.frame);
        ASSERT_NE(picture, nullptr);
        // Reading the planes after hw_close is what the sanitizer build checks.
        EXPECT_EQ(picture->width, 320);
        uint64_t sum = 0;
        for (int y = 0; y < picture->height; y++)
            for (int x = 0; x < picture->width; x++) sum += picture->data[0][y * picture->linesize[0] + x];
        EXPECT_GT(sum, 0u);
        // The engine may free through a copy of its record.
        kova_hw_frame copy = f;
        t.hw_frame_free(e.ctx(), &copy);
        EXPECT_EQ(copy.frame, nullptr);
    }
    // A record without picture and a null record are ignored.
    kova_hw_frame none{};
    t.hw_frame_free(e.ctx(), &none);
    t.hw_frame_free(e.ctx(), nullptr);
}

// The engine releases what it holds through the fake while the fake state is
// still attached; the sanitizer build checks that nothing leaks.
TEST(FakeHostDecoder, CloseReleasesTheHeldPictureAndTheDecoder)
{
    OPEN_FAKE(e, "h264.mp4", R"({"hw":"h264"})");
    kova_stream *v = e.video();
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    ASSERT_NE(v->hw_dec, nullptr);
    ASSERT_EQ(v->dec_software, 0);
    kova::packet_ptr pkt = kova::make_packet();
    while (!v->hw_frame_held && av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == v->index) {
            ASSERT_EQ(e.table().hw_submit(e.ctx(), v->hw_dec, pkt->data, pkt->size, pkt->pts, pkt->dts, 0), 0);
            if (e.table().hw_receive(e.ctx(), v->hw_dec, &v->hw_frame) == 0) v->hw_frame_held = 1;
        }
        av_packet_unref(pkt.get());
    }
    ASSERT_EQ(v->hw_frame_held, 1);
    kova_close(e.e);
    e.e = nullptr;
}

// --- which decoder the engine opens ---------------------------------------------------

struct probe_case {
    const char *file;
    const char *options;
    int host;     // 1: the fake decodes, 0: software with fallback reason 1
    int supported; // kova_codec_supported for the stream's codec
};

class FakeDecoderChoice : public testing::TestWithParam<probe_case> {};

TEST_P(FakeDecoderChoice, ProbeDecidesBetweenFakeAndSoftware)
{
    OPEN_FAKE(e, GetParam().file, GetParam().options);
    kova_stream *v = e.video();
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    EXPECT_EQ(v->dec_software, GetParam().host ? 0 : 1);
    EXPECT_EQ(v->hw_dec != nullptr, GetParam().host == 1);
    if (GetParam().host) {
        EXPECT_EQ(e->fallback_count, 0);
    } else {
        ASSERT_EQ(e->fallback_count, 1);
        EXPECT_EQ(e->fallback_log[0].reason, KOVA_FALLBACK_PROBE);
    }
    const AVCodecDescriptor *cd = avcodec_descriptor_get(v->st->codecpar->codec_id);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(kova_codec_supported(e, cd->name), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(Fake, FakeDecoderChoice,
                         testing::Values(probe_case{"h264.mp4", nullptr, 0, 1},
                                         probe_case{"h264.mp4", R"({"hw":"h264"})", 1, 2},
                                         probe_case{"h264.mp4", R"({"hw":"hevc"})", 0, 1},
                                         probe_case{"hevc8.mkv", R"({"hw":"h264"})", 0, 1},
                                         probe_case{"hevc8.mkv", R"({"hw":"all"})", 1, 2},
                                         probe_case{"mpeg2.mkv", R"({"hw":"vp9, mpeg2"})", 1, 2},
                                         probe_case{"vp9.webm", R"({"hw":"mpeg2, vp9"})", 1, 2},
                                         probe_case{"vp9.webm", R"({"hw":"vp9 ,mpeg2"})", 0, 1}));

} // namespace
