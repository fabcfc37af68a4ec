// Seeks measured against FFmpeg's own view of the media: where accurate and
// fast seeks land compared with the picture list of `ffprobe -show_frames`,
// what is presented after them, the back-off of a demuxer that lands late,
// host decoding across seeks, and the landing's limits. Every case runs with
// the recording host and with the built-in fake backend.
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "fake/fake.h"
#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/stepping_clock.h"
#include "support/recording_host.h"
#include "support/seek_watch.h"

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kHalfFrame = 200000; // 25 fps

enum class host_kind { recording, fake };

const char *name_of(host_kind k)
{
    return k == host_kind::recording ? "recording" : "fake";
}

void PrintTo(host_kind k, std::ostream *os)
{
    *os << name_of(k);
}

// One engine with one of the two hosts. The recording host is declared first:
// it must outlive the engine that keeps pointers to its table.
struct rig {
    kt::recording_host host;
    kt::player e;
    host_kind kind;

    rig(host_kind k, kova_engine *engine) : e(engine, true), kind(k) {}

    // hw: the host decodes H.264 (the recording host with FFmpeg's decoder).
    int install(bool hw)
    {
        if (kind == host_kind::recording) {
            if (hw) host.accept("h264").decode_with(kt::decode_mode::ffmpeg);
            return host.install(e);
        }
        return kova_install_fake_backend(e, hw ? R"({"hw":"h264"})" : nullptr);
    }

    struct shown {
        std::vector<int64_t> pts;
        std::vector<int> hw;
    };

    shown presented() const
    {
        shown s;
        if (kind == host_kind::recording) {
            for (const kt::call &c : host.calls(kt::slot::video_present)) {
                s.pts.push_back(c.pts);
                s.hw.push_back(c.has_hw ? 1 : 0);
            }
            return s;
        }
        rapidjson::Document doc;
        doc.Parse(kova_fake_log_json(e));
        if (doc.HasParseError() || !doc.IsObject()) return s;
        for (const auto &v : doc["frames"].GetArray()) s.pts.push_back(v.GetInt64());
        for (const auto &v : doc["hw"].GetArray()) s.hw.push_back(v.GetInt());
        return s;
    }

    // What was presented from the index-th presentation on.
    shown presented_from(size_t index) const
    {
        shown s = presented();
        const size_t n = std::min(index, s.pts.size());
        s.pts.erase(s.pts.begin(), s.pts.begin() + static_cast<long>(n));
        s.hw.erase(s.hw.begin(), s.hw.begin() + static_cast<long>(std::min(index, s.hw.size())));
        return s;
    }
};

const std::vector<int64_t> &h264_frames()
{
    static const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media("h264.mp4"), 0);
    return frames;
}

const std::vector<int64_t> &h264_keys()
{
    static const std::vector<int64_t> keys = kt::ffprobe_key_frame_ticks(kt::media("h264.mp4"), 0);
    return keys;
}

// Where host-decoded playback resumes after a seek to t (no landing): at the
// key frame the demuxer went to, less the pictures more than drop_ms
// (120 ms) behind t, which are dropped as late.
int64_t host_resume(int64_t t)
{
    const std::vector<int64_t> &keys = h264_keys();
    const auto after = std::upper_bound(keys.begin(), keys.end(), t);
    const int64_t key = after == keys.begin() ? 0 : *(after - 1);
    return std::max<int64_t>(key, t - 1200000);
}

// The pictures from the one at `from` to the end.
std::vector<int64_t> suffix(const std::vector<int64_t> &frames, int64_t from)
{
    return std::vector<int64_t>(std::lower_bound(frames.begin(), frames.end(), from), frames.end());
}

// Plays a little before the seek, so that queues, decoder and a held picture
// have something in them to throw away.
void preroll(kova_engine *e, int calls = 12)
{
    for (int i = 0; i < calls; i++) kova_pump(e, 0);
}

// --- accurate seeks -------------------------------------------------------------------

