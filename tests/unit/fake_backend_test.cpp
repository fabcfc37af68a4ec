// The fake backend's attachment to a handle, its options document, the log
// document, the overlay hash and the counters. The slots are called through
// the installed table, as the engine calls them.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "fake/fake.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

// Owns one opened handle and closes it when the test leaves its scope, also through a failed
// ASSERT. Copying is deleted because two owners would close the same handle twice. A test that
// closes by hand must set e to null afterwards, or the destructor closes the handle again.
struct engine {
    kova_engine *e;
    explicit engine(const char *file = "h264.mp4") : e(kova_open_path(kt::media(file).c_str(), nullptr)) {}
    ~engine() { kova_close(e); }
    engine(const engine &) = delete;
    operator kova_engine *() const { return e; }
    kova_engine *operator->() const { return e; }
    // Dereferences the installed table, so table() and ctx() may be called only after an
    // installation; a freshly opened handle has a null backend.
    const kova_backend &table() const { return *e->backend; }
    void *ctx() const { return e->backend->ctx; }
};

// Declares the variable in the caller's scope, so it has to stand as a statement of its own in the
// test body. The ASSERT returns from the enclosing function, which must therefore return void.
#define OPEN(var)                  \
    KT_REQUIRE_MEDIA("h264.mp4");  \
    engine var;                    \
    ASSERT_NE(var.e, nullptr)

#define OPEN_FAKE(var, options)                              \
    OPEN(var);                                               \
    ASSERT_EQ(kova_install_fake_backend(var.e, options), 0)

// Makes the state allocation fail while it lives.
struct failing_allocation {
    // The initializer runs before the constructor body, so it saves the function in use before
    // that is replaced. The pointer is global, which is why the tests keep this object in a block
    // of its own.
    void *(*saved)(size_t, size_t) = kova_fake_calloc;
    failing_allocation()
    {
        kova_fake_calloc = [](size_t, size_t) -> void * { return nullptr; };
    }
    ~failing_allocation() { kova_fake_calloc = saved; }
};

// The document of a state no slot has been called on. The tests compare it as text, so a change in
// the order or spelling of the members breaks them even if the JSON means the same.
const char *const fresh_log =
    R"({"presented":0,"audio_writes":0,"frames":[],"hw":[],"subtitles":[],"audio":{"spdif":"","transport_rate":0,)"
    R"("transport_channels":0,"configure_ex":0,"refused":0,"pcm_configures":0,"bursts":0,"burst_bytes":0,)"
    R"("preamble_ok":0,"preamble_bad":0,"discontinuities":0}})";

// --- options ---------------------------------------------------------------------

struct option_case {
    // Becomes the last part of the generated test name, so it must be unique in the suite and hold
    // only letters, digits and underscores.
    const char *name;
    std::string text;     // "<null>" for a null text
    // Just a pointer is kept, so the text must live as long as the cases do: a literal, or the
    // namespace-scope all_names.
    const char *accepted; // the probe names of probe_names that hw_probe accepts, blank separated
    int32_t fail_frame;
    // Expected to be 1 for a positive fail_frame alone: -2 is stored as given but arms nothing.
    int32_t armed;
    const char *spdif;
    // The number as read from the options, 0 if it is absent or not an integer. Which table
    // version follows from it is tested by FakeInstallAbi.
    int32_t abi;
};

// The order here fixes the order in the accepted texts. Both mpeg2video and mpeg2 are probed to
// show that an option of "mpeg2" accepts the former and not the latter, while "all" accepts even
// prores.
const char *const probe_names[] = {"h264", "hevc", "av1", "vp9", "mpeg2video", "mpeg2", "prores"};

// Turns the probe's answers into one comparable text: for the option "mpeg2, vp9" the loop meets
// vp9 first and then mpeg2video, giving "vp9 mpeg2video". No accepted name gives an empty text.
std::string accepted_names(kova_fake *f)
{
    std::string out;
    for (const char *name : probe_names) {
        kova_hw_desc desc{};
        desc.codec_name = name;
        if (fake_hw_probe(f, &desc)) out += (out.empty() ? "" : " ") + std::string(name);
    }
    return out;
}

