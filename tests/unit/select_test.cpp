// Stream selection: kinds, ranges, what a failed selection leaves behind,
// and what selecting does not touch.
#include <cctype>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "support/engine.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

using kt::slot;

using kt::engine;

// Four stream indices in the argument order of kova_select. As arguments, -1 leaves a slot alone
// and -2 clears it; as a result read back, -1 means that nothing is selected.
struct sel {
    int v, a, p, s;
    bool operator==(const sel &o) const { return v == o.v && a == o.a && p == o.p && s == o.s; }
};

std::ostream &operator<<(std::ostream &os, const sel &x)
{
    return os << "{" << x.v << "," << x.a << "," << x.p << "," << x.s << "}";
}

sel selection(const kova_engine *e)
{
    // Slots 0 to 3 are read in the order of the fields, so the result compares directly with an
    // expected sel.
    return {kova_selected(e, 0), kova_selected(e, 1), kova_selected(e, 2), kova_selected(e, 3)};
}

// full.mkv: 0 video, 1 and 2 audio, 3 to 5 subtitles, 6 and 7 attachments.
struct select_case {
    // Also the source of the test's name, so it must stay unique once its punctuation and spaces
    // have become underscores.
    const char *what;
    sel args;
    int result;
    const char *message; // "" for none
    sel after;
};

// full.mkv flags its subtitle stream 4 forced: it is on by default.
constexpr sel defaults{0, 1, 4, -1};

class Select : public testing::TestWithParam<select_case> {};

