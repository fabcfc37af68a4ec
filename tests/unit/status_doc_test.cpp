// The status and buffer documents: their exact text on a fresh handle, the
// pieces that depend on the pipeline's state, where the texts live, and that
// every one of them is strict JSON with its members in order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "fake/fake.h"
#include "passthrough/passthrough.h"
#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

// One tick is 100 ns, so a second has 10,000,000 of them and the 60000000 expected for h264.mp4 is
// 6 seconds.
constexpr int64_t kSecond = 10000000;

// The order matters, because the lists are compared as vectors. Members that appear only in some
// states, audio_transport and audio_out_reason, are left out here and inserted by the test that
// meets them.
const std::vector<std::string> kStatusKeys = {
    "playing",        "eof",          "rate",        "clock_ticks",  "audio_delay_ticks",      "duration_ticks",
    "presented",      "dropped",      "repeated",    "hw_frames",    "sw_frames",              "max_drift_ms",
    "mean_abs_drift_ms", "last_seek_landed_ticks", "bytes_read", "demux_guard_tripped", "remote", "subs_scanned",
    "backend",        "selected",     "fallbacks",   "audio_out",    "backend_abi",            "decoders",
    "tls_verify",     "audio_ended",  "cut_short",   "read_end_ticks", "live_stalled", "variant", "variant_chosen",
    "throughput_bps", "variant_switches", "fetched_bytes", "next_due_ticks"};

// This document has no optional members, so the list is compared as it stands in every state
// tested.
const std::vector<std::string> kBufferKeys = {"video_packets", "video_capacity", "audio_packets", "audio_capacity",
                                              "ahead_ticks",   "bytes_read",     "source_size",   "eof",
                                              "demux_guard_tripped", "epoch"};

// Parses strictly (UTF-8 checked) and lists the top-level member names in
// document order; a failure is reported through the assertion.
testing::AssertionResult strict_object(const char *text, std::vector<std::string> *keys,
                                       rapidjson::Document *out = nullptr)
{
    rapidjson::Document local;
    // Callers that only want the names pass no document; the local one then holds the parse.
    rapidjson::Document &doc = out ? *out : local;
    // Without this flag RapidJSON would let malformed UTF-8 inside strings through, and a badly
    // escaped backend name would go unnoticed.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
    if (doc.HasParseError())
        return testing::AssertionFailure() << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
                                           << doc.GetErrorOffset() << " in " << text;
    // Members can only be walked on an object, so an array or a bare value has to be turned away
    // first.
    if (!doc.IsObject()) return testing::AssertionFailure() << "not an object: " << text;
    // Emptied so that a caller may reuse its vector. RapidJSON keeps repeated members, so a name
    // written twice would show up as an extra key.
    keys->clear();
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) keys->emplace_back(m->name.GetString());
    return testing::AssertionSuccess();
}

// An engine opened with a hand clock, so that every clock reading is known.
struct engine_on {
    // Declared before the player and therefore destroyed after it: the engine goes away while the
    // host it was given still exists.
    kt::recording_host host;
    kt::player e;
    // Opening may fail and leave a null handle, so each test checks e.get() before using the
    // engine.
    explicit engine_on(const char *file) : e(kova_open_path(kt::media(file).c_str(), nullptr), true) {}
};

// --- fresh handles ----------------------------------------------------------------------

