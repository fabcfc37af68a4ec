// Limits against hostile media: no decoder the engine opens may make a
// picture larger than "max_pixels", and no packet queue holds more than
// "queue_bytes" beside its packet count. Each check runs a limit below the
// fixture's size against the defaults, which let the same file through.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "kova.h"
#include "support/media.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// 320 x 240 is 76,800 pixels: 50,000 is below, the default far above.
constexpr const char *kSmall = R"({"max_pixels":50000})";

TEST(DecoderLimits, MaxPixelsReachesPlaybackGrabAndChecksums)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const char *config : {static_cast<const char *>(nullptr), kSmall}) {
        SCOPED_TRACE(config ? config : "defaults");
        const bool limited = config != nullptr;
        kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), config);
        ASSERT_NE(e, nullptr) << kova_last_open_error();
        EXPECT_TRUE(has(kova_get_config(e), limited ? "\"max_pixels\":50000" : "\"max_pixels\":67108864"));

        // playback's software decoder
        ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
        kova_play(e);
        for (int i = 0; i < 100000 && kova_pump(e, 0) != 2; i++) {
        }
        const std::string status = kova_status_json(e);
        EXPECT_EQ(has(status, "\"presented\":0,"), limited) << status;

        // the grab's decoder
        std::vector<uint8_t> rgba(320 * 240 * 4);
        const int grabbed = kova_grab_frame(e, 0, 0, 0, rgba.data(), static_cast<int32_t>(rgba.size()));
        if (limited) EXPECT_LT(grabbed, 0);
        else EXPECT_EQ(grabbed, static_cast<int>(rgba.size()));

        // the checksums' decoder: no picture listed
        const int listed = kova_framemd5(e, kova_selected(e, 0), nullptr);
        if (limited) EXPECT_NE(listed, 0);
        else EXPECT_EQ(listed, 0) << kova_last_error(e);
        kova_close(e);
    }
}

// The probe's decoders: the HDR metadata that only the first decoded
// picture carries is not read when that picture is over the limit.
TEST(DecoderLimits, MaxPixelsReachesTheProbe)
{
    KT_REQUIRE_MEDIA("hevc_pq_sei.mkv");
    for (const char *config : {static_cast<const char *>(nullptr), kSmall}) {
        SCOPED_TRACE(config ? config : "defaults");
        kova_engine *e = kova_open_path(kt::media("hevc_pq_sei.mkv").c_str(), config);
        ASSERT_NE(e, nullptr);
        const std::string stream = kova_stream_json(e, kova_selected(e, 0));
        EXPECT_EQ(has(stream, "\"mastering\""), config == nullptr) << stream;
        kova_close(e);
    }
}

// With the clock standing still a playing engine reads ahead until its
// video queue is full: by count with the default budget, by bytes with a
// small one, and never past the budget.
TEST(QueueLimits, TheByteBudgetStopsReadingAhead)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const char *config : {R"({"clock_system":true})", R"({"clock_system":true,"queue_bytes":65536})"}) {
        SCOPED_TRACE(config);
        const bool small = has(config, "queue_bytes");
        kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), config);
        ASSERT_NE(e, nullptr);
        e->clock_ns = [](void *) -> int64_t { return 1000; };
        ASSERT_EQ(kova_play(e), 0);
        for (int i = 0; i < 200; i++) kova_pump(e, 0);
        const kova_q &q = e->streams[0].queue;
        if (small) {
            EXPECT_EQ(q.byte_limit, 65536);
            EXPECT_LE(q.bytes, 65536);
            EXPECT_LT(kova_q_depth(&q), 63);
            EXPECT_GT(q.bytes, 65536 / 2) << "the budget, not something else, stopped the reading";
        } else {
            EXPECT_EQ(q.byte_limit, 64 << 20);
            EXPECT_EQ(kova_q_depth(&q), 63); // and one picture held
            EXPECT_GT(q.bytes, 65536) << "the queue would pass the small budget";
        }
        kova_close(e);
    }
}

} // namespace
