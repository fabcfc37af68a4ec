// A host that calls back into the handle from inside one of its callbacks:
// closing (or pumping, seeking, ...) the handle there would free or change
// it under the work that called the host. Those calls are refused with
// KOVA_E_BUSY and change nothing; the handle keeps working and closes
// normally afterwards. (Under AddressSanitizer the close inside a callback
// was a use after free.)
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/media.h"
#include "support/memory_io.h"

namespace {

constexpr const char *kBusy = ": called from inside a callback of the same handle";

// What a callback tried, with the answers it got.
struct reentry {
    kova_engine *e = nullptr;
    bool armed = false;
    std::vector<int> answers;
    std::vector<std::string> messages;
    int calls = 0;

    // Every guarded call once, then the handle's closing.
    void try_all()
    {
        if (!armed || !e) return;
        armed = false;
        std::vector<uint8_t> rgba(16 * 16 * 4);
        answers = {
            kova_pump(e, 0),
            kova_seek(e, 0, 1),
            kova_flush(e),
            kova_select(e, -1, -1, -1, -1),
            kova_grab_frame(e, 0, 16, 16, rgba.data(), static_cast<int32_t>(rgba.size())),
            kova_grab_frame_to_file(e, 0, 16, 16, "/nonexistent/never.png"),
            kova_framemd5(e, 0, nullptr),
            kova_grab_frame_at(e, 0, 16, 16, rgba.data(), static_cast<int32_t>(rgba.size()), nullptr),
            kova_grab_frame_to_file_at(e, 0, 16, 16, "/nonexistent/never.jpg", 50, nullptr),
            kova_framemd5_ex(e, 0, nullptr, KOVA_FRAMEMD5_FFMPEG_TIMES),
            kova_add_external_subtitle(e, "/nonexistent/x.srt"),
            kova_install_fake_backend(e, nullptr),
            kova_close(e),
        };
        messages.push_back(kova_last_error(e));
    }
};

struct io_host {
    kt::memory_io data;
    kova_io inner{};
    reentry r;

    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *h = static_cast<io_host *>(opaque);
        h->r.calls++;
        h->r.try_all();
        return h->inner.read(h->inner.opaque, buf, size);
    }
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *h = static_cast<io_host *>(opaque);
        h->r.try_all();
        return h->inner.seek(h->inner.opaque, offset, whence);
    }
    static int64_t size(void *opaque)
    {
        auto *h = static_cast<io_host *>(opaque);
        return h->inner.size(h->inner.opaque);
    }
};

void expect_all_refused(const reentry &r, const char *last_call)
{
    ASSERT_EQ(r.answers.size(), 13u);
    for (size_t i = 0; i < r.answers.size(); i++) EXPECT_EQ(r.answers[i], KOVA_E_BUSY) << "call " << i;
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], std::string(last_call) + kBusy);
}

// From inside the host's read and seek callbacks.
TEST(Reentry, CallsFromHostIoCallbacksAreRefused)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const bool from_seek : {false, true}) {
        SCOPED_TRACE(from_seek ? "seek" : "read");
        io_host host;
        host.data = kt::memory_io::from_file(kt::media("h264.mp4"));
        host.inner = host.data.io();
        kova_io io{};
        io.opaque = &host;
        io.read = io_host::read;
        io.seek = io_host::seek;
        io.size = io_host::size;
        kova_engine *e = kova_open_io(&io, "h264.mp4", R"({"remote":false})");
        ASSERT_NE(e, nullptr);
        host.r.e = e;
        ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
        kova_play(e);
        host.r.armed = true;
        if (from_seek) {
            // a seek far back makes the demuxer move the host's source
            EXPECT_EQ(kova_seek(e, 0, 0), 0) << kova_last_error(e);
        }
        for (int i = 0; i < 2000 && host.r.armed; i++) ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
        ASSERT_FALSE(host.r.armed) << "no callback was reached";
        expect_all_refused(host.r, "kova_close");
        // the handle still plays to its end, then closes
        int r = 0;
        for (int i = 0; i < 200000 && (r = kova_pump(e, 0)) != 2; i++) ASSERT_GE(r, 0) << kova_last_error(e);
        EXPECT_EQ(r, 2);
        EXPECT_EQ(kova_close(e), 0);
    }
}

// From inside a backend slot: video_present and audio_clock (which a
// getter, kova_clock_now, calls too).
struct slot_host {
    kova_backend table{};
    reentry r;
    bool from_clock = false;

    static int32_t present(void *ctx, const kova_hw_frame *, const kova_video_frame *, int64_t, int64_t)
    {
        static_cast<slot_host *>(ctx)->r.try_all();
        return 0;
    }
    static int64_t clock(void *ctx)
    {
        auto *h = static_cast<slot_host *>(ctx);
        if (h->from_clock) h->r.try_all();
        return -1;
    }
};

TEST(Reentry, CallsFromBackendSlotsAreRefused)
{
    KT_REQUIRE_MEDIA("av.mkv");
    for (const bool from_clock : {false, true}) {
        SCOPED_TRACE(from_clock ? "audio_clock" : "video_present");
        slot_host host;
        host.from_clock = from_clock;
        host.table.abi = 1;
        host.table.name = "reentry";
        host.table.ctx = &host;
        host.table.video_present = slot_host::present;
        host.table.audio_clock = slot_host::clock;
        kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        host.r.e = e;
        ASSERT_EQ(kova_install_backend(e, &host.table), 0);
        kova_play(e);
        host.r.armed = true;
        if (from_clock) kova_clock_now(e);
        for (int i = 0; i < 20000 && host.r.armed; i++) ASSERT_GE(kova_pump(e, 0), 0) << kova_last_error(e);
        ASSERT_FALSE(host.r.armed) << "no callback was reached";
        expect_all_refused(host.r, "kova_close");
        // outside the callbacks the same calls work again
        EXPECT_EQ(kova_seek(e, 0, 1), 0);
        EXPECT_GE(kova_pump(e, 0), 0);
        EXPECT_EQ(kova_close(e), 0);
    }
}

// A null handle closes as before.
TEST(Reentry, NullCloses)
{
    EXPECT_EQ(kova_close(nullptr), 0);
}

} // namespace