TEST(StatusDocuments, AFreshHandleWithoutBackend)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_on x("h264.mp4");
    ASSERT_NE(x.e.get(), nullptr);
    // The file has a single video stream, hence audio -1 and one decoder entry. The rate and both
    // drifts carry three decimals even when they are whole.
    EXPECT_STREQ(kova_status_json(x.e),
                 "{\"playing\":0,\"eof\":0,\"rate\":1.000,\"clock_ticks\":0,\"audio_delay_ticks\":0,"
                 "\"duration_ticks\":60000000,\"presented\":0,\"dropped\":0,\"repeated\":0,\"hw_frames\":0,"
                 "\"sw_frames\":0,\"max_drift_ms\":0.000,\"mean_abs_drift_ms\":0.000,\"last_seek_landed_ticks\":0,"
                 "\"bytes_read\":0,\"demux_guard_tripped\":0,\"remote\":0,\"subs_scanned\":0,\"backend\":\"\","
                 "\"selected\":{\"video\":0,\"audio\":-1,\"sub_primary\":-1,\"sub_secondary\":-1},"
                 "\"fallbacks\":[],\"audio_out\":\"pcm\",\"backend_abi\":0,"
                 "\"decoders\":[{\"index\":0,\"software\":0,\"open\":0,\"fallback_reason\":0}],\"tls_verify\":true,"
                 "\"audio_ended\":0,\"cut_short\":0,\"read_end_ticks\":0,\"live_stalled\":0,\"variant\":-1,\"variant_chosen\":-1,"
                 "\"throughput_bps\":0,\"variant_switches\":0,\"fetched_bytes\":0,\"next_due_ticks\":-1}");
    // The audio capacity is 0 because no audio stream is selected, and source_size is -1 on this
    // handle, unlike the one opened on host input further down.
    EXPECT_STREQ(kova_buffer_status(x.e),
                 "{\"video_packets\":0,\"video_capacity\":64,\"audio_packets\":0,\"audio_capacity\":0,"
                 "\"ahead_ticks\":0,\"bytes_read\":0,\"source_size\":-1,\"eof\":0,\"demux_guard_tripped\":0,"
                 "\"epoch\":0}");
}

TEST(StatusDocuments, NullHandles)
{
    // A null handle still yields a valid, empty JSON object, so a caller can parse the answer
    // without checking for null first.
    EXPECT_STREQ(kova_status_json(nullptr), "{}");
    EXPECT_STREQ(kova_buffer_status(nullptr), "{}");
}

// --- pieces of the status document --------------------------------------------------------

struct status_case {
    // Used unchanged as the test's name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char *name;
    const char *file;
    // Returns void because the ASSERT macros need that. A fatal failure inside leaves only this
    // function; the test body carries on with its checks.
    std::function<void(engine_on &)> arrange;
    std::vector<std::string> pieces; // each found in the document
};

void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

class StatusPieces : public testing::TestWithParam<status_case> {};