class FakeOptions : public testing::TestWithParam<option_case> {};

TEST_P(FakeOptions, ParsedIntoTheState)
{
    const option_case &c = GetParam();
    // Opens a state without an engine, so the options parser is tested alone and no media file is
    // needed. No handle owns this state, hence the explicit free at the end.
    kova_fake *f = kova_fake_open(c.text == "<null>" ? nullptr : c.text.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(accepted_names(f), c.accepted);
    EXPECT_EQ(f->hw_fail_frame, c.fail_frame);
    EXPECT_EQ(f->fail_armed, c.armed);
    EXPECT_STREQ(f->spdif_list, c.spdif);
    EXPECT_EQ(f->abi_option, c.abi);
    kova_fake_free(f);
}

// With ",h264" behind it the list is 250 + 5 = 255 characters long, the longest that is kept
// whole.
const std::string x250(250, 'x');
// One character more makes 256. The cut after 255 leaves "h26" as the last name, which matches no
// codec.
const std::string x251(251, 'x');
const std::string all_names = "h264 hevc av1 vp9 mpeg2video mpeg2 prores";

// Some results are easy to misread. 4294967299 is 2^32 + 3, and its low 32 bits give frame 3. A
// number beyond 64 bits is ignored as a frame, yet the "abi" after it is still read. Blanks before
// a name are skipped, but one behind it belongs to the name, so "h264 ,hevc" accepts hevc alone.
INSTANTIATE_TEST_SUITE_P(
    Fake, FakeOptions,
    testing::Values(
        // Unreadable texts leave every default.
        option_case{"null", "<null>", "", 0, 0, "", 0},
        option_case{"empty", "", "", 0, 0, "", 0},
        option_case{"not_json", "hw=h264", "", 0, 0, "", 0},
        option_case{"array", R"(["h264"])", "", 0, 0, "", 0},
        option_case{"string", R"("h264")", "", 0, 0, "", 0},
        option_case{"trailing_comma", R"({"hw":"h264",})", "", 0, 0, "", 0},
        option_case{"trailing_text", R"({"hw":"h264"} x)", "", 0, 0, "", 0},
        option_case{"comment", "{\"hw\":\"h264\" /* c */}", "", 0, 0, "", 0},
        option_case{"bom", "\xEF\xBB\xBF{\"hw\":\"h264\"}", "", 0, 0, "", 0},
        // A multi-byte sequence cut short by the end of the text.
        option_case{"cut_utf8_at_end", "{\"hw\":\"h264\xe1", "", 0, 0, "", 0},
        option_case{"invalid_utf8", "{\"hw\":\"h264\",\"spdif\":\"\xC3\"}", "", 0, 0, "", 0},
        // "hw"
        option_case{"hw_one", R"({"hw":"h264"})", "h264", 0, 0, "", 0},
        option_case{"hw_mpeg2_alias_and_blank", R"({"hw":"mpeg2, vp9"})", "vp9 mpeg2video", 0, 0, "", 0},
        option_case{"hw_trailing_blank_matches_nothing", R"({"hw":"h264 ,hevc"})", "hevc", 0, 0, "", 0},
        option_case{"hw_empty_tokens", R"({"hw":"  av1,,hevc,"})", "hevc av1", 0, 0, "", 0},
        option_case{"hw_case_sensitive", R"({"hw":"H264,Hevc"})", "", 0, 0, "", 0},
        option_case{"hw_all", R"({"hw":"all"})", all_names.c_str(), 0, 0, "", 0},
        option_case{"hw_all_among_others", R"({"hw":"vp9,all"})", all_names.c_str(), 0, 0, "", 0},
        option_case{"hw_wrong_type", R"({"hw":["h264"]})", "", 0, 0, "", 0},
        option_case{"hw_first_member_wins", R"({"hw":"h264","hw":"hevc"})", "h264", 0, 0, "", 0},
        option_case{"hw_255_characters_kept", "{\"hw\":\"" + x250 + ",h264\"}", "h264", 0, 0, "", 0},
        option_case{"hw_cut_after_255", "{\"hw\":\"" + x251 + ",h264\"}", "", 0, 0, "", 0},
        option_case{"hw_unknown_members_ignored", R"({"other":1,"hw":"vp9"})", "vp9", 0, 0, "", 0},
        // "hw_fail_frame"
        option_case{"fail_3", R"({"hw_fail_frame":3})", "", 3, 1, "", 0},
        option_case{"fail_0", R"({"hw_fail_frame":0})", "", 0, 0, "", 0},
        option_case{"fail_negative", R"({"hw_fail_frame":-2})", "", -2, 0, "", 0},
        option_case{"fail_real", R"({"hw_fail_frame":3.0})", "", 0, 0, "", 0},
        option_case{"fail_text", R"({"hw_fail_frame":"3"})", "", 0, 0, "", 0},
        option_case{"fail_bool", R"({"hw_fail_frame":true})", "", 0, 0, "", 0},
        option_case{"fail_low_32_bits", R"({"hw_fail_frame":4294967299})", "", 3, 1, "", 0},
        option_case{"fail_beyond_64_bits", R"({"hw_fail_frame":99999999999999999999,"abi":1})", "", 0, 0, "",
                    1},
        // "spdif", "abi"
        option_case{"spdif", R"({"spdif":"ac3, dts"})", "", 0, 0, "ac3, dts", 0},
        option_case{"spdif_cut_to_63", "{\"spdif\":\"" + std::string(70, 'a') + "\"}", "", 0, 0,
                    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
        option_case{"spdif_wrong_type", R"({"spdif":true})", "", 0, 0, "", 0},
        option_case{"abi_1", R"({"abi":1})", "", 0, 0, "", 1},
        option_case{"abi_text", R"({"abi":"1"})", "", 0, 0, "", 0},
        option_case{"everything", R"({"hw":"hevc","hw_fail_frame":7,"spdif":"all","abi":2})", "hevc", 7, 1, "all",
                    2}),
    [](const testing::TestParamInfo<option_case> &p) { return std::string(p.param.name); });

TEST(FakeOptionsProbe, DescriptorWithoutNameIsRefused)
{
    // With "all" every name is accepted, so the two refusals below can come only from the missing
    // descriptor or the missing name.
    kova_fake *f = kova_fake_open(R"({"hw":"all"})");
    ASSERT_NE(f, nullptr);
    kova_hw_desc desc{};
    EXPECT_EQ(fake_hw_probe(f, nullptr), 0);
    EXPECT_EQ(fake_hw_probe(f, &desc), 0);
    // The probe-only descriptor of kova_codec_supported carries just a name.
    desc.codec_name = "prores";
    EXPECT_EQ(fake_hw_probe(f, &desc), 1);
    kova_fake_free(f);
}

// --- installing --------------------------------------------------------------------

TEST(FakeInstall, InstallsTheHandlesOwnCopyOfTheTable)
{
    OPEN_FAKE(e, nullptr);
    ASSERT_NE(e->fake_state, nullptr);
    // Compares addresses: the engine must use the copy inside its own handle and not g_fake,
    // because ctx differs from handle to handle.
    EXPECT_EQ(e->backend, &e->fake_table);
    EXPECT_EQ(e->fake_table.ctx, e->fake_state);
    EXPECT_STREQ(kova_backend_name(e), "fake");
    const kova_backend &t = e->fake_table;
    EXPECT_EQ(t.abi, 2);
    EXPECT_EQ(t.name, g_fake.name);
// Compares one slot of the copy with the template and names it on failure. Two null slots would
// also compare equal, so some slots of g_fake are checked directly further down.
#define KT_SAME_SLOT(s) EXPECT_EQ(t.s, g_fake.s) << #s
    KT_SAME_SLOT(hw_probe);
    KT_SAME_SLOT(hw_open);
    KT_SAME_SLOT(hw_submit);
    KT_SAME_SLOT(hw_receive);
    KT_SAME_SLOT(hw_flush);
    KT_SAME_SLOT(hw_close);
    KT_SAME_SLOT(hw_frame_free);
    KT_SAME_SLOT(video_present);
    KT_SAME_SLOT(video_set_hdr);
    KT_SAME_SLOT(audio_configure);
    KT_SAME_SLOT(audio_write);
    KT_SAME_SLOT(audio_clock);
    KT_SAME_SLOT(audio_flush);
    KT_SAME_SLOT(subtitle_overlay);
    KT_SAME_SLOT(subtitle_clear);
    KT_SAME_SLOT(audio_configure_ex);
    KT_SAME_SLOT(audio_discontinuity);
#undef KT_SAME_SLOT
    EXPECT_EQ(g_fake.hw_probe, &fake_hw_probe);
    EXPECT_EQ(g_fake.audio_discontinuity, &fake_audio_discontinuity);
    // The shared template carries no state; ctx is set only in the copy that belongs to a handle.
    EXPECT_EQ(g_fake.ctx, nullptr);
    EXPECT_EQ(g_fake.abi, 2);
    EXPECT_NE(g_fake.audio_configure_ex, nullptr);
    EXPECT_NE(g_fake.audio_discontinuity, nullptr);
    for (auto slot : g_fake.reserved_a) EXPECT_EQ(slot, nullptr);
    for (auto slot : g_fake.reserved_b) EXPECT_EQ(slot, nullptr);

    // Handles share nothing.
    engine other;
    ASSERT_NE(other.e, nullptr);
    ASSERT_EQ(kova_install_fake_backend(other, nullptr), 0);
    EXPECT_NE(other->fake_state, e->fake_state);
    // A present without any picture still counts. Called with the second handle's ctx, it must
    // raise that handle's count and leave the first at 0.
    other.table().video_present(other.ctx(), nullptr, nullptr, 0, 0);
    EXPECT_EQ(kova_fake_video_frames(other), 1);
    EXPECT_EQ(kova_fake_video_frames(e), 0);
}

struct abi_case {
    const char *options;
    int32_t abi;
};

class FakeInstallAbi : public testing::TestWithParam<abi_case> {};

// Only the value 1 gives a version 1 table; 0, 3, a text and the real 1.0 all end at version 2.
// 4294967297 is 2^32 + 1, so its low 32 bits make it 1 as well.
TEST_P(FakeInstallAbi, OnlyOneMakesAVersionOneTable)
{
    OPEN_FAKE(e, GetParam().options);
    EXPECT_EQ(e.table().abi, GetParam().abi);
    // A version 1 table has null in the two slots checked here, so whoever calls them must look at
    // abi or at the pointer first.
    if (GetParam().abi == 1) {
        EXPECT_EQ(e.table().audio_configure_ex, nullptr);
        EXPECT_EQ(e.table().audio_discontinuity, nullptr);
    } else {
        EXPECT_EQ(e.table().audio_configure_ex, g_fake.audio_configure_ex);
        EXPECT_EQ(e.table().audio_discontinuity, g_fake.audio_discontinuity);
    }
    EXPECT_EQ(e.table().subtitle_clear, g_fake.subtitle_clear);
    // The version is lowered in the handle's copy. Had g_fake been changed, later installations on
    // other handles would lose the two slots too.
    EXPECT_EQ(g_fake.abi, 2);
}

INSTANTIATE_TEST_SUITE_P(Fake, FakeInstallAbi,
                         testing::Values(abi_case{R"({"abi":1})", 1}, abi_case{R"({"abi":4294967297})", 1},
                                         abi_case{R"({"abi":2})", 2}, abi_case{R"({"abi":0})", 2},
                                         abi_case{R"({"abi":3})", 2}, abi_case{R"({"abi":"1"})", 2},
                                         abi_case{R"({"abi":1.0})", 2}));

TEST(FakeInstall, NullEngineAndMissingStateHaveFixedAnswers)
{
    OPEN(e);
    EXPECT_EQ(kova_install_fake_backend(nullptr, nullptr), KOVA_E_ARG);
    // Runs the same checks for no handle and for an open handle without a fake; both must give the
    // same answers.
    for (kova_engine *handle : {static_cast<kova_engine *>(nullptr), e.e}) {
        // Distinct starting values show that a refused call leaves each output as it was, rather
        // than clearing it or mixing them up.
        int32_t v[5] = {11, 12, 13, 14, 15};
        uint32_t hash = 16;
        EXPECT_STREQ(kova_fake_log_json(handle), "{}");
        EXPECT_EQ(kova_fake_last_overlay(handle, &v[0], &v[1], &v[2], &v[3], &hash), KOVA_E_UNAVAILABLE);
        EXPECT_EQ(kova_fake_video_frames(handle), 0);
        EXPECT_EQ(kova_fake_counters(handle, &v[0], &v[1], &v[2], &v[3]), KOVA_E_UNAVAILABLE);
        EXPECT_EQ(v[0], 11);
        EXPECT_EQ(v[1], 12);
        EXPECT_EQ(v[2], 13);
        EXPECT_EQ(v[3], 14);
        EXPECT_EQ(hash, 16u);
    }
    // The refused queries above must not leave an error on the handle.
    EXPECT_EQ(kova_last_error_code(e), 0);
}

TEST(FakeInstall, ReinstallingStartsAFreshState)
{
    OPEN_FAKE(e, R"({"spdif":"ac3"})");
    e.table().video_present(e.ctx(), nullptr, nullptr, 0, 0);
    // Accepted because the first options list ac3. The same call at the end of the test is
    // refused, since the new options have no "spdif".
    ASSERT_EQ(e.table().audio_configure_ex(e.ctx(), 48000, 2, 1, "", "ac3", nullptr, 0), 0);
    ASSERT_EQ(kova_fake_video_frames(e), 1);

    ASSERT_EQ(kova_install_fake_backend(e, R"({"hw":"h264"})"), 0);
    EXPECT_EQ(kova_fake_video_frames(e), 0);
    // Has to come before the refused audio_configure_ex below, which the log would count.
    EXPECT_STREQ(kova_fake_log_json(e), fresh_log);
    EXPECT_EQ(e->fake_table.ctx, e->fake_state);
    kova_hw_desc desc{};
    desc.codec_name = "h264";
    EXPECT_EQ(e.table().hw_probe(e.ctx(), &desc), 1);
    // The old acceptance list went with the old state.
    EXPECT_EQ(e.table().audio_configure_ex(e.ctx(), 48000, 2, 1, "", "ac3", nullptr, 0), KOVA_E_UNSUPPORTED);
}

TEST(FakeInstall, AnotherTableLeavesTheFakeReadable)
{
    // Declared before the handle, so the table it provides is destroyed after the handle, even if
    // an ASSERT ends the test early.
    kt::recording_host host;
    OPEN_FAKE(e, nullptr);
    e.table().video_present(e.ctx(), nullptr, nullptr, 1234, 0);
    ASSERT_EQ(host.install(e), 0);
    // The handle's backend now points to the recording table, but fake_state stays attached, and
    // the query functions read it from there.
    EXPECT_STREQ(kova_backend_name(e), "recording");
    EXPECT_EQ(kova_fake_video_frames(e), 1);
    EXPECT_NE(std::string(kova_fake_log_json(e)).find("\"frames\":[1234]"), std::string::npos);
    kova_close(e.e);
    e.e = nullptr;
}

TEST(FakeInstall, FailedAllocationKeepsWhatWasInstalled)
{
    OPEN(e);
    {
        // Lives only to the end of this block, so the installation after it can allocate again.
        failing_allocation fail;
        EXPECT_EQ(kova_install_fake_backend(e, nullptr), KOVA_E_NOMEM);
    }
    EXPECT_EQ(e->fake_state, nullptr);
    EXPECT_EQ(e->backend, nullptr);
    EXPECT_STREQ(kova_fake_log_json(e), "{}");

    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);
    // Remembered to show that a failed reinstallation neither replaces nor detaches the state: the
    // new one must be obtained before the old one is given up.
    kova_fake *attached = e->fake_state;
    e.table().video_present(e.ctx(), nullptr, nullptr, 0, 0);
    {
        failing_allocation fail;
        EXPECT_EQ(kova_install_fake_backend(e, R"({"hw":"all"})"), KOVA_E_NOMEM);
    }
    // The table in use still reaches a live state (the sanitizer build would
    // stop on a released one).
    EXPECT_EQ(e->fake_state, attached);
    EXPECT_EQ(e->backend, &e->fake_table);
    EXPECT_EQ(e->fake_table.ctx, attached);
    e.table().video_present(e.ctx(), nullptr, nullptr, 0, 0);
    // One picture came before the failure and one after it, both counted by the same state.
    EXPECT_EQ(kova_fake_video_frames(e), 2);

    kt::recording_host host;
    ASSERT_EQ(host.install(e), 0);
    {
        failing_allocation fail;
        EXPECT_EQ(kova_install_fake_backend(e, nullptr), KOVA_E_NOMEM);
    }
    // With a foreign table in use, a failed installation must not switch back to the fake's table
    // either.
    EXPECT_EQ(e->backend, host.table());
    EXPECT_EQ(kova_fake_video_frames(e), 2);
    // The host is declared after the handle here and would be destroyed first, so the handle is
    // closed while its table still exists. The null then keeps the destructor from closing it
    // again.
    kova_close(e.e);
    e.e = nullptr;
}

TEST(FakeInstall, ClosedFlagIsNotConsulted)
{
    OPEN(e);
    e->closed = 1;
    EXPECT_EQ(kova_install_fake_backend(e, nullptr), 0);
    // Put back before the destructor hands the handle to kova_close.
    e->closed = 0;
    EXPECT_STREQ(kova_backend_name(e), "fake");
}

// --- log document ------------------------------------------------------------------

TEST(FakeLog, FreshState)
{
    OPEN_FAKE(e, nullptr);
    EXPECT_STREQ(kova_fake_log_json(e), fresh_log);
    // Asking again writes the same text into the same buffer.
    const char *first = kova_fake_log_json(e);
    // EXPECT_EQ on two char pointers compares addresses, which is what shows that the buffer is
    // the same. A caller who needs an earlier text after another call must copy it.
    EXPECT_EQ(kova_fake_log_json(e), first);
    EXPECT_STREQ(first, fresh_log);
}

// Calls the slots in a fixed order and then compares the whole document. video_set_hdr and
// subtitle_clear are called too, although no member of the log mentions them.
TEST(FakeLog, RecordsWhatTheSlotsWereGiven)
{
    OPEN_FAKE(e, R"({"spdif":"dts ac3"})");
    const kova_backend &t = e.table();
    void *c = e.ctx();
    kova_hw_frame hw{};
    kova_video_frame sw{};
    // The "hw" list gets 1 for a host picture and 0 for a software one, in step with "frames":
    // host, software, host gives 1,0,1. The negative time of the third call is logged unchanged.
    t.video_present(c, &hw, nullptr, 0, 400000);
    t.video_present(c, nullptr, &sw, 400000, 400000);
    t.video_present(c, &hw, nullptr, -400000, 0);
    const uint8_t px[8] = {0};
    t.subtitle_overlay(c, px, 2, 1, 8, 10, 20, 10000000, 15000000);
    // A null bitmap is logged like any other overlay, with its size and its time of -5.
    t.subtitle_overlay(c, nullptr, 1, 1, 4, 0, 0, -5, 0);
    t.video_set_hdr(c, nullptr);
    t.subtitle_clear(c);
    t.audio_configure(c, 44100, 2, 3, "stereo");
    const uint8_t pcm[16] = {0};
    const uint8_t *planes[1] = {pcm};
    int32_t bytes = 16;
    // Written while plain PCM is configured, so it adds to audio_writes but not to the bursts.
    t.audio_write(c, planes, &bytes, 2, 0);
    // From here on writes count as bursts: one of 8 bytes and one of 16 give burst_bytes 24. The
    // first has the expected preamble, the second is all zeros and counts as preamble_bad.
    ASSERT_EQ(t.audio_configure_ex(c, 192000, 8, 1, "5.1(side)", "ac3", nullptr, 0), 0);
    const uint8_t burst[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x30};
    const uint8_t *burst_planes[1] = {burst};
    int32_t burst_bytes = 8;
    t.audio_write(c, burst_planes, &burst_bytes, 2, 0);
    t.audio_write(c, planes, &bytes, 4, -1);
    // The options list only dts and ac3. The refusal raises configure_ex to 2 and refused to 1,
    // but the log keeps ac3, 192000 and 8 from the accepted call.
    EXPECT_EQ(t.audio_configure_ex(c, 48000, 2, 1, "", "eac3", nullptr, 0), KOVA_E_UNSUPPORTED);
    t.audio_flush(c);
    t.audio_discontinuity(c, 5);
    t.audio_discontinuity(c, 6);

    EXPECT_STREQ(kova_fake_log_json(e),
                 R"({"presented":3,"audio_writes":3,"frames":[0,400000,-400000],"hw":[1,0,1],)"
                 R"("subtitles":[{"pts":10000000,"w":2,"h":1},{"pts":-5,"w":1,"h":1}],)"
                 R"("audio":{"spdif":"ac3","transport_rate":192000,"transport_channels":8,"configure_ex":2,)"
                 R"("refused":1,"pcm_configures":1,"bursts":2,"burst_bytes":24,"preamble_ok":1,"preamble_bad":1,)"
                 R"("discontinuities":2}})");

    // Starting at -1 shows that the zeros for dropped and repeated were really written.
    int32_t calls = -1, dropped = -1, repeated = -1, overlays = -1;
    EXPECT_EQ(kova_fake_counters(e, &calls, &dropped, &repeated, &overlays), 0);
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(overlays, 2);
    EXPECT_EQ(kova_fake_counters(e, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kova_fake_video_frames(e), 3);
}

TEST(FakeLog, LogsGrowPastTheirFirstCapacity)
{
    OPEN_FAKE(e, nullptr);
    const kova_backend &t = e.table();
    // Each time differs, so the check below finds entries lost, repeated or moved when a log
    // grows.
    for (int i = 0; i < 1000; i++) t.video_present(e.ctx(), nullptr, nullptr, i * 10, 0);
    for (int i = 0; i < 300; i++) t.subtitle_overlay(e.ctx(), nullptr, i, 1, 0, 0, 0, i, 0);
    rapidjson::Document doc;
    doc.Parse(kova_fake_log_json(e));
    ASSERT_FALSE(doc.HasParseError());
    const rapidjson::Value &frames = doc["frames"];
    // An ASSERT, because the loop below relies on the size.
    ASSERT_EQ(frames.Size(), 1000u);
    for (rapidjson::SizeType i = 0; i < frames.Size(); i++) ASSERT_EQ(frames[i].GetInt64(), static_cast<int64_t>(i) * 10);
    const rapidjson::Value &subs = doc["subtitles"];
    ASSERT_EQ(subs.Size(), 300u);
    for (rapidjson::SizeType i = 0; i < subs.Size(); i++) {
        ASSERT_EQ(subs[i]["pts"].GetInt64(), static_cast<int64_t>(i));
        ASSERT_EQ(subs[i]["w"].GetInt(), static_cast<int>(i));
    }
    EXPECT_EQ(kova_fake_video_frames(e), 1000);
}

// The name holds a quote, a backslash and a line feed, each of which would break the document if
// copied in unescaped. Parsing it back must return exactly the same name.
TEST(FakeLog, StaysJsonWhateverCodecNameWasAccepted)
{
    OPEN_FAKE(e, R"({"spdif":"all"})");
    ASSERT_EQ(e.table().audio_configure_ex(e.ctx(), 48000, 2, 1, "", "a\"b\\c\n", nullptr, 0), 0);
    rapidjson::Document doc;
    doc.Parse(kova_fake_log_json(e));
    ASSERT_FALSE(doc.HasParseError()) << kova_fake_log_json(e);
    EXPECT_STREQ(doc["audio"]["spdif"].GetString(), "a\"b\\c\n");
}

// --- overlays ----------------------------------------------------------------------

struct overlay_case {
    const char *name;
    std::vector<uint8_t> bytes; // empty: a null bitmap
    int32_t width, height, stride;
    uint32_t hash;
};

class FakeOverlay : public testing::TestWithParam<overlay_case> {};

TEST_P(FakeOverlay, HashesTheVisibleBytesOfEveryRow)
{
    OPEN_FAKE(e, nullptr);
    const overlay_case &c = GetParam();
    // data() of an empty vector need not be null, so the null bitmap is passed explicitly.
    const uint8_t *rgba = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(e.table().subtitle_overlay(e.ctx(), rgba, c.width, c.height, c.stride, 660, 900, 0, 0), 0);
    int32_t w = 0, h = 0, x = 0, y = 0;
    uint32_t hash = 0;
    ASSERT_EQ(kova_fake_last_overlay(e, &w, &h, &x, &y, &hash), 0);
    EXPECT_EQ(hash, c.hash);
    // The size is reported as given even where nothing can be hashed, so -1 comes back as -1.
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(x, 660);
    EXPECT_EQ(y, 900);
}

// Both ends are included: sequence(1, 8) gives eight bytes.
std::vector<uint8_t> sequence(int from, int to)
{
    std::vector<uint8_t> v;
    for (int i = from; i <= to; i++) v.push_back(static_cast<uint8_t>(i));
    return v;
}

// The pixels of the plain 2x2 case with four filler bytes behind each row, hence a stride of 12
// for 2 * 4 = 8 visible bytes. Hashing any filler would give a result other than that of the
// unpadded bitmap.
std::vector<uint8_t> padded_2x2()
{
    std::vector<uint8_t> v = sequence(1, 8);
    v.insert(v.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    std::vector<uint8_t> row2 = sequence(9, 16);
    v.insert(v.end(), row2.begin(), row2.end());
    v.insert(v.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    return v;
}

// Reference values: 32-bit FNV-1a of the bytes listed.
INSTANTIATE_TEST_SUITE_P(
    Fake, FakeOverlay,
    testing::Values(overlay_case{"one_zero_pixel", {0, 0, 0, 0}, 1, 1, 4, 1268118805u},
                    overlay_case{"one_red_pixel", {255, 0, 0, 255}, 1, 1, 4, 3331205267u},
                    overlay_case{"two_by_two", sequence(1, 16), 2, 2, 8, 2928574773u},
                    overlay_case{"row_padding_ignored", padded_2x2(), 2, 2, 12, 2928574773u},
                    overlay_case{"one_row_of_two", sequence(1, 16), 2, 1, 8, 671377293u},
                    overlay_case{"null_bitmap", {}, 1, 1, 4, 2166136261u},
                    overlay_case{"zero_width", {1, 2, 3, 4}, 0, 1, 4, 2166136261u},
                    overlay_case{"zero_height", {1, 2, 3, 4}, 1, 0, 4, 2166136261u},
                    overlay_case{"negative_size", {1, 2, 3, 4}, -1, -1, 4, 2166136261u}),
    [](const testing::TestParamInfo<overlay_case> &p) { return std::string(p.param.name); });

// Before any overlay the hash is 0, whereas an overlay without visible bytes gives 2166136261, the
// FNV-1a starting value. The two cases can thus be told apart.
TEST(FakeOverlay, AllZeroBeforeTheFirstOverlay)
{
    OPEN_FAKE(e, nullptr);
    // The sevens must be overwritten: an attached state answers with zeros, unlike a missing one,
    // which leaves the outputs alone.
    int32_t v[4] = {7, 7, 7, 7};
    uint32_t hash = 7;
    ASSERT_EQ(kova_fake_last_overlay(e, &v[0], &v[1], &v[2], &v[3], &hash), 0);
    EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(kova_fake_last_overlay(e, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

} // namespace
