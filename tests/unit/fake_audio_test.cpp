// The fake host's audio side: the simulated clock, the bitstream acceptance
// list and the IEC 61937 sync word check, through the installed table.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake.h"
#include "support/media.h"

namespace {

// Owns one engine for the length of a test: the constructor opens the sample file and the
// destructor closes it. Copying is deleted because two copies would close the same engine twice.
// The open can fail and leave e null, so check e before using the accessors.
struct engine {
    kova_engine *e;
    engine() : e(kova_open_path(kt::media("h264.mp4").c_str(), nullptr)) {}
    ~engine() { kova_close(e); }
    engine(const engine &) = delete;
    operator kova_engine *() const { return e; }
    kova_engine *operator->() const { return e; }
    // Follows e->backend, as ctx() does, so both need an open engine with its backend in place.
    // OPEN_FAKE establishes that before a test body goes on.
    const kova_backend &table() const { return *e->backend; }
    void *ctx() const { return e->backend->ctx; }
    kova_fake *fake() const { return e->fake_state; }
};

// A macro rather than a function, because a failed ASSERT returns only from the function it stands
// in, and var has to live in the test's own scope. It expands to several statements, so it can't
// be the body of an if without braces. The null check comes before the install, which needs the
// engine.
#define OPEN_FAKE(var, options)                              \
    KT_REQUIRE_MEDIA("h264.mp4");                            \
    engine var;                                              \
    ASSERT_NE(var.e, nullptr);                               \
    ASSERT_EQ(kova_install_fake_backend(var.e, options), 0)

// --- the simulated clock -----------------------------------------------------------

enum class op { write, flush, configure, configure_ex };

// One call on the table and the clock expected after it. Flush uses neither a nor b.
struct step {
    op what;
    int64_t a;      // write: frames; configure, configure_ex: rate
    int64_t b;      // write: pts
    // In units of 100 ns; -1 means there is no time to report.
    int64_t clock;  // audio_clock right after the step
};

// The steps run in order on one engine, so rate, position and bitstream state carry over from each
// step to the next.
struct clock_case {
    const char *name;
    const char *options;
    std::vector<step> steps;
};

class FakeAudioClock : public testing::TestWithParam<clock_case> {};

TEST_P(FakeAudioClock, ReportsTheEndOfWhatWasWritten)
{
    OPEN_FAKE(e, GetParam().options);
    const kova_backend &t = e.table();
    // Before the first write there is no position yet.
    EXPECT_EQ(t.audio_clock(e.ctx()), -1);
    // The expected clocks follow from the frame count, not from the size of this buffer: 44100
    // frames at 44100 Hz have to come out as a full second although only 65536 bytes are
    // announced.
    std::vector<uint8_t> buffer(1 << 16);
    const uint8_t *planes[1] = {buffer.data()};
    int32_t bytes = static_cast<int32_t>(buffer.size());
    int n = 0;
    for (const step &s : GetParam().steps) {
        switch (s.what) {
        case op::write:
            t.audio_write(e.ctx(), planes, &bytes, static_cast<int32_t>(s.a), s.b);
            break;
        case op::flush:
            t.audio_flush(e.ctx());
            break;
        case op::configure:
            t.audio_configure(e.ctx(), static_cast<int32_t>(s.a), 2, 3, "stereo");
            break;
        case op::configure_ex:
            // Asks for mode 1 with a codec name, which is the bitstream request. Whether it takes
            // effect depends on the "spdif" option of the case.
            t.audio_configure_ex(e.ctx(), static_cast<int32_t>(s.a), 2, 1, "5.1(side)", "ac3", nullptr, 0);
            break;
        }
        EXPECT_EQ(t.audio_clock(e.ctx()), s.clock) << "after step " << n;
        // Reading the clock changes nothing.
        EXPECT_EQ(t.audio_clock(e.ctx()), s.clock) << "after step " << n;
        // Steps are numbered from 0 in the failure messages.
        n++;
    }
}

// A write ends at its pts plus frames * 10000000 / rate: 480 frames at 48000 Hz add 100000. A
// negative pts continues from the previous end, so the second write reaches 200000, while 4800
// frames at pts 10000000 jump to 11000000. An accepted bitstream uses the transport rate, so 1536
// frames at 192000 Hz add 80000; after a refusal the rate stays 48000 and they add 320000. Near
// INT64_MAX the sum has to clamp, since adding 100000 to INT64_MAX - 10 would overflow.
INSTANTIATE_TEST_SUITE_P(
    Fake, FakeAudioClock,
    testing::Values(
        clock_case{"pcm", nullptr,
                   {{op::write, 480, 0, 100000},
                    {op::write, 480, -1, 200000},
                    {op::write, 4800, 10000000, 11000000},
                    {op::write, 0, -1, 11000000}}},
        clock_case{"pcm_at_the_announced_rate", nullptr,
                   {{op::configure, 44100, 0, -1}, {op::write, 44100, 0, 10000000}}},
        clock_case{"pcm_at_8000", nullptr, {{op::configure, 8000, 0, -1}, {op::write, 800, 0, 1000000}}},
        clock_case{"pcm_without_a_rate_at_48000", nullptr,
                   {{op::configure, 0, 0, -1}, {op::write, 480, 0, 100000}}},
        clock_case{"durations_truncate", nullptr, {{op::write, 1, 0, 208}, {op::write, 1, -1, 416}}},
        clock_case{"any_negative_pts_continues", nullptr,
                   {{op::write, 480, 5000000, 5100000}, {op::write, 480, -7, 5200000}}},
        clock_case{"flush_until_the_next_write", nullptr,
                   {{op::write, 480, 0, 100000},
                    {op::flush, 0, 0, -1},
                    {op::flush, 0, 0, -1},
                    {op::write, 480, 20000000, 20100000}}},
        clock_case{"bitstream_at_the_transport_rate", R"({"spdif":"ac3"})",
                   {{op::configure_ex, 192000, 0, -1}, {op::write, 1536, 0, 80000}, {op::write, 1536, -1, 160000}}},
        clock_case{"bitstream_without_rate_at_48000", R"({"spdif":"ac3"})",
                   {{op::configure_ex, 0, 0, -1}, {op::write, 1536, 0, 320000}}},
        clock_case{"back_to_pcm", R"({"spdif":"ac3"})",
                   {{op::configure_ex, 192000, 0, -1}, {op::configure, 48000, 0, -1}, {op::write, 1536, 0, 320000}}},
        clock_case{"refused_stays_pcm", R"({"spdif":"dts"})",
                   {{op::configure_ex, 192000, 0, -1}, {op::write, 1536, 0, 320000}}},
        clock_case{"saturates_at_the_end_of_time", nullptr,
                   {{op::write, 480, INT64_MAX - 10, INT64_MAX}, {op::write, 480, -1, INT64_MAX}}}),
    [](const testing::TestParamInfo<clock_case> &p) { return std::string(p.param.name); });

// --- bitstream acceptance ----------------------------------------------------------

struct accept_case {
    const char *name;
    const char *spdif;  // the "spdif" option, null for none
    const char *codec;  // null: a PCM configuration
    // Only mode 1 is accepted for a bitstream in these cases; 0 and 2 are refused even when the
    // list matches the codec.
    int32_t mode;
    int32_t result;
    // Empty when no bitstream is active, both after a refusal and after a PCM configuration.
    const char *accepted; // spdif_codec afterwards
    int32_t refused;
    // Goes up for a null codec only; a refused bitstream does not count as a PCM configuration.
    int32_t pcm_configures;
};

class FakeBitstreamAcceptance : public testing::TestWithParam<accept_case> {};

TEST_P(FakeBitstreamAcceptance, AnswersFromTheList)
{
    const accept_case &c = GetParam();
    // Builds the JSON by hand, for example {"spdif":"ac3"}. The list is pasted in unescaped, so a
    // case must not put a quote or backslash in it.
    std::string options = c.spdif ? std::string(R"({"spdif":")") + c.spdif + "\"}" : std::string();
    OPEN_FAKE(e, options.c_str());
    EXPECT_EQ(e.table().audio_configure_ex(e.ctx(), 192000, 8, c.mode, "5.1(side)", c.codec, nullptr, 0), c.result);
    const kova_fake *f = e.fake();
    EXPECT_STREQ(f->spdif_codec, c.accepted);
    // Counts the calls, whatever their answer.
    EXPECT_EQ(f->configure_ex, 1);
    EXPECT_EQ(f->refused, c.refused);
    EXPECT_EQ(f->pcm_configures, c.pcm_configures);
    // An empty accepted name starts with the terminating zero, so refused and PCM cases expect the
    // transport fields to stay 0, although 192000 and 8 were passed in.
    EXPECT_EQ(f->transport_rate, c.accepted[0] ? 192000 : 0);
    EXPECT_EQ(f->transport_channels, c.accepted[0] ? 8 : 0);
}

// Commas and blanks both separate names, and a name has to match whole and in the same case:
// "eac3" does not admit "ac3". The entry "all" admits any codec here, and the stored name keeps 15
// characters, so the 20 letters a to t end at o.
INSTANTIATE_TEST_SUITE_P(
    Fake, FakeBitstreamAcceptance,
    testing::Values(accept_case{"no_list", nullptr, "ac3", 1, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"listed", "ac3", "ac3", 1, 0, "ac3", 0, 0},
                    accept_case{"not_listed", "ac3", "dts", 1, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"second_after_comma", "ac3,dts", "dts", 1, 0, "dts", 0, 0},
                    accept_case{"second_after_blank", "ac3 truehd", "truehd", 1, 0, "truehd", 0, 0},
                    accept_case{"separators_only_around", " ,eac3, ", "eac3", 1, 0, "eac3", 0, 0},
                    accept_case{"whole_names_only", "eac3", "ac3", 1, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"case_sensitive", "AC3", "ac3", 1, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"all", "all", "truehd", 1, 0, "truehd", 0, 0},
                    accept_case{"other_mode", "ac3", "ac3", 2, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"first_match_decides", "all,ac3", "ac3", 0, KOVA_E_UNSUPPORTED, "", 1, 0},
                    accept_case{"name_cut_to_15", "all", "abcdefghijklmnopqrst", 1, 0, "abcdefghijklmno", 0, 0},
                    accept_case{"pcm_without_list", nullptr, nullptr, 1, 0, "", 0, 1},
                    accept_case{"pcm_with_list", "ac3", nullptr, 1, 0, "", 0, 1}),
    [](const testing::TestParamInfo<accept_case> &p) { return std::string(p.param.name); });

// Two calls lead back to PCM: audio_configure, and audio_configure_ex with a null codec. This
// plain TEST can share the suite name because the parameterized tests are registered under the
// "Fake/" prefix.
TEST(FakeBitstreamAcceptance, PcmConfigurationsEndTheBitstream)
{
    OPEN_FAKE(e, R"({"spdif":"ac3"})");
    const kova_backend &t = e.table();
    ASSERT_EQ(t.audio_configure_ex(e.ctx(), 48000, 2, 1, "", "ac3", nullptr, 0), 0);
    t.audio_configure(e.ctx(), 48000, 6, 3, "5.1(side)");
    EXPECT_STREQ(e.fake()->spdif_codec, "");
    // Starts the bitstream again, so that the second way back has something to end.
    ASSERT_EQ(t.audio_configure_ex(e.ctx(), 48000, 2, 1, "", "ac3", nullptr, 0), 0);
    ASSERT_EQ(t.audio_configure_ex(e.ctx(), 48000, 2, 1, "", nullptr, nullptr, 0), 0);
    EXPECT_STREQ(e.fake()->spdif_codec, "");
    // One from each way back to PCM; the two accepted bitstreams add nothing here.
    EXPECT_EQ(e.fake()->pcm_configures, 2);
    EXPECT_EQ(e.fake()->configure_ex, 3);
}

// --- bursts ------------------------------------------------------------------------

struct burst_case {
    const char *name;
    std::vector<uint8_t> bytes;
    // May be larger than bytes really is: "long_burst" announces 6144 over an 8-byte vector. The
    // check must therefore read no further than the start of the burst, or this case would run
    // past the allocation.
    int32_t count;     // the byte count handed over
    bool null_count;   // no byte count at all
    bool null_plane;
    bool null_planes;
    bool ok;
};

// The start of a burst that passes the check. The failing cases swap the bytes within its first
// two pairs or change its fourth byte.
const std::vector<uint8_t> burst_start = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x30};