TEST_P(StatusPieces, ShowTheHandlesState)
{
    const status_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    engine_on x(c.file);
    ASSERT_NE(x.e.get(), nullptr);
    c.arrange(x);
    const std::string doc = kova_status_json(x.e);
    // A piece may match anywhere, so those that must prove adjacency include the punctuation or
    // the member next to them, as in "],\"audio_out\"".
    for (const std::string &piece : c.pieces) EXPECT_NE(doc.find(piece), std::string::npos) << piece << "\n" << doc;
    std::vector<std::string> keys;
    ASSERT_TRUE(strict_object(doc.c_str(), &keys));
    std::vector<std::string> expected = kStatusKeys;
    // The transport object follows the bitstream output mode; the reason
    // comes with a decided PCM stream.
    if (doc.find("\"audio_transport\"") != std::string::npos)
        expected.insert(expected.begin() + 22, "audio_transport");
    // Index 22 is the place of backend_abi in kStatusKeys, so the insertion lands right behind
    // audio_out at 21. Adding a member ahead of it means changing this number here and for
    // audio_transport.
    if (doc.find("\"audio_out_reason\"") != std::string::npos)
        expected.insert(expected.begin() + 22, "audio_out_reason");
    EXPECT_EQ(keys, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusPieces,
    testing::Values(
        // A data stream first, video second: no separator before the first entry.
        status_case{"decoders_after_a_non_media_stream", "order_a_s_v.mkv",
                    [](engine_on &x) { x.e->streams[0].kind = KOVA_KIND_DATA; },
                    {"\"decoders\":[{\"index\":2,\"software\":0,\"open\":0,\"fallback_reason\":0}],"}},
        status_case{"decoders_audio_and_video", "order_a_s_v.mkv", [](engine_on &) {},
                    {"\"decoders\":[{\"index\":0,\"software\":0,\"open\":0,\"fallback_reason\":0},"
                     "{\"index\":2,\"software\":0,\"open\":0,\"fallback_reason\":0}],"}},
        status_case{"two_fallbacks_in_log_order", "h264.mp4",
                    [](engine_on &x) {
                        // Written straight into the log, with the count set to match. The reasons
                        // come out as numbers, 1 for the probe and 3 for decoding, and a negative
                        // time keeps its sign.
                        x.e->fallback_log[0] = kova_fallback{0, KOVA_FALLBACK_PROBE, 5};
                        x.e->fallback_log[1] = kova_fallback{3, KOVA_FALLBACK_DECODE, -7};
                        x.e->fallback_count = 2;
                    },
                    {"\"fallbacks\":[{\"stream\":0,\"reason\":1,\"at_ticks\":5},"
                     "{\"stream\":3,\"reason\":3,\"at_ticks\":-7}],"}},
        // The fake refuses H.264 by default: the decoder opens in software.
        status_case{"a_fallback_when_the_decoder_opens", "h264.mp4",
                    [](engine_on &x) {
                        // The backend has to be in place before the decoder is opened, since its
                        // refusal is what puts the entry into the log.
                        ASSERT_EQ(kova_install_fake_backend(x.e, nullptr), 0);
                        ASSERT_EQ(kova_decoder_open(x.e, &x.e->streams[0], 0), 0);
                    },
                    {"\"backend\":\"fake\"", "\"fallbacks\":[{\"stream\":0,\"reason\":1,\"at_ticks\":0}]",
                     "\"backend_abi\":2", "\"decoders\":[{\"index\":0,\"software\":1,\"open\":1,\"fallback_reason\":1}]"}},
        status_case{"drift_in_milliseconds", "h264.mp4",
                    [](engine_on &x) {
                        // A millisecond is 10000 ticks, so the maximum of 25000 reads 2.500. The
                        // mean is 35000 / 2 = 17500 ticks, which reads 1.750.
                        x.e->max_drift_ticks = 25000;
                        x.e->drift_sum_ticks = 10000 + 25000;
                        x.e->drift_count = 2;
                    },
                    {"\"max_drift_ms\":2.500,\"mean_abs_drift_ms\":1.750,"}},
        // The mean of 1 and 2 ticks is 1 tick in whole ticks: 0.0001 ms.
        status_case{"drift_mean_in_whole_ticks", "h264.mp4",
                    [](engine_on &x) {
                        // Even the maximum of 2 ticks is only 0.0002 ms and disappears in the
                        // three decimals.
                        x.e->max_drift_ticks = 2;
                        x.e->drift_sum_ticks = 3;
                        x.e->drift_count = 2;
                    },
                    {"\"max_drift_ms\":0.000,\"mean_abs_drift_ms\":0.000,"}},
        status_case{"transport_state", "h264.mp4",
                    [](engine_on &x) {
                        ASSERT_EQ(kova_set_rate(x.e, 0.5), 0);
                        ASSERT_EQ(kova_set_audio_delay(x.e, -3), 0);
                        ASSERT_EQ(kova_play(x.e), 0);
                        // The target is 3.3 s, or 33000000 ticks. With 150 pictures in 6 s each
                        // lasts 400000 ticks, and picture 82 starts at 82 * 400000 = 32800000, so
                        // the seek lands on the picture that covers the target.
                        ASSERT_EQ(kova_seek(x.e, 33 * kSecond / 10, 0), 0);
                    },
                    {"{\"playing\":1,\"eof\":0,\"rate\":0.500,\"clock_ticks\":32800000,\"audio_delay_ticks\":-3,",
                     "\"last_seek_landed_ticks\":32800000,"}},
        status_case{"nothing_selected", "av.mkv", [](engine_on &x) { ASSERT_EQ(kova_select(x.e, -2, -2, -2, -2), 0); },
                    {"\"selected\":{\"video\":-1,\"audio\":-1,\"sub_primary\":-1,\"sub_secondary\":-1}"}},
        status_case{"subtitles_selected", "av.mkv", [](engine_on &x) { ASSERT_EQ(kova_select(x.e, -1, -1, 2, 2), 0); },
                    {"\"selected\":{\"video\":0,\"audio\":1,\"sub_primary\":2,\"sub_secondary\":2}"}},
        // The transport of the selected stream, as the passthrough state holds it.
        status_case{"bitstream_audio", "av.mkv",
                    [](engine_on &x) {
                        // Stream 1 is the selected audio of av.mkv. The state is filled in by
                        // hand, so no bitstream output has to be running.
                        kova_pt &pt = x.e->streams[1].pt;
                        pt.mode = KOVA_PT_BITSTREAM;
                        snprintf(pt.codec, sizeof pt.codec, "eac3");
                        pt.rate = 192000;
                        pt.channels = 2;
                        // This count and the byte total below it do not fit in 32 bits, so a
                        // narrower conversion while printing would change the text.
                        pt.bursts = 5000000000LL;
                        pt.bytes = 122880000000LL;
                    },
                    {"],\"audio_out\":\"bitstream:eac3\",\"audio_transport\":{\"rate\":192000,\"channels\":2,"
                     "\"bursts\":5000000000,\"bytes\":122880000000},\"backend_abi\":"}},
        // A decided PCM stream says why; an undecided one says nothing more.
        status_case{"pcm_reason", "av.mkv",
                    [](engine_on &x) {
                        // Both fields are needed: the mode marks the stream as decided, and the
                        // reason is then shown as words, not as a number.
                        x.e->streams[1].pt.mode = KOVA_PT_PCM;
                        x.e->streams[1].pt.reason = KOVA_PT_WHY_DECLINED;
                    },
                    {"],\"audio_out\":\"pcm\",\"audio_out_reason\":\"host declined\",\"backend_abi\":"}},
        status_case{"pcm_undecided", "av.mkv", [](engine_on &) {},
                    {"],\"audio_out\":\"pcm\",\"backend_abi\":"}},
        status_case{"bitstream_stream_not_selected", "av.mkv",
                    [](engine_on &x) {
                        // The stream itself stays in bitstream mode; only its selection goes. The
                        // document must then report plain pcm without a transport object.
                        x.e->streams[1].pt.mode = KOVA_PT_BITSTREAM;
                        ASSERT_EQ(kova_select(x.e, -1, -2, -1, -1), 0);
                    },
                    {"],\"audio_out\":\"pcm\",\"backend_abi\":0,"}},
        status_case{"backend_name_escaped", "h264.mp4",
                    [](engine_on &x) {
                        // The quote and the backslash must be escaped. The byte 0xFF can never
                        // occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, which
                        // keeps the document parseable.
                        x.host.set_name("a\"b\\c\xff");
                        ASSERT_EQ(x.host.install_v1(x.e), 0);
                    },
                    {"\"backend\":\"a\\\"b\\\\c\xEF\xBF\xBD\",\"selected\"", "\"backend_abi\":1,"}},
        status_case{"backend_without_name", "h264.mp4",
                    [](engine_on &x) {
                        // A missing name reads like an empty one, so here backend_abi is what
                        // tells an installed backend from none.
                        x.host.set_name(nullptr);
                        ASSERT_EQ(x.host.install(x.e), 0);
                    },
                    {"\"backend\":\"\",\"selected\"", "\"backend_abi\":2,"}}),
    [](const testing::TestParamInfo<status_case> &p) { return std::string(p.param.name); });

// After a whole playback through the fake, the counters agree with what the
// fake saw and the end is reported.
TEST(StatusDocuments, CountersAfterAPlayback)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const bool hw : {true, false}) {
        engine_on x("h264.mp4");
        ASSERT_NE(x.e.get(), nullptr);
        // With the option the fake takes H.264 in hardware; with null it refuses, so all 150
        // pictures are decoded in software and one fallback is logged.
        ASSERT_EQ(kova_install_fake_backend(x.e, hw ? R"({"hw":"h264"})" : nullptr), 0);
        ASSERT_EQ(kt::pump_to_end(x.e).last, 2);
        std::vector<std::string> keys;
        rapidjson::Document doc;
        ASSERT_TRUE(strict_object(kova_status_json(x.e), &keys, &doc));
        EXPECT_EQ(doc["eof"].GetInt(), 1);
        EXPECT_EQ(doc["presented"].GetInt64(), kova_fake_video_frames(x.e));
        EXPECT_EQ(doc["presented"].GetInt64(), 150);
        EXPECT_EQ(doc["hw_frames"].GetInt64(), hw ? 150 : 0);
        EXPECT_EQ(doc["sw_frames"].GetInt64(), hw ? 0 : 150);
        EXPECT_EQ(doc["repeated"].GetInt64(), 0);
        // The video drives the clock: it stands at the end of the last picture.
        EXPECT_EQ(doc["clock_ticks"].GetInt64(), 60000000);
        const rapidjson::Value &dec = doc["decoders"][0];
        EXPECT_EQ(dec["software"].GetInt(), hw ? 0 : 1);
        // The host decoder is closed at the end of the stream.
        EXPECT_EQ(dec["open"].GetInt(), hw ? 0 : 1);
        // The refusal is logged once for the stream, not once per picture.
        EXPECT_EQ(doc["fallbacks"].Size(), hw ? 0u : 1u);
    }
}

