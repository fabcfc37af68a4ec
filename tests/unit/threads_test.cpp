// Threaded software decoding ({"sw_threads":N}): the key and its clamps, the
// decoder set-up it gives, and that any thread count leaves every result as
// it is: the pictures and their times against `ffmpeg -f framemd5` and
// ffprobe, the landings and pictures of accurate seeks and flushes, and every
// host callback (backend and I/O) on the calling thread.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/recording_host.h"
#include "tools/tools.h"

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kHalfFrame = 200000; // 25 fps

std::string threads_config(int n)
{
    return "{\"sw_threads\":" + std::to_string(n) + "}";
}

std::string config_doc(const kova_cfg &c)
{
    kova_buf b{};
    kova_cfg_json(&c, &b);
    std::string s = b.data ? b.data : "";
    kova_buf_free(&b);
    return s;
}

// --- the key --------------------------------------------------------------------------

TEST(SwThreadsConfig, DefaultIsOneAndTheDocumentReportsIt)
{
    kova_cfg c{};
    kova_cfg_defaults(&c);
    EXPECT_EQ(c.sw_threads, 1);
    const std::string d = config_doc(c);
    // The last member, after the ones every reader already knows.
    const std::string tail = ",\"sw_threads\":1}";
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
}

TEST(SwThreadsConfig, ValuesAndClamps)
{
    struct {
        const char *json;
        int32_t want;
    } cases[] = {
        {"{\"sw_threads\":4}", 4},
        {"{\"sw_threads\":0}", 0},    // one per core, resolved when a decoder opens
        {"{\"sw_threads\":16}", 16},
        {"{\"sw_threads\":17}", 16},  // the cap
        {"{\"sw_threads\":100000}", 16},
        {"{\"sw_threads\":-1}", 1},   // nonsense: the calling thread only
        {"{\"sw_threads\":-2147483648}", 1},
        {"{\"sw_threads\":true}", 1}, // numbers take booleans as 1 and 0
        {"{\"sw_threads\":false}", 0},
        {"{\"sw_threads\":2.5}", 1},  // a real number is ignored
        {"{\"sw_threads\":\"4\"}", 1},
        {"{\"sw_threads\":null}", 1},
        {"{}", 1},
    };
    for (const auto &tc : cases) {
        kova_cfg c{};
        kova_cfg_defaults(&c);
        ASSERT_EQ(kova_cfg_parse(&c, tc.json), 0) << tc.json;
        EXPECT_EQ(c.sw_threads, tc.want) << tc.json;
        EXPECT_NE(config_doc(c).find("\"sw_threads\":" + std::to_string(tc.want) + "}"), std::string::npos) << tc.json;
    }
}

TEST(SwThreadsConfig, SetLaterAppliesToDecodersOpenedLater)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_set_config(e, "{\"sw_threads\":3}"), 0);
    EXPECT_NE(std::string(kova_get_config(e)).find("\"sw_threads\":3}"), std::string::npos);
    ASSERT_EQ(kova_decoder_open(e, e.video(), 1), 0);
    EXPECT_EQ(e.video()->dec->thread_count, 3);
}

// --- the decoders ---------------------------------------------------------------------

// The thread count a video decoder gets: 1 keeps decoding on the calling
// thread; N gives N threads with frame and slice threading; 0 one per core,
// at most 16. Audio decoders always decode on the calling thread.
TEST(SwThreadsDecoder, ThreadCountOfVideoAndAudioDecoders)
{
    KT_REQUIRE_MEDIA("av.mkv");
    const int cores = std::min(av_cpu_count(), 16);
    struct {
        int setting;
        int want;
    } cases[] = {{1, 1}, {2, 2}, {4, 4}, {0, cores}};
    for (const auto &tc : cases) {
        kt::engine e("av.mkv", threads_config(tc.setting).c_str());
        ASSERT_NE(e.e, nullptr);
        ASSERT_NE(e.video(), nullptr);
        ASSERT_NE(e.audio(), nullptr);
        ASSERT_EQ(kova_decoder_open(e, e.video(), 1), 0);
        ASSERT_EQ(kova_decoder_open(e, e.audio(), 1), 0);
        const AVCodecContext *v = e.video()->dec;
        EXPECT_EQ(v->thread_count, tc.want) << tc.setting;
        if (tc.want > 1) {
            EXPECT_EQ(v->thread_type, FF_THREAD_FRAME | FF_THREAD_SLICE) << tc.setting;
        }
        EXPECT_EQ(e.audio()->dec->thread_count, 1) << tc.setting;
    }
}

// --- the pictures ---------------------------------------------------------------------

struct picture_case {
    const char *file;
    int threads;
};