class FakeBursts : public testing::TestWithParam<burst_case> {};

TEST_P(FakeBursts, CountsBurstsAndChecksTheirSyncWords)
{
    const burst_case &c = GetParam();
    OPEN_FAKE(e, R"({"spdif":"ac3"})");
    const kova_backend &t = e.table();
    // PCM writes are not bursts.
    const uint8_t *pcm[1] = {burst_start.data()};
    // The same good bytes go out as PCM first. Two writes but only one burst below show that the
    // sync check starts with the accepted bitstream.
    int32_t pcm_bytes = 8;
    t.audio_write(e.ctx(), pcm, &pcm_bytes, 2, 0);
    ASSERT_EQ(t.audio_configure_ex(e.ctx(), 48000, 2, 1, "", "ac3", nullptr, 0), 0);

    const uint8_t *planes[1] = {c.null_plane ? nullptr : c.bytes.data()};
    int32_t count = c.count;
    // The plane array, its single entry and the byte count can each be missing on their own.
    t.audio_write(e.ctx(), c.null_planes ? nullptr : planes, c.null_count ? nullptr : &count, 2, 0);
    const kova_fake *f = e.fake();
    EXPECT_EQ(f->audio_writes, 2);
    EXPECT_EQ(f->bursts, 1);
    // The announced count is added even when there is no data to look at; without a count the
    // burst adds 0 bytes.
    EXPECT_EQ(f->burst_bytes, c.null_count ? 0 : c.count);
    // The burst lands in exactly one of the two counters, and one that can't be checked counts as
    // bad.
    EXPECT_EQ(f->preamble_ok, c.ok ? 1 : 0);
    EXPECT_EQ(f->preamble_bad, c.ok ? 0 : 1);
}