// --- the buffer document ------------------------------------------------------------------

TEST(StatusBuffer, WithoutVideoTheVideoMembersAreZero)
{
    KT_REQUIRE_MEDIA("av.mkv");
    engine_on x("av.mkv");
    ASSERT_NE(x.e.get(), nullptr);
    // Deselected before the first pump, so no video packet is queued and the capacity is reported
    // as 0 as well.
    ASSERT_EQ(kova_select(x.e, -2, -1, -1, -1), 0);
    for (int i = 0; i < 5; i++) kova_pump(x.e, 0);
    const std::string doc = kova_buffer_status(x.e);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The number of audio packets is left open.
    EXPECT_EQ(doc.rfind("{\"video_packets\":0,\"video_capacity\":0,\"audio_packets\":", 0), 0u) << doc;
    EXPECT_NE(doc.find(",\"audio_capacity\":64,\"ahead_ticks\":0,"), std::string::npos) << doc;
    std::vector<std::string> keys;
    ASSERT_TRUE(strict_object(doc.c_str(), &keys));
    EXPECT_EQ(keys, kBufferKeys);
}

// With the clock standing still the video queue fills; ahead_ticks is how far
// the packet read last lies past the clock, never below 0.
TEST(StatusBuffer, AheadOfTheClock)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_on x("h264.mp4");
    ASSERT_NE(x.e.get(), nullptr);
    // The system clock is read from the hand clock, which pumping does not move. Playback
    // therefore stands still while packets are read ahead.
    ASSERT_EQ(kova_set_config(x.e, R"({"clock_system":true})"), 0);
    ASSERT_EQ(kova_play(x.e), 0);
    for (int i = 0; i < 5; i++) kova_pump(x.e, 0);
    const kova_q &q = x.e->streams[0].queue;
    ASSERT_EQ(kova_q_depth(&q), 63); // and one picture held
    const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media("h264.mp4"), 0);
    // The tail is one past the packet pushed last. Its timestamp is in the stream's time base and
    // must be converted to ticks before it is compared.
    const int64_t newest = kova_pts(x.e, x.e->streams[0].st->time_base, q.items[q.tail - 1]->pts);
    // Checked against ffprobe, so that the expected distance does not rest on the engine's own
    // conversion alone.
    ASSERT_NE(std::find(frames.begin(), frames.end(), newest), frames.end());

    struct reading {
        int64_t clock_ns_forward;
        int64_t ahead;
    };
    // The steps add up: the clock stands at 0 s, then 1 s, then 101 s. A step of 1000000000 ns
    // equals kSecond ticks, and the last one lies far past the newest packet, so the distance is
    // held at 0.
    const reading readings[] = {{0, newest}, {1000000000, newest - kSecond}, {100000000000, 0}};
    for (const reading &r : readings) {
        x.e.now_ns += r.clock_ns_forward;
        rapidjson::Document doc;
        std::vector<std::string> keys;
        ASSERT_TRUE(strict_object(kova_buffer_status(x.e), &keys, &doc));
        EXPECT_EQ(keys, kBufferKeys);
        EXPECT_EQ(doc["video_packets"].GetInt(), 63);
        EXPECT_EQ(doc["video_capacity"].GetInt(), 64);
        EXPECT_EQ(doc["ahead_ticks"].GetInt64(), std::max<int64_t>(r.ahead, 0)) << r.clock_ns_forward;
    }
    // A packet without a timestamp has no distance to the clock, and the marker value must not
    // leak into the number.
    q.items[q.tail - 1]->pts = AV_NOPTS_VALUE;
    EXPECT_NE(std::string(kova_buffer_status(x.e)).find("\"ahead_ticks\":0,"), std::string::npos);
}