struct accurate_case {
    const char *name;
    int64_t target;
};

void PrintTo(const accurate_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekAccurate : public testing::TestWithParam<std::tuple<host_kind, accurate_case>> {};

// Lands on the first picture no more than half a frame period before the
// target, in ffprobe's list; that picture is presented next and playback
// goes on with every later picture of the list.
TEST_P(SeekAccurate, LandsOnTheFirstPictureOfTheWindowAndPlaysOnFromIt)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const auto [kind, c] = GetParam();
    rig r(kind, kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    const std::vector<int64_t> &frames = h264_frames();
    ASSERT_EQ(frames.size(), 150u);

    const auto it = std::lower_bound(frames.begin(), frames.end(), c.target - kHalfFrame);
    ASSERT_NE(it, frames.end());
    const int64_t expected = *it;

    preroll(r.e);
    const size_t before = r.presented().pts.size();
    ASSERT_GT(before, 0u);
    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), expected);

    ASSERT_EQ(kova_pump(r.e, 0), 0);
    const rig::shown first = r.presented_from(before);
    ASSERT_FALSE(first.pts.empty());
    EXPECT_EQ(first.pts.front(), expected);

    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(r.presented_from(before).pts, suffix(frames, expected));
    EXPECT_EQ(kova_eof(r.e), 1);
}

// Key frames at 0, 2 and 4 s; 25 fps, so the window reaches 20 ms either side.
INSTANTIATE_TEST_SUITE_P(
    Seek, SeekAccurate,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(accurate_case{"start", 0}, accurate_case{"one_tick", 1},
                                     accurate_case{"between_pictures", 5 * kSecond / 10},
                                     accurate_case{"on_a_picture", 1 * kSecond},
                                     accurate_case{"just_before_a_key", 199 * kSecond / 100},
                                     accurate_case{"half_a_frame_before_a_key", 2 * kSecond - kHalfFrame},
                                     accurate_case{"half_a_frame_before_the_second_key", 4 * kSecond - kHalfFrame},
                                     accurate_case{"on_a_key", 2 * kSecond},
                                     accurate_case{"half_a_frame_after_a_key", 2 * kSecond + kHalfFrame},
                                     accurate_case{"one_tick_more", 2 * kSecond + kHalfFrame + 1},
                                     accurate_case{"mid_group", 33 * kSecond / 10},
                                     accurate_case{"second_key", 4 * kSecond},
                                     accurate_case{"last_group", 55 * kSecond / 10},
                                     accurate_case{"near_the_end", 59 * kSecond / 10},
                                     accurate_case{"last_picture", 595 * kSecond / 100},
                                     accurate_case{"on_the_last_picture", 149 * 2 * kHalfFrame})),
    [](const testing::TestParamInfo<SeekAccurate::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// --- fast seeks -----------------------------------------------------------------------

class SeekFast : public testing::TestWithParam<std::tuple<host_kind, accurate_case>> {};

TEST_P(SeekFast, LandsOnTheKeyFrameAtOrBeforeTheTarget)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const auto [kind, c] = GetParam();
    rig r(kind, kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    const std::vector<int64_t> &keys = h264_keys();
    ASSERT_EQ(keys, (std::vector<int64_t>{0, 2 * kSecond, 4 * kSecond}));
    const auto after = std::upper_bound(keys.begin(), keys.end(), c.target);
    ASSERT_NE(after, keys.begin());
    const int64_t expected = *(after - 1);

    preroll(r.e);
    const size_t before = r.presented().pts.size();
    ASSERT_EQ(kova_seek(r.e, c.target, 1), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), expected);
    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(r.presented_from(before).pts, suffix(h264_frames(), expected));
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekFast,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(accurate_case{"start", 0}, accurate_case{"first_group", 15 * kSecond / 10},
                                     accurate_case{"just_before_a_key", 199 * kSecond / 100},
                                     accurate_case{"half_a_frame_before_a_key", 2 * kSecond - kHalfFrame},
                                     accurate_case{"half_a_frame_before_the_second_key", 4 * kSecond - kHalfFrame},
                                     accurate_case{"on_a_key", 2 * kSecond},
                                     accurate_case{"just_after_a_key", 2 * kSecond + 1},
                                     accurate_case{"last_group", 55 * kSecond / 10})),
    [](const testing::TestParamInfo<SeekFast::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });


// --- media made for the run ------------------------------------------------------------

// Made once per run in a scratch directory: h264.mp4 played twice into
// MPEG-TS (12 s, key frames every 2 s, start time 1.48 s), and a file whose
// only key frame is at 0, with 3000 small audio packets a second beside its
// 25 pictures.
struct made_media {
    kt::temp_dir dir;
    std::string ts;
    int64_t ts_last_key_pos = -1; // byte position of the TS key packet at 10 s
    std::string sparse;
};

const made_media &made()
{
    static made_media m;
    static bool done = false;
    if (done) return m;
    done = true;
    if (m.dir.path().empty() || !kt::have_media("h264.mp4")) return m;
    const std::string ts = m.dir.file("twice.ts");
    if (kt::run_command("ffmpeg -v error -nostdin -y -stream_loop 1 -i " + kt::shell_quote(kt::media("h264.mp4")) +
                        " -c copy -f mpegts " + kt::shell_quote(ts) + " 2>&1")
            .status == 0) {
        const kt::command_result keys = kt::run_command(
            "ffprobe -v error -select_streams 0 -show_entries packet=pos,flags -of compact=p=0 " + kt::shell_quote(ts));
        std::istringstream in(keys.out);
        std::string line;
        while (std::getline(in, line))
            if (line.find("flags=K") != std::string::npos && line.rfind("pos=", 0) == 0)
                m.ts_last_key_pos = std::stoll(line.substr(4));
        if (m.ts_last_key_pos > 0) m.ts = ts;
    }
    const std::string sparse = m.dir.file("sparse.mkv");
    if (kt::run_command("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                        "anullsrc=r=48000:cl=mono:n=16 -t 10 -c:v libx264 -preset ultrafast -x264-params "
                        "keyint=1000:min-keyint=1000:scenecut=0 -bf 0 -c:a pcm_s16le -f matroska " +
                        kt::shell_quote(sparse) + " 2>&1")
            .status == 0)
        m.sparse = sparse;
    return m;
}