std::string case_name(const char *file, int threads)
{
    std::string n = file;
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n + "_threads" + std::to_string(threads);
}

class SwThreadsPictures : public testing::TestWithParam<picture_case> {};

// Video only, every picture presented once: the bytes ffmpeg's framemd5
// hashes and the times ffprobe lists, whatever the thread count; and not one
// host callback on another thread.
TEST_P(SwThreadsPictures, SameBytesAndTimesAsFfmpegOnTheCallingThread)
{
    const picture_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media(c.file).c_str(), threads_config(c.threads).c_str()));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    host.hash_pictures();
    ASSERT_EQ(host.install(e), 0);

    const kt::pump_run run = kt::pump_to_end(e);
    ASSERT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty()) << run.messages[0];

    const std::vector<std::string> hashes = kt::ffmpeg_frame_hashes(kt::media(c.file));
    const std::vector<int64_t> times = kt::ffprobe_frame_ticks(kt::media(c.file), e->sel_video);
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    ASSERT_FALSE(hashes.empty());
    ASSERT_EQ(shown.size(), hashes.size());
    ASSERT_EQ(times.size(), hashes.size());
    for (size_t i = 0; i < shown.size(); i++) {
        ASSERT_TRUE(shown[i].has_sw) << i;
        EXPECT_EQ(shown[i].md5, hashes[i]) << "picture " << i;
        EXPECT_EQ(shown[i].pts, times[i]) << "picture " << i;
    }
    EXPECT_EQ(e->dropped, 0);
    EXPECT_EQ(host.off_thread_calls(), 0);
    ASSERT_NE(e->streams[e->sel_video].dec, nullptr);
    if (c.threads > 1) {
        EXPECT_EQ(e->streams[e->sel_video].dec->thread_count, c.threads);
    }
}

std::vector<picture_case> picture_cases()
{
    std::vector<picture_case> out;
    for (const char *file : {"h264.mp4", "hevc10.mkv", "mpeg2.mpg", "vp9.webm"})
        for (int threads : {1, 4, 0}) out.push_back({file, threads});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Threads, SwThreadsPictures, testing::ValuesIn(picture_cases()),
                         [](const testing::TestParamInfo<picture_case> &p) {
                             return case_name(p.param.file, p.param.threads);
                         });

// Audio and video with the host's clock playing in the test's time, 5 ms a
// call: the demuxer reads ahead of the clock, so the packets a threaded
// decoder holds are there in time and every picture is presented within one
// frame period of the clock, none dropped.
TEST(SwThreadsAudioVideo, EveryPictureOnTimeOnAPlayingClock)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), "{\"sw_threads\":4}"), true);
    ASSERT_NE(e.get(), nullptr);
    int64_t played = 0;
    host.audio_clock_follows_writes().audio_clock_plays(&played);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);
    const int64_t step = 5 * kSecond / 1000;
    const int64_t end = e->duration_ticks + 2 * step;
    int r = 0;
    for (int calls = 0; calls < 100000; calls++) {
        r = kova_pump(e, 0);
        ASSERT_GE(r, 0) << kova_last_error(e);
        if (r == 2 && played > end) break;
        played += step;
        e.now_ns += step * 100;
    }
    ASSERT_EQ(r, 2);
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    EXPECT_EQ(shown.size(), kt::ffprobe_frame_ticks(kt::media("av.mkv"), e->sel_video).size());
    EXPECT_EQ(e->dropped, 0);
    for (const kt::call &c : shown) EXPECT_LE(std::llabs(c.clock - c.pts), kSecond / 25) << "picture at " << c.pts;
    EXPECT_EQ(host.off_thread_calls(), 0);
}

// --- frame checksums ---------------------------------------------------------------

// The frame checksum tool decodes through the same decoders: its listing is
// the same text with any thread count, and its hashes are ffmpeg's framemd5.
TEST(SwThreadsFramemd5, SameListingWithAnyThreadCountAndFfmpegsHashes)
{
    for (const char *file : {"h264.mp4", "hevc10.mkv", "vp9.webm", "mpeg2.mkv"}) {
        KT_REQUIRE_MEDIA(file);
        std::string single;
        for (int threads : {1, 4, 0}) {
            kt::engine e(file, threads_config(threads).c_str());
            ASSERT_NE(e.e, nullptr) << file;
            ASSERT_EQ(kova_framemd5(e, e->sel_video, nullptr), 0) << file << " " << kova_last_error(e);
            const std::string listing = kova_framemd5_text(e);
            if (threads == 1) {
                single = listing;
                // The hash column, picture by picture, against ffmpeg's.
                std::vector<std::string> ours;
                size_t at = 0;
                while (at < listing.size()) {
                    size_t end = listing.find('\n', at);
                    if (end == std::string::npos) end = listing.size();
                    const std::string line = listing.substr(at, end - at);
                    if (!line.empty() && line[0] != '#') ours.push_back(line.substr(line.rfind(',') + 1));
                    at = end + 1;
                }
                std::vector<std::string> theirs = kt::ffmpeg_frame_hashes(kt::media(file));
                for (std::string &h : ours) h.erase(0, h.find_first_not_of(' '));
                EXPECT_EQ(ours, theirs) << file;
            } else {
                EXPECT_EQ(listing, single) << file << " with " << threads << " threads";
            }
        }
    }
}