TEST(StatusBuffer, HostInputEndAndEpoch)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    // Holds the bytes the engine reads through io, so it is declared before the player and
    // outlives it.
    kt::memory_io m = kt::memory_io::from_file(kt::media("h264.mp4"));
    kova_io io = m.io();
    kt::player e(kova_open_io(&io, "h264.mp4", nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kt::pump_to_end(e).last, 2);
    // Flushing raises the epoch from 0 to 1 but leaves the end of file reported, so both read 1 in
    // the expected text.
    ASSERT_EQ(kova_flush(e), 0);
    // The byte count depends on how the input was read, so it is asked from the engine; the source
    // size must equal the data held in memory.
    const std::string expected = "{\"video_packets\":0,\"video_capacity\":64,\"audio_packets\":0,\"audio_capacity\":0,"
                                 "\"ahead_ticks\":0,\"bytes_read\":" +
                                 std::to_string(kova_bytes_read(e)) + ",\"source_size\":" +
                                 std::to_string(m.data.size()) +
                                 ",\"eof\":1,\"demux_guard_tripped\":0,\"epoch\":1}";
    EXPECT_EQ(kova_buffer_status(e), expected);
    // Rules out that the two texts agree merely because both count 0 bytes.
    EXPECT_GT(kova_bytes_read(e), 0);
}