// Takes the vector by value, so burst_start itself stays intact for the other cases. The index is
// not checked and must lie inside the vector.
std::vector<uint8_t> with(std::vector<uint8_t> v, size_t at, uint8_t value)
{
    v[at] = value;
    return v;
}

// Eight bytes are enough and seven are not, even with the right start.
INSTANTIATE_TEST_SUITE_P(
    Fake, FakeBursts,
    testing::Values(burst_case{"sync_words", burst_start, 8, false, false, false, true},
                    burst_case{"long_burst", burst_start, 6144, false, false, false, true},
                    burst_case{"too_short", burst_start, 7, false, false, false, false},
                    burst_case{"big_endian_words", {0xF8, 0x72, 0x4E, 0x1F, 0, 0, 0, 0}, 8, false, false, false, false},
                    burst_case{"wrong_pb", with(burst_start, 3, 0x4F), 8, false, false, false, false},
                    burst_case{"no_count", burst_start, 8, true, false, false, false},
                    burst_case{"null_plane", burst_start, 8, false, true, false, false},
                    burst_case{"null_planes", burst_start, 8, false, false, true, false}),
    [](const testing::TestParamInfo<burst_case> &p) { return std::string(p.param.name); });

// The simulated device plays no further than 50 ms past the last presented
// picture, and 5 ms further at each question for the time that finds it
// there; without pictures (or after a flush) it is the end of what was
// written.
TEST(FakeAudio, ClockKeepsPaceWithThePresentedPictures)
{
    OPEN_FAKE(e, nullptr);
    const kova_backend &t = e.table();
    std::vector<uint8_t> buffer(1 << 16);
    const uint8_t *planes[1] = {buffer.data()};
    int32_t bytes = static_cast<int32_t>(buffer.size());
    t.audio_configure(e.ctx(), 48000, 2, 3, "stereo");
    // 48000 frames at 48000 Hz from pts 0 end at 10000000, one second.
    t.audio_write(e.ctx(), planes, &bytes, 48000, 0);
    EXPECT_EQ(t.audio_clock(e.ctx()), 10000000);
    t.video_present(e.ctx(), nullptr, nullptr, 0, 400000);
    // The picture ends at 0 + 400000, and 50 ms more is 500000, which gives 900000.
    EXPECT_EQ(t.audio_clock(e.ctx()), 900000);
    // Asked again while the engine works (reads its way through audio that
    // comes before the next picture), no time has passed; after a pump pass
    // that found nothing to do the device has played 5 ms on, once.
    EXPECT_EQ(t.audio_clock(e.ctx()), 900000);
    // Stands in for a pump pass that found nothing to do. It allows a single step of 50000, so the
    // second question below gets the same 950000.
    e->idle_passes++;
    EXPECT_EQ(t.audio_clock(e.ctx()), 950000);
    EXPECT_EQ(t.audio_clock(e.ctx()), 950000);
    t.video_present(e.ctx(), nullptr, nullptr, 400000, 400000);
    // 400000 + 400000 + 500000: a new picture sets the limit afresh, and the 5 ms gained before
    // are not carried over.
    EXPECT_EQ(t.audio_clock(e.ctx()), 1300000);
    // Far enough past the audio, the pictures no longer hold it back.
    t.video_present(e.ctx(), nullptr, nullptr, 9800000, 400000);
    // The pictures would now allow 10700000, so the end of the written audio is the lower bound
    // and wins.
    EXPECT_EQ(t.audio_clock(e.ctx()), 10000000);
    t.audio_flush(e.ctx());
    // The explicit pts 0 starts the position over, so the clock ends at one second again instead
    // of two.
    t.audio_write(e.ctx(), planes, &bytes, 48000, 0);
    EXPECT_EQ(t.audio_clock(e.ctx()), 10000000);
}

TEST(FakeAudio, DiscontinuitiesAreCounted)
{
    OPEN_FAKE(e, nullptr);
    // Zero, a negative time and the largest value each count, so the counter does not depend on
    // the time passed. The braces give the list one element type, which the deduction needs.
    for (int64_t at : {int64_t{0}, int64_t{-1}, INT64_MAX}) e.table().audio_discontinuity(e.ctx(), at);
    EXPECT_EQ(e.fake()->discontinuities, 3);
}

} // namespace