// The grab's private decoder takes the same threads (its thread count is
// the configured one): the RGBA of the start, of a picture between key
// frames and of the last picture (it leaves a threaded decoder only at the
// end of input) is the same with any count.
TEST(SwThreadsGrab, SamePicturesWithAnyThreadCount)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const int64_t times[] = {0, 34 * kSecond / 10, 149 * 2 * kHalfFrame};
    std::vector<std::vector<uint8_t>> single;
    for (int threads : {1, 4, 0}) {
        kt::engine e("h264.mp4", threads_config(threads).c_str());
        ASSERT_NE(e.e, nullptr);
        const int want = threads ? threads : std::min(av_cpu_count(), 16);
        for (size_t i = 0; i < std::size(times); i++) {
            const int n = kova_grab_frame(e, times[i], 0, 0, nullptr, 0);
            ASSERT_GT(n, 0) << kova_last_error(e);
            std::vector<uint8_t> rgba(static_cast<size_t>(n));
            kova_tools_grab_threads = -1;
            ASSERT_EQ(kova_grab_frame(e, times[i], 0, 0, rgba.data(), n), n) << kova_last_error(e);
            EXPECT_EQ(kova_tools_grab_threads, want) << threads;
            if (threads == 1) {
                single.push_back(rgba);
            } else {
                EXPECT_TRUE(rgba == single[i]) << "at " << times[i] << " with " << threads << " threads";
            }
        }
    }
}

// --- seeks and flushes ----------------------------------------------------------------

// What one engine did through a run of accurate seeks, each followed by the
// next picture presented, then a flush and the rest of the file.
struct seek_record {
    std::vector<int64_t> landed;
    std::vector<int64_t> first_pts;
    std::vector<std::string> first_md5;
    std::vector<int64_t> tail_pts;
    std::vector<std::string> tail_md5;
    int off_thread = -1;
};

const int64_t kTargets[] = {5 * kSecond / 10,       1 * kSecond,  199 * kSecond / 100, 2 * kSecond,
                            2 * kSecond + kHalfFrame, 33 * kSecond / 10, 4 * kSecond, 55 * kSecond / 10,
                            1,                         59 * kSecond / 10, 3 * kSecond / 10, 0};

seek_record seek_run(int threads)
{
    seek_record rec;
    kt::recording_host host;
    // The system clock on the test's time, 40 ms a pump: playback moves on
    // by about a picture per call instead of to the end at once.
    const std::string config = "{\"clock_system\":true,\"sw_threads\":" + std::to_string(threads) + "}";
    kt::player e(kova_open_path(kt::media("h264.mp4").c_str(), config.c_str()), true);
    if (!e.get()) return rec;
    kova_select(e, -1, -2, -2, -2);
    host.hash_pictures();
    if (host.install(e) != 0) return rec;
    kova_play(e);
    auto pump = [&](int calls) {
        for (int i = 0; i < calls; i++) {
            e.now_ns += 40000000;
            kova_pump(e, 0);
        }
    };
    pump(12);
    for (int64_t t : kTargets) {
        const size_t before = host.calls(kt::slot::video_present).size();
        if (kova_seek(e, t, 0) != 0) return rec;
        rec.landed.push_back(kova_last_seek_landed_ticks(e));
        kova_pump(e, 0);
        const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
        if (shown.size() <= before) return rec;
        rec.first_pts.push_back(shown[before].pts);
        rec.first_md5.push_back(shown[before].md5);
        // A few pictures more, so that the decoder's threads are busy when
        // the next seek flushes them.
        pump(5);
    }
    kova_flush(e);
    const size_t before = host.calls(kt::slot::video_present).size();
    for (int i = 0; i < 1000 && kova_pump(e, 0) != 2; i++) e.now_ns += 40000000;
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    for (size_t i = before; i < shown.size(); i++) {
        rec.tail_pts.push_back(shown[i].pts);
        rec.tail_md5.push_back(shown[i].md5);
    }
    rec.off_thread = host.off_thread_calls();
    return rec;
}