// --- where the texts live -------------------------------------------------------------------

// The buffer document shares the field buffer with the configuration
// document, the status document the document buffer with the stream and
// info documents: each overwrites the other's text, and the two buffers are
// independent. (The larger text is written first, so no buffer moves.)
TEST(StatusDocuments, TextsLiveInTheirBuffers)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_on x("h264.mp4");
    ASSERT_NE(x.e.get(), nullptr);
    // Copied into a string, because the buffer document overwrites this text in the same memory.
    const std::string config = kova_get_config(x.e);
    const std::string info = kova_info_json(x.e);

    const char *buffer = kova_buffer_status(x.e);
    const std::string buffer_text = buffer;
    const char *status = kova_status_json(x.e);
    const std::string status_text = status;
    EXPECT_EQ(buffer, x.e->field_buf.data);
    EXPECT_EQ(status, x.e->doc_buf.data);
    // Compares text, not addresses: the buffer is read again after the status call and must still
    // hold what was copied from it.
    EXPECT_EQ(buffer_text, buffer) << "the status document must not touch the buffer document";

    // Both sides are plain pointers, so this compares addresses; the text is compared on the line
    // after it.
    EXPECT_EQ(kova_get_config(x.e), buffer);
    EXPECT_EQ(std::string(buffer), config);
    EXPECT_EQ(status_text, status) << "the configuration must not touch the status document";
    // The same address again, now holding the stream document, so the pointer from the earlier
    // status call shows a different text.
    EXPECT_EQ(kova_stream_json(x.e, 0), status);
    EXPECT_NE(std::string(status), status_text);
    // Guards the premise of the pointer checks: the stream document is no longer than the info
    // document written first, so the buffer had no need to grow for it.
    EXPECT_LE(std::strlen(status), info.size());
}

} // namespace