#define REQUIRE_MADE(member)                                                      \
    do {                                                                          \
        if (made().member.empty()) KT_SKIP_OR_FAIL("could not make " #member); \
    } while (0)

constexpr int64_t kTsStartUs = 1480000;

// --- back-off -------------------------------------------------------------------------

struct backoff_case {
    const char *name;
    int64_t target;
    std::vector<int64_t> repositions; // relative ticks, in order
};

void PrintTo(const backoff_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekBackoff : public testing::TestWithParam<std::tuple<host_kind, backoff_case>> {};

// A host whose seek callback never goes back before the key frame at 10 s:
// every reposition lands after the target however early it asks, so the
// seek, which first asks for the window's upper edge (half a picture after
// the target), starts one key-frame interval earlier (2 s, as the playback
// before it read them), then two, four and eight, and then takes the first
// picture of or after the window. Once a
// reposition went to the start (a rewind to the smallest time, shown as -1
// below), nothing earlier exists and the seek stops asking.
TEST_P(SeekBackoff, ADemuxerThatLandsLateIsAskedEarlierFourTimes)
{
    REQUIRE_MADE(ts);
    const auto [kind, c] = GetParam();
    kt::memory_io m = kt::memory_io::from_file(made().ts);
    kova_io io = m.io();
    rig r(kind, kova_open_io(&io, "twice.ts", nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    preroll(r.e);
    const size_t before = r.presented().pts.size();

    m.seek_floor = made().ts_last_key_pos;
    kt::seek_watch watch;
    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    std::vector<int64_t> expected;
    for (int64_t t : c.repositions) expected.push_back(t < 0 ? INT64_MIN + 1 : t / 10 + kTsStartUs);
    EXPECT_EQ(watch.file_timestamps(), expected);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), 10 * kSecond);

    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(r.presented_from(before).pts, suffix(kt::ffprobe_frame_ticks(made().ts, 0), 10 * kSecond));
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekBackoff,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(backoff_case{"nine_seconds",
                                                  9 * kSecond,
                                                  {9 * kSecond + kHalfFrame, 7 * kSecond, 5 * kSecond, 1 * kSecond, -1}},
                                     backoff_case{"three_seconds", 3 * kSecond, {3 * kSecond + kHalfFrame, kSecond, -1}})),
    [](const testing::TestParamInfo<SeekBackoff::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// A fast seek takes the first picture decoded: no back-off.
TEST(SeekBackoff, AFastSeekTakesTheLatePictureAsItIs)
{
    REQUIRE_MADE(ts);
    kt::memory_io m = kt::memory_io::from_file(made().ts);
    kova_io io = m.io();
    rig r(host_kind::recording, kova_open_io(&io, "twice.ts", nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    preroll(r.e);
    m.seek_floor = made().ts_last_key_pos;
    kt::seek_watch watch;
    ASSERT_EQ(kova_seek(r.e, 3 * kSecond, 1), 0);
    EXPECT_EQ(watch.file_timestamps(), std::vector<int64_t>{3 * kSecond / 10 + kTsStartUs});
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), 10 * kSecond);
}

class SeekTransportStream : public testing::TestWithParam<std::tuple<host_kind, accurate_case, bool>> {};

// FFmpeg's MPEG-TS seek lands on the packet before the target, which is
// rarely a key frame: the first picture decoded is the next key frame, after
// the window, and the back-off finds the target from an earlier position:
// one key-frame interval before the target when the playback has read two
// key frames in a row (2 s here), else 1 s; twice as far each further time.
TEST_P(SeekTransportStream, BacksOffUntilTheWindowIsReachedAndLandsAsFfprobeSays)
{
    REQUIRE_MADE(ts);
    const auto [kind, c, played] = GetParam();
    kt::memory_io m = kt::memory_io::from_file(made().ts);
    kova_io io = m.io();
    rig r(kind, kova_open_io(&io, "twice.ts", nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(made().ts, 0);
    ASSERT_EQ(frames.size(), 300u);
    const int64_t expected = *std::lower_bound(frames.begin(), frames.end(), c.target - kHalfFrame);
    if (played) preroll(r.e);
    const size_t before = r.presented().pts.size();

    kt::seek_watch watch;
    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), expected);
    const std::vector<int64_t> asked = watch.file_timestamps();
    ASSERT_GE(asked.size(), 2u) << "the first reposition was expected to land after the window";
    // The window's upper edge first.
    const int64_t step = played ? 2 * kSecond : kSecond;
    const int64_t offsets[] = {-kHalfFrame, step, 2 * step, 4 * step, 8 * step};
    ASSERT_LE(asked.size(), 5u);
    for (size_t i = 0; i < asked.size(); i++)
        EXPECT_EQ(asked[i], std::max<int64_t>(c.target - offsets[i], 0) / 10 + kTsStartUs) << "reposition " << i;

    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(r.presented_from(before).pts, suffix(frames, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekTransportStream,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(accurate_case{"three_seconds", 3 * kSecond},
                                     accurate_case{"between_keys", 55 * kSecond / 10},
                                     accurate_case{"past_a_key", 73 * kSecond / 10},
                                     accurate_case{"nine_seconds", 9 * kSecond}),
                     testing::Bool()),
    [](const testing::TestParamInfo<SeekTransportStream::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name +
               (std::get<2>(p.param) ? "_played" : "_unplayed");
    });

// Accurate seeks on files from the generator, against ffprobe's picture
// list: near the start of an MPEG-TS whose first key frame is decoded before
// the start time (a timestamp seek to the start lands on the key frame after
// it, so the start is reached by a rewind to the smallest time), half a picture
// before key frames (the first picture after the demuxer's seek sits at the
// window's upper edge and an earlier one lies inside the window), and the
// last picture of a file (it comes out of the decoder only at the end of
// input). The landing is presented first, then every later picture.
struct file_seek_case {
    const char *name;
    const char *file;
    int64_t target;
};

void PrintTo(const file_seek_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekFiles : public testing::TestWithParam<std::tuple<host_kind, file_seek_case>> {};

TEST_P(SeekFiles, LandOnFfprobesFirstPictureOfTheWindow)
{
    const auto [kind, c] = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    rig r(kind, kova_open_path(kt::media(c.file).c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    ASSERT_EQ(kova_select(r.e, -1, -2, -2, -2), 0); // the pictures drive the clock
    const int v = r.e->sel_video;
    ASSERT_GE(v, 0);
    const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media(c.file), v);
    ASSERT_FALSE(frames.empty());
    const int64_t half = kova_frame_period(&r.e->streams[v]) / 2;
    const auto it = std::lower_bound(frames.begin(), frames.end(), c.target - half);
    ASSERT_NE(it, frames.end());
    const int64_t expected = *it;

    preroll(r.e);
    const size_t before = r.presented().pts.size();
    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), expected);
    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(r.presented_from(before).pts, suffix(frames, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekFiles,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(file_seek_case{"ts_start", "dvbsub.ts", 0},
                                     file_seek_case{"ts_first_group", "dvbsub.ts", 3 * kSecond / 10},
                                     file_seek_case{"ts_end_of_first_group", "dvbsub.ts", 19 * kSecond / 10},
                                     file_seek_case{"ts_half_before_key", "dvbsub.ts", 2 * kSecond - kHalfFrame},
                                     file_seek_case{"ts_half_before_second_key", "dvbsub.ts", 4 * kSecond - kHalfFrame},
                                     file_seek_case{"ts_audio_first_start", "bframes.ts", 0},
                                     file_seek_case{"ts_audio_first_group", "bframes.ts", 3 * kSecond / 10},
                                     file_seek_case{"ts_audio_first_half_before_key", "bframes.ts",
                                                    105 * kSecond / 100 - kHalfFrame},
                                     file_seek_case{"mkv_half_before_key", "av.mkv", 2 * kSecond - kHalfFrame},
                                     file_seek_case{"mkv_half_before_second_key", "av.mkv", 4 * kSecond - kHalfFrame},
                                     file_seek_case{"mkv_last_picture", "av.mkv", 149 * 2 * kHalfFrame},
                                     file_seek_case{"ts_last_picture", "dvbsub.ts", 149 * 2 * kHalfFrame})),
    [](const testing::TestParamInfo<SeekFiles::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// Audio played alone and sought back to the start begins again with the
// audio it began with after the open: also on an MPEG-TS whose audio starts
// before its video, where a timestamp seek (which goes by the video) lands
// past the first 0.4 s of audio.
TEST(SeekAudioAlone, ToTheStartPlaysFromTheFirstAudioFrame)
{
    for (const char *file : {"late_video.ts", "bframes.ts", "av.mkv"}) {
        SCOPED_TRACE(file);
        KT_REQUIRE_MEDIA(file);
        const std::string path = kt::media(file);
        rig r(host_kind::recording, kova_open_path(path.c_str(), nullptr));
        ASSERT_NE(r.e.get(), nullptr);
        ASSERT_EQ(r.install(false), 0);
        ASSERT_EQ(kova_select(r.e, -2, -1, -2, -2), 0);
        preroll(r.e);
        const std::vector<kt::call> opened = r.host.calls(kt::slot::audio_write);
        ASSERT_FALSE(opened.empty());
        r.host.clear_log();
        ASSERT_EQ(kova_seek(r.e, 0, 0), 0) << kova_last_error(r.e);
        kt::pump_to_end(r.e);
        const std::vector<kt::call> written = r.host.calls(kt::slot::audio_write);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.front().pts, opened.front().pts);
        EXPECT_EQ(written.front().frames, opened.front().frames);
    }
}

// --- host decoding ----------------------------------------------------------------------

class SeekHostDecoding : public testing::TestWithParam<std::tuple<host_kind, accurate_case>> {};

// The seek reports the clamped target, and playback goes on on the host
// from the first picture of the landing window: what the host decodes from
// the key frame before it is released unseen.
TEST_P(SeekHostDecoding, LandsOnTheTargetAndPlaysOnOnTheHost)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const auto [kind, c] = GetParam();
    rig r(kind, kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(true), 0);
    preroll(r.e);
    const size_t before = r.presented().pts.size();
    ASSERT_GT(before, 0u);

    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    const int64_t t = std::clamp<int64_t>(c.target, 0, kova_duration_ticks(r.e));
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), t);

    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    const rig::shown after = r.presented_from(before);
    EXPECT_EQ(after.pts, suffix(h264_frames(), t - kHalfFrame));
    EXPECT_EQ(after.hw, std::vector<int>(after.pts.size(), 1));
    EXPECT_EQ(r.e->fallback_count, 0);
    if (kind == host_kind::recording) {
        EXPECT_TRUE(r.host.balanced());
    }
}

// The same on files with audio and on an MPEG-TS, whose seek lands on the
// key frame after the target: the first picture and the first audio after
// the seek are at the landing, as in software.
struct host_landing_case {
    const char *name;
    const char *file;
    int64_t target;
};

TEST(SeekHostLanding, FirstPictureAndFirstAudioAreAtTheLanding)
{
    const host_landing_case cases[] = {
        {"mkv", "av.mkv", 33 * kSecond / 10},
        {"mkv_on_a_key", "av.mkv", 4 * kSecond},
        {"ts", "bframes.ts", 25 * kSecond / 10},
        {"ts_video_only", "dvbsub.ts", 3 * kSecond},
    };
    for (const host_landing_case &c : cases) {
        SCOPED_TRACE(c.name);
        KT_REQUIRE_MEDIA(c.file);
        kt::recording_host host;
        host.accept("h264").decode_with(kt::decode_mode::ffmpeg).audio_clock_follows_writes();
        kt::player e(kova_open_path(kt::media(c.file).c_str(), nullptr), true);
        ASSERT_NE(e.get(), nullptr);
        ASSERT_EQ(host.install(e), 0);
        const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(kt::media(c.file), e->sel_video);
        const int64_t expected = *std::lower_bound(frames.begin(), frames.end(), c.target - kHalfFrame);
        preroll(e);
        host.clear_log();
        ASSERT_EQ(kova_seek(e, c.target, 0), 0);
        EXPECT_EQ(kova_last_seek_landed_ticks(e), c.target);
        for (int i = 0; i < 200; i++) ASSERT_GE(kova_pump(e, 0), 0);
        const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().pts, expected);
        EXPECT_TRUE(shown.front().has_hw);
        const std::vector<kt::call> writes = host.calls(kt::slot::audio_write);
        if (e->sel_audio >= 0) {
            ASSERT_FALSE(writes.empty());
            const int rate = e->streams[e->sel_audio].st->codecpar->sample_rate;
            EXPECT_LE(writes.front().pts, c.target);
            EXPECT_GT(writes.front().pts + static_cast<int64_t>(writes.front().frames) * kSecond / rate, c.target);
        }
        e.close();
        EXPECT_TRUE(host.balanced());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekHostDecoding,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(accurate_case{"start", 0}, accurate_case{"negative", -5 * kSecond},
                                     accurate_case{"mid_group", 33 * kSecond / 10},
                                     accurate_case{"on_a_key", 4 * kSecond},
                                     accurate_case{"last_group", 55 * kSecond / 10})),
    [](const testing::TestParamInfo<SeekHostDecoding::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

class SeekHostAfterTheEnd : public testing::TestWithParam<host_kind> {};

// The host decoder is closed at the end of the stream; a seek opens a new
// one and the stream plays again on the host.
TEST_P(SeekHostAfterTheEnd, ASeekReopensTheHostDecoder)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    rig r(GetParam(), kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(true), 0);
    ASSERT_EQ(kt::pump_to_end(r.e).last, 2);
    const size_t before = r.presented().pts.size();
    ASSERT_EQ(before, 150u);

    ASSERT_EQ(kova_seek(r.e, 2 * kSecond, 0), 0);
    EXPECT_EQ(kova_eof(r.e), 0);
    ASSERT_EQ(kt::pump_to_end(r.e).last, 2);
    const rig::shown after = r.presented_from(before);
    EXPECT_EQ(after.pts, suffix(h264_frames(), host_resume(2 * kSecond)));
    EXPECT_EQ(after.hw, std::vector<int>(after.pts.size(), 1));
    EXPECT_EQ(r.e->fallback_count, 0);
    if (GetParam() == host_kind::recording) {
        EXPECT_EQ(r.host.decoders_opened(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekHostAfterTheEnd, testing::Values(host_kind::recording, host_kind::fake),
                         [](const testing::TestParamInfo<host_kind> &p) { return std::string(name_of(p.param)); });

// Every host picture is freed exactly once across seeks and flushes, also the
// one held when they come, and every decoder is closed once.
TEST(SeekHostDecoding, PicturesAndDecodersBalanceAcrossSeeksAndFlushes)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    host.accept("h264").decode_with(kt::decode_mode::ffmpeg);
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), nullptr), true);
    ASSERT_NE(e.get(), nullptr);
    ASSERT_GE(e->sel_audio, 0);
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);

    // The system clock does not move, so pictures wait, held, for their time.
    struct step {
        const char *what;
        int64_t target;
    };
    const step steps[] = {{"seek", 3 * kSecond}, {"flush", 0}, {"seek", 1 * kSecond / 2}, {"flush", 0},
                          {"seek", 5 * kSecond}, {"seek", 0}};
    int held_when_reset = 0;
    for (const step &s : steps) {
        for (int i = 0; i < 20; i++) kova_pump(e, 0);
        held_when_reset += e->streams[e->sel_video].hw_frame_held;
        if (s.what[0] == 's') {
            ASSERT_EQ(kova_seek(e, s.target, 0), 0);
        } else {
            ASSERT_EQ(kova_flush(e), 0);
        }
        EXPECT_EQ(host.pictures_outstanding(), 0) << s.what;
        EXPECT_EQ(e->streams[e->sel_video].hw_frame_held, 0) << s.what;
    }
    EXPECT_GT(held_when_reset, 0);
    // Then the clock jumps an hour ahead: every picture is late and the rest
    // plays out at once. (The real monotonic clock would do that only on a
    // machine up for longer than the hand clock's start.)
    e.now_ns += 3600LL * 1000000000;
    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(e->fallback_count, 0);
    EXPECT_GT(host.pictures_delivered(), 0);
    e.close();
    EXPECT_TRUE(host.balanced());
    EXPECT_EQ(host.pictures_freed(), host.pictures_delivered());
}

// --- the landing's limits -----------------------------------------------------------------

using kt::stepping_clock;

struct limit_case {
    const char *name;
    int64_t step_ns;
    int64_t landed; // for a seek to 3.3 s
};

void PrintTo(const limit_case &c, std::ostream *os)
{
    *os << c.name;
}

class SeekLandingTime : public testing::TestWithParam<std::tuple<host_kind, limit_case>> {};

// The landing decodes from the key frame at 2 s, about 90 steps. Its limit is
// work: on a machine where each step takes 100 ms (9 s in all) it still
// lands; only past the clock's far outer guard of 60 s does it give up,
// landing on the target itself.
TEST_P(SeekLandingTime, IsBoundedByWorkWithTheClockAsAFarGuard)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const auto [kind, c] = GetParam();
    rig r(kind, kova_open_path(kt::media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    stepping_clock clock;
    clock.step_ns = c.step_ns;
    r.e->clock_ns = stepping_clock::read;
    r.e->clock_ns_opaque = &clock;
    ASSERT_EQ(kova_seek(r.e, 33 * kSecond / 10, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), c.landed);
    EXPECT_EQ(r.e->clock_base_ticks, c.landed);
    EXPECT_EQ(r.e->clock_base_ns, clock.now);
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekLandingTime,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(limit_case{"standing_still", 0, 328 * kSecond / 100},
                                     limit_case{"ten_ms_a_reading", 10000000, 328 * kSecond / 100},
                                     limit_case{"hundred_ms_a_reading", 100000000, 328 * kSecond / 100},
                                     limit_case{"ten_seconds_a_reading", 10000000000, 33 * kSecond / 10})),
    [](const testing::TestParamInfo<SeekLandingTime::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

class SeekLandingSteps : public testing::TestWithParam<std::tuple<host_kind, accurate_case>> {};

// One key frame at 0 and 3000 audio packets a second, each read by the
// landing one step: a target 4 s in needs about 12,000 steps and is
// reached, one 8 s in would need 24,000 and is given up at 20,000.
TEST_P(SeekLandingSteps, GivesUpAfterTwentyThousandSteps)
{
    REQUIRE_MADE(sparse);
    const auto [kind, c] = GetParam();
    rig r(kind, kova_open_path(made().sparse.c_str(), nullptr));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(kova_select(r.e, -1, -2, -2, -2), 0);
    ASSERT_EQ(r.install(false), 0);
    ASSERT_EQ(kova_seek(r.e, c.target, 0), 0);
    const int64_t on_grid = c.target / 400000 * 400000;
    const bool reachable = c.target < 6 * kSecond;
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), reachable ? on_grid : c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Seek, SeekLandingSteps,
    testing::Combine(testing::Values(host_kind::recording, host_kind::fake),
                     testing::Values(accurate_case{"four_seconds", 401 * kSecond / 100},
                                     accurate_case{"eight_seconds", 801 * kSecond / 100})),
    [](const testing::TestParamInfo<SeekLandingSteps::ParamType> &p) {
        return std::string(name_of(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// --- host-I/O read limit ------------------------------------------------------------------

class SeekAfterAPause : public testing::TestWithParam<host_kind> {};

// The host paused longer than the read time limit before seeking: the
// seek's reads get a fresh limit, so it lands as it would have at once.
TEST_P(SeekAfterAPause, LandsEvenWhenThePumpsLastReadLimitHasPassed)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::memory_io m = kt::memory_io::from_file(kt::media("h264.mp4"));
    kova_io io = m.io();
    rig r(GetParam(), kova_open_io(&io, "h264.mp4", R"({"read_timeout_ms":20})"));
    ASSERT_NE(r.e.get(), nullptr);
    ASSERT_EQ(r.install(false), 0);
    preroll(r.e);
    const size_t before = r.presented().pts.size();
    usleep(40000);

    ASSERT_EQ(kova_seek(r.e, 33 * kSecond / 10, 0), 0);
    EXPECT_EQ(kova_last_seek_landed_ticks(r.e), 328 * kSecond / 100);
    const kt::pump_run run = kt::pump_to_end(r.e);
    EXPECT_EQ(run.last, 2);
    EXPECT_EQ(r.e->guard_tripped, 0);
    EXPECT_EQ(r.presented_from(before).pts, suffix(h264_frames(), 328 * kSecond / 100));
}

INSTANTIATE_TEST_SUITE_P(Seek, SeekAfterAPause, testing::Values(host_kind::recording, host_kind::fake),
                         [](const testing::TestParamInfo<host_kind> &p) { return std::string(name_of(p.param)); });

} // namespace