// Accurate seeks land on the same pictures with four threads as with one,
// each the first picture of ffprobe's list no more than half a frame before
// the target, with the same bytes. A flush afterwards goes on from where the
// demuxer is, which depends on how many packets the decoder holds (more with
// more threads): what comes after it is, either way, the rest of ffmpeg's
// pictures from a key frame on, in order, up to the last one.
TEST(SwThreadsSeek, LandingsAndPicturesIdenticalWithOneAndFourThreads)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const seek_record one = seek_run(1);
    const seek_record four = seek_run(4);
    constexpr size_t n = sizeof kTargets / sizeof kTargets[0];
    ASSERT_EQ(one.landed.size(), n);
    ASSERT_EQ(one.first_pts.size(), n);
    ASSERT_EQ(four.first_pts.size(), n);

    const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media("h264.mp4"), 0);
    for (size_t i = 0; i < n; i++) {
        const auto it = std::lower_bound(frames.begin(), frames.end(), kTargets[i] - kHalfFrame);
        ASSERT_NE(it, frames.end());
        EXPECT_EQ(one.landed[i], *it) << "target " << kTargets[i];
        EXPECT_EQ(one.first_pts[i], *it) << "target " << kTargets[i];
    }
    EXPECT_EQ(four.landed, one.landed);
    EXPECT_EQ(four.first_pts, one.first_pts);
    EXPECT_EQ(four.first_md5, one.first_md5);
    const std::vector<std::string> hashes = kt::ffmpeg_frame_hashes(kt::media("h264.mp4"));
    ASSERT_EQ(hashes.size(), frames.size());
    for (const seek_record *rec : {&one, &four}) {
        ASSERT_FALSE(rec->tail_pts.empty());
        const auto at = std::find(frames.begin(), frames.end(), rec->tail_pts.front());
        ASSERT_NE(at, frames.end());
        const size_t from = static_cast<size_t>(at - frames.begin());
        ASSERT_EQ(rec->tail_pts.size(), frames.size() - from);
        for (size_t i = 0; i < rec->tail_pts.size(); i++) {
            EXPECT_EQ(rec->tail_pts[i], frames[from + i]) << i;
            EXPECT_EQ(rec->tail_md5[i], hashes[from + i]) << i;
        }
    }
    for (size_t i = 0; i < n; i++) EXPECT_EQ(one.first_md5[i], hashes[static_cast<size_t>(
                                                 std::find(frames.begin(), frames.end(), one.first_pts[i]) - frames.begin())]);
    EXPECT_EQ(one.off_thread, 0);
    EXPECT_EQ(four.off_thread, 0);
}

// --- host I/O ---------------------------------------------------------------------------

// A host-I/O source counts every callback that arrives off the thread that
// opened it.
struct watched_io {
    kt::memory_io mem;
    kova_io inner{};
    std::thread::id owner = std::this_thread::get_id();
    int calls = 0;
    int off_thread = 0;

    void note()
    {
        calls++;
        if (std::this_thread::get_id() != owner) off_thread++;
    }
    static watched_io *of(void *p) { return static_cast<watched_io *>(p); }
    static int read(void *p, uint8_t *buf, int size)
    {
        of(p)->note();
        return of(p)->inner.read(of(p)->inner.opaque, buf, size);
    }
    static int64_t seek(void *p, int64_t offset, int whence)
    {
        of(p)->note();
        return of(p)->inner.seek(of(p)->inner.opaque, offset, whence);
    }
    static int64_t size(void *p)
    {
        of(p)->note();
        return of(p)->inner.size(of(p)->inner.opaque);
    }
    static int interrupt(void *p)
    {
        of(p)->note();
        return 0;
    }
    kova_io io()
    {
        inner = mem.io();
        kova_io out{};
        out.opaque = this;
        out.read = read;
        out.seek = seek;
        out.size = size;
        out.interrupt = interrupt;
        return out;
    }
};

TEST(SwThreadsHostIo, EveryCallbackOnTheCallingThreadThroughPlayAndSeek)
{
    KT_REQUIRE_MEDIA("av.mkv");
    watched_io src;
    src.mem = kt::memory_io::from_file(kt::media("av.mkv"));
    const kova_io io = src.io();
    kt::recording_host host;
    kt::player e(kova_open_io(&io, "av.mkv", "{\"sw_threads\":4}"));
    ASSERT_NE(e.get(), nullptr);
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);
    for (int i = 0; i < 40; i++) kova_pump(e, 0);
    ASSERT_EQ(kova_seek(e, kSecond, 0), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_GT(src.calls, 0);
    EXPECT_EQ(src.off_thread, 0);
    EXPECT_GT(host.count(kt::slot::video_present), 0);
    EXPECT_EQ(host.off_thread_calls(), 0);
}

} // namespace