TEST_P(Select, Full)
{
    const select_case &c = GetParam();
    kt::recording_host host;
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    // The table relies on this count: index 8 is its first one out of range.
    ASSERT_EQ(kova_nb_streams(e), 8);
    ASSERT_EQ(host.install(e), 0);
    // Each case starts here, which is why a refused selection expects defaults again afterwards.
    ASSERT_EQ(selection(e), defaults);
    // Values a reset would not produce, so that both the clearing on success and the leaving alone
    // on failure can be seen.
    e->subs.last_cue[0] = e->subs.last_cue[1] = 4;
    e->subs.last_cue_time[0] = e->subs.last_cue_time[1] = 99;
    e->subs.overlay_visible = 1;

    // For example, {-2, 2, -1, -1} on {0, 1, 4, -1} drops the video, moves the audio to 2 and
    // keeps both subtitle slots, giving {-1, 2, 4, -1}.
    EXPECT_EQ(kova_select(e, c.args.v, c.args.a, c.args.p, c.args.s), c.result);
    EXPECT_EQ(selection(e), c.after);
    EXPECT_STREQ(kova_last_error(e), c.message);
    EXPECT_EQ(kova_last_error_code(e), c.result);
    if (c.result == 0) {
        // Whatever was on screen may belong to a stream no longer selected.
        EXPECT_EQ(host.sequence_text(), "subtitle_clear");
        EXPECT_EQ(e->subs.overlay_visible, 0);
        for (int slot_i = 0; slot_i < 2; slot_i++) {
            EXPECT_EQ(e->subs.last_cue[slot_i], -1);
            EXPECT_EQ(e->subs.last_cue_time[slot_i], 0);
        }
    } else {
        // A refused selection must not reach the host at all, or a valid subtitle would vanish
        // from the screen.
        EXPECT_TRUE(host.log().empty());
        EXPECT_EQ(e->subs.overlay_visible, 1);
        EXPECT_EQ(e->subs.last_cue[0], 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Select, Select,
    testing::Values(
        select_case{"nothing", {-1, -1, -1, -1}, 0, "", defaults},
        select_case{"deselect video, other audio", {-2, 2, -1, -1}, 0, "", {-1, 2, 4, -1}},
        select_case{"clear everything", {-2, -2, -2, -2}, 0, "", {-1, -1, -1, -1}},
        select_case{"all four", {0, 2, 3, 5}, 0, "", {0, 2, 3, 5}},
        select_case{"same subtitle twice", {-1, -1, 4, 4}, 0, "", {0, 1, 4, 4}},
        select_case{"other negatives leave", {-3, INT_MIN, 4, -1}, 0, "", {0, 1, 4, -1}},
        select_case{"audio as video", {1, -1, -1, -1}, KOVA_E_ARG, "stream 1 is not video", defaults},
        select_case{"video as audio, valid others unapplied", {0, 0, 3, -1}, KOVA_E_ARG, "stream 0 is not audio",
                    defaults},
        select_case{"audio as subtitle", {-1, -1, 1, -1}, KOVA_E_ARG, "stream 1 is not a subtitle", defaults},
        select_case{"attachment as subtitle", {-1, -1, -1, 6}, KOVA_E_ARG, "stream 6 is not a subtitle", defaults},
        select_case{"kinds checked in argument order", {1, 0, 0, 0}, KOVA_E_ARG, "stream 1 is not video", defaults},
        select_case{"index equal to the count", {-1, -1, -1, 8}, KOVA_E_RANGE, "stream index out of range", defaults},
        select_case{"range beats kind", {1, 99, -1, -1}, KOVA_E_RANGE, "stream index out of range", defaults},
        select_case{"valid others unapplied", {0, 2, 3, 8}, KOVA_E_RANGE, "stream index out of range", defaults},
        select_case{"largest index", {INT_MAX, -1, -1, -1}, KOVA_E_RANGE, "stream index out of range", defaults}),
    [](const testing::TestParamInfo<select_case> &p) {
        // GoogleTest takes only letters, digits and underscores here, so "audio as video" becomes
        // audio_as_video.
        std::string name = p.param.what;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SelectDefaults, FirstVideoAndFirstAudioInTableOrder)
{
    KT_REQUIRE_MEDIA("order_a_s_v.mkv");
    engine e("order_a_s_v.mkv");
    ASSERT_NE(e.e, nullptr);
    // The table holds audio at 0, a subtitle at 1 and video at 2. The subtitle stays off until it
    // is asked for.
    EXPECT_EQ(selection(e), (sel{2, 0, -1, -1}));
    EXPECT_EQ(kova_select(e, -2, 0, -1, -1), 0);
    EXPECT_EQ(selection(e), (sel{-1, 0, -1, -1}));
    EXPECT_EQ(kova_select(e, 0, -1, -1, -1), KOVA_E_ARG);
    EXPECT_STREQ(kova_last_error(e), "stream 0 is not video");
    // The refused call before this one left the video cleared, so 2 has to be named again, while
    // -1 keeps audio 0.
    EXPECT_EQ(kova_select(e, 2, -1, 1, -1), 0);
    EXPECT_EQ(selection(e), (sel{2, 0, 1, -1}));
}

TEST(SelectDefaults, WithoutBackendOrClearSlot)
{
    kt::recording_host host;
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    // No backend is installed yet, so the flag has to be cleared without any host call to rely on.
    e->subs.overlay_visible = 1;
    EXPECT_EQ(kova_select(e, -1, -1, 3, -1), 0);
    EXPECT_EQ(e->subs.overlay_visible, 0);
    // Taken out before install, so the backend is present but has no clear callback. Even a call
    // that changes no stream still resets the overlay flag.
    host.without(slot::subtitle_clear);
    ASSERT_EQ(host.install(e), 0);
    e->subs.overlay_visible = 1;
    EXPECT_EQ(kova_select(e, -1, -1, -1, -1), 0);
    EXPECT_EQ(e->subs.overlay_visible, 0);
    EXPECT_TRUE(host.log().empty());
}

TEST(SelectDefaults, ClosedHandleIsRefusedSilently)
{
    kt::recording_host host;
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(host.install(e), 0);
    // Set by hand instead of really closing, so that the same handle can be reopened below and
    // inspected.
    e->closed = 1;
    EXPECT_EQ(kova_select(e, -2, -2, -2, -2), KOVA_E_CLOSED);
    // The bad index would be an error on an open handle; closed comes first.
    EXPECT_EQ(kova_select(e, 99, -1, -1, -1), KOVA_E_CLOSED);
    // With the handle open again, the checks below show that neither refused call changed the
    // selection, recorded an error or reached the host.
    e->closed = 0;
    EXPECT_EQ(selection(e), defaults);
    EXPECT_EQ(kova_last_error_code(e), 0);
    EXPECT_TRUE(host.log().empty());
    EXPECT_EQ(kova_select(nullptr, -1, -1, -1, -1), KOVA_E_ARG);
}

TEST(SelectDefaults, SelectedOutsideItsDomain)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    // The answer is the same -1 that an empty slot gives, so a caller cannot tell a bad slot
    // number from no selection.
    for (int which : {-1, 4, INT_MIN, INT_MAX}) EXPECT_EQ(kova_selected(e, which), -1) << which;
    for (int which : {0, 1, 2, 3}) EXPECT_EQ(kova_selected(nullptr, which), -1) << which;
}

TEST(SelectDefaults, EmptyTableOnlyTakesNegatives)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    // What a container without streams would look like.
    int n = e->nb_streams;
    // With a count of 0 even index 0 is out of range, while negatives name no stream and still
    // work. The real count is put back before the selection is read.
    e->nb_streams = 0;
    EXPECT_EQ(kova_select(e, 0, -1, -1, -1), KOVA_E_RANGE);
    EXPECT_EQ(kova_select(e, -2, -2, -1, -1), 0);
    e->nb_streams = n;
    EXPECT_EQ(selection(e), (sel{-1, -1, 4, -1}));
}

// Selecting changes which streams are fed from now on; it does not open,
// close or flush decoders and leaves queued packets where they are.
TEST(SelectDefaults, LeavesDecodersAndQueuesAlone)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine e("full.mkv");
    ASSERT_NE(e.e, nullptr);
    kova_stream *v = &e->streams[0];
    // Opened by hand, and its pointer kept, so that a decoder closed and reopened by the selection
    // would be noticed.
    ASSERT_EQ(kova_decoder_open(e, v, 0), 0);
    AVCodecContext *dec = v->dec;
    AVPacket *pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    ASSERT_EQ(av_new_packet(pkt, 8), 0);
    ASSERT_EQ(kova_q_push(&v->queue, pkt), 0);
    av_packet_free(&pkt);

    // Deselects the stream with the open decoder and the queued packet, and selects audio 2, whose
    // decoder must stay unopened.
    EXPECT_EQ(kova_select(e, -2, 2, 3, -1), 0);
    EXPECT_EQ(v->dec, dec);
    EXPECT_EQ(v->dec_open, 1);
    EXPECT_EQ(kova_q_depth(&v->queue), 1);
    kova_stream *a2 = &e->streams[2];
    EXPECT_EQ(a2->dec_open, 0);
    EXPECT_EQ(a2->dec, nullptr);
}

} // namespace
