// Corrupt media: generated files with ranges overwritten by seeded random
// bytes, zeroed, or cut off, each taken through everything a host does with
// a file: open, every document, every cue query, play to the end with the
// fake backend (the first subtitle stream selected), seek and play on, grab,
// framemd5, combine with a sound partner, close; and damaged subtitle files
// added as external subtitles. In every
// case nothing crashes (the sanitizer build runs this table too), nothing
// hangs (every loop here is bounded and must end by the source's end), nothing
// leaks, and each case gives the result written in its row. Inputs that
// fuzzing found land here with theirs.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/media.h"
#include "support/recording_host.h"

namespace {

enum class damage {
    overwrite, // len bytes from at_permille of the size on: seeded random bytes
    zero,      // len bytes from at_permille on: zeros
    truncate,  // everything from at_permille on is cut off
    stripes,   // every 997th byte from at_permille on inverted, len bytes far
};

// What a case gives. Tools results are reduced to their sign: > 0 (or 0 for
// framemd5 and combine) is a success, the negative code a failure.
enum class tool { ok = 0, none = 2, fails = -1, skipped = 9 };

struct corrupt_case {
    const char *name;
    const char *file;
    damage how;
    int at_permille;
    int len;
    uint32_t seed;
    // Documented result.
    bool opens;
    bool pictures; // at least one picture presented while playing to the end
    tool grab;     // kova_grab_frame at a third of the duration
    tool md5;      // kova_framemd5 of the selected video stream
    tool combine;  // this file's video (or audio, when it has no video) with a sound partner
};

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> damaged(const corrupt_case &c)
{
    std::vector<uint8_t> d = read_all(kt::media(c.file));
    const size_t at = d.size() * static_cast<size_t>(c.at_permille) / 1000;
    const size_t end = std::min(d.size(), at + static_cast<size_t>(c.len));
    std::mt19937 rng(c.seed);
    switch (c.how) {
    case damage::overwrite:
        for (size_t i = at; i < end; i++) d[i] = static_cast<uint8_t>(rng());
        break;
    case damage::zero:
        std::fill(d.begin() + static_cast<ptrdiff_t>(at), d.begin() + static_cast<ptrdiff_t>(end), 0);
        break;
    case damage::truncate:
        d.resize(at);
        break;
    case damage::stripes:
        for (size_t i = at; i < end; i += 997) d[i] ^= 0xFF;
        break;
    }
    return d;
}

tool sign(int r, bool md5_style)
{
    if (r < 0) return tool::fails;
    if (md5_style && r == 2) return tool::none;
    return tool::ok;
}

const char *name_of(tool t)
{
    switch (t) {
    case tool::ok: return "ok";
    case tool::none: return "none";
    case tool::fails: return "fails";
    case tool::skipped: return "skipped";
    }
    return "?";
}

// kova_pump until the source is exhausted; false when it never is. While
// nothing is due the pump is given a budget of 5 ms, as a host's loop would:
// once the audio has run out the clock goes on in real time, and pictures
// that damage put after the audio's end are due only then. With neither a
// video nor an audio stream selected nothing is read and the pump answers 1
// (nothing to do) at once, every time: that counts as its end here.
bool play_out(kova_engine *e, int *presented_calls)
{
    if (kova_selected(e, 0) < 0 && kova_selected(e, 1) < 0) {
        for (int i = 0; i < 50; i++)
            if (kova_pump(e, 0) != 1) return false;
        return true;
    }
    int r = 0;
    for (int calls = 0; calls < 100000; calls++) {
        r = kova_pump(e, r == 1 ? 5 : 0);
        if (r == 0) ++*presented_calls;
        if (r == 2) return true;
    }
    return false;
}

void every_document(kova_engine *e)
{
    kova_info_json(e);
    kova_get_config(e);
    for (int i = 0; i < kova_nb_streams(e); i++) kova_stream_json(e, i);
    for (int i = 0; i < kova_chapter_count(e); i++) {
        kova_chapter_field(e, i, "title");
        kova_chapter_field(e, i, "start_ticks");
    }
    for (int i = 0; i < kova_attachment_count(e); i++) {
        kova_attachment_field(e, i, "filename");
        kova_attachment_field(e, i, "mimetype");
        std::vector<uint8_t> buf(4096);
        kova_attachment_data(e, i, buf.data(), buf.size());
    }
    kova_status_json(e);
    kova_buffer_status(e);
}

// The first subtitle stream of the table, -1 when there is none.
int first_subtitle(kova_engine *e)
{
    for (int i = 0; i < kova_nb_streams(e); i++)
        if (strstr(kova_stream_json(e, i), "\"kind\":\"subtitle\"")) return i;
    return -1;
}

// Every cue query over every cue, a window over the whole source, the
// cursor to its end, an override set and cleared. Returns the cue count.
int every_cue_query(kova_engine *e)
{
    const int32_t n = kova_sub_count(e);
    for (int32_t i = 0; i < n; i++) {
        kova_sub_index_at(e, i);
        kova_sub_json(e, i);
        kova_sub_text(e, i);
    }
    std::vector<char> out(1 << 16);
    for (int i = 0; i < kova_nb_streams(e); i++) {
        kova_sub_peek_window(e, i, 0, kova_duration_ticks(e), out.data(), static_cast<int32_t>(out.size()));
        for (int k = 0; k < 10000 && kova_next_subtitle(e, i, out.data(), static_cast<int32_t>(out.size())) == 0; k++) {
        }
        kova_sub_set_cue_override(e, i, 0, "replaced\nline");
    }
    kova_sub_clear_overrides(e, -1);
    return n;
}

int presented(kova_engine *e)
{
    const std::string s = kova_status_json(e);
    const size_t p = s.find("\"presented\":");
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + 12);
}

class CorruptMedia : public testing::TestWithParam<corrupt_case> {};

// The damaged bytes of a case written to a file in dir.
std::string write_damaged(const corrupt_case &c, const kt::temp_dir &dir)
{
    const std::string path = dir.file(std::string("damaged") + strrchr(c.file, '.'));
    const std::vector<uint8_t> bytes = damaged(c);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// What one damaged file gave.
struct observed {
    bool opens = false;
    std::string open_error;
    int open_code = 0;
    bool ended = false;       // the play to the end reported the end
    bool ended_again = false; // so did the play after the seek
    bool pictures = false;
    tool grab = tool::skipped, md5 = tool::skipped, combine = tool::skipped;
    std::string status;
};

// Everything a host does with a file, in order.
observed exercise(const std::string &path, const kt::temp_dir &dir)
{
    observed o;
    kova_engine *e = kova_open_path(path.c_str(), R"({"passthrough":"all"})");
    if (!e) {
        o.open_error = kova_last_open_error();
        o.open_code = kova_last_open_error_code();
        return o;
    }
    o.opens = true;
    every_document(e);
    every_cue_query(e);
    const int sub = first_subtitle(e);
    if (sub >= 0) kova_select(e, -1, -1, sub, -1);
    kova_set_subtitle_delay(e, 5000000);
    kova_install_fake_backend(e, R"({"hw":"h264,hevc","spdif":"all"})");
    kova_play(e);
    int work = 0;
    o.ended = play_out(e, &work);
    o.pictures = presented(e) > 0;
    o.status = kova_status_json(e);
    every_document(e);

    // Seek into the middle and play on; a fast seek back to the start.
    kova_seek(e, kova_duration_ticks(e) / 2, 0);
    o.ended_again = play_out(e, &work);
    kova_seek(e, 0, 1);
    for (int i = 0; i < 32; i++) kova_pump(e, 0);
    kova_flush(e);
    every_document(e);
    every_cue_query(e);
    kova_render_subtitle(e, kova_duration_ticks(e) / 4);

    const bool video = kova_selected(e, 0) >= 0;
    if (video) {
        const int n = kova_grab_frame(e, kova_duration_ticks(e) / 3, 64, 48, nullptr, 0);
        std::vector<uint8_t> rgba(n > 0 ? static_cast<size_t>(n) : 0);
        o.grab = sign(kova_grab_frame(e, kova_duration_ticks(e) / 3, 64, 48, rgba.data(), n), false);
        o.md5 = sign(kova_framemd5(e, kova_selected(e, 0), nullptr), true);
        kova_framemd5_text(e);
    }
    kova_close(e);

    const std::string out = dir.file("combined.mkv");
    o.combine = sign(video ? kova_combine(path.c_str(), kt::media("aac44.m4a").c_str(), out.c_str(), nullptr)
                           : kova_combine(kt::media("h264.mp4").c_str(), path.c_str(), out.c_str(), nullptr),
                     true);
    return o;
}

TEST_P(CorruptMedia, EveryStepEndsWithItsDocumentedResult)
{
    const corrupt_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::temp_dir dir;
    const observed o = exercise(write_damaged(c, dir), dir);
    printf("observed %s: %s, %s, t::%s, t::%s, t::%s %s\n", c.name, o.opens ? "true" : "false",
           o.pictures ? "true" : "false", name_of(o.grab), name_of(o.md5), name_of(o.combine), o.open_error.c_str());
    ASSERT_EQ(o.opens, c.opens) << o.open_error;
    if (!o.opens) {
        EXPECT_TRUE(o.open_error.rfind("avformat_open_input: ", 0) == 0 || o.open_error == "probe failed")
            << o.open_error;
        EXPECT_LT(o.open_code, 0);
        return;
    }
    EXPECT_TRUE(o.ended) << "the pump never reported the end";
    EXPECT_TRUE(o.ended_again) << "after the seek the pump never reported the end";
    EXPECT_EQ(o.pictures, c.pictures) << o.status;
    EXPECT_EQ(o.grab, c.grab) << "grab " << name_of(o.grab);
    EXPECT_EQ(o.md5, c.md5) << "framemd5 " << name_of(o.md5);
    EXPECT_EQ(o.combine, c.combine) << "combine " << name_of(o.combine) << ": " << kova_combine_last_error();
}

// The same files with a recording host decoding video through FFmpeg behind
// the host slots (its 40th receive fails, so the engine falls back to
// software part way): every picture the host delivered is freed exactly
// once, every host decoder closed once, across the play, the seeks, the
// flush, a backend reinstall and the close.
class CorruptMediaHost : public CorruptMedia {};

TEST_P(CorruptMediaHost, PicturesAreReleasedExactlyOnce)
{
    const corrupt_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::temp_dir dir;
    const std::string path = write_damaged(c, dir);
    kt::recording_host host;
    host.accept("all").decode_with(kt::decode_mode::ffmpeg).audio_clock_follows_writes();
    host.fail_at(kt::slot::hw_receive, 40);
    kova_engine *e = kova_open_path(path.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(host.install(e), 0);
    kova_play(e);
    int work = 0;
    EXPECT_TRUE(play_out(e, &work));
    kova_seek(e, kova_duration_ticks(e) / 2, 0);
    for (int i = 0; i < 64; i++) kova_pump(e, 0);
    kova_flush(e);
    ASSERT_EQ(host.install(e), 0);
    kova_seek(e, 0, 1);
    for (int i = 0; i < 64; i++) kova_pump(e, 0);
    kova_close(e);
    EXPECT_TRUE(host.balanced());
}

using d = damage;
using t = tool;
// clang-format off
const corrupt_case kCases[] = {
    // A file that does not open fails with FFmpeg's reason; "pictures" is false
    // for audio-only files; grab fails where the damage took the picture at a
    // third of the stated duration away (KOVA_E_CODEC: no picture there; the
    // cut MPEG-PS and MPEG-TS files still have theirs, which FFmpeg decodes,
    // and the grab lands on them as a seek does);
    // combine fails on AV1 whose damaged packets the muxer refuses.
    // name                    file            damage        at    len     seed  opens  pictures grab     md5       combine
    {"h264_mp4_head",         "h264.mp4",      d::overwrite,   0,    64,     1, false, false,   t::skipped, t::skipped, t::skipped},
    {"h264_mp4_middle",       "h264.mp4",      d::overwrite, 500,  4096,     2, true,  true,    t::ok,     t::ok,     t::ok},
    {"h264_mp4_zero",         "h264.mp4",      d::zero,      300, 16384,     3, true,  true,    t::ok,     t::ok,     t::ok},
    {"h264_mp4_cut",          "h264.mp4",      d::truncate,  600,     0,     4, false, false,   t::skipped, t::skipped, t::skipped},
    {"h264_mp4_stripes",      "h264.mp4",      d::stripes,     0, 1 << 30,   5, false, false,   t::skipped, t::skipped, t::skipped},
    {"av_mkv_head",           "av.mkv",        d::overwrite,   0,   256,     6, false, false,   t::skipped, t::skipped, t::skipped},
    {"av_mkv_middle",         "av.mkv",        d::overwrite, 450,  8192,     7, true,  true,    t::ok,     t::ok,     t::ok},
    {"av_mkv_zero",           "av.mkv",        d::zero,      200, 32768,     8, true,  true,    t::ok,     t::ok,     t::ok},
    {"av_mkv_cut",            "av.mkv",        d::truncate,  333,     0,     9, true,  true,    t::fails,  t::ok,     t::ok},
    {"av_mkv_stripes",        "av.mkv",        d::stripes,    10, 1 << 30,  10, true,  true,    t::ok,     t::ok,     t::ok},
    {"hevc8_mkv_middle",      "hevc8.mkv",     d::overwrite, 500,  2048,    11, true,  true,    t::ok,     t::ok,     t::ok},
    {"hevc8_mkv_cut",         "hevc8.mkv",     d::truncate,  100,     0,    12, true,  true,    t::fails,  t::ok,     t::ok},
    {"hevc_pq_sei_zero",      "hevc_pq_sei.mkv", d::zero,     20,  4096,    13, true,  true,    t::ok,     t::ok,     t::ok},
    {"vp9_webm_middle",       "vp9.webm",      d::overwrite, 500,  4096,    14, true,  true,    t::ok,     t::ok,     t::ok},
    {"vp9_webm_stripes",      "vp9.webm",      d::stripes,     5, 1 << 30,  15, true,  true,    t::ok,     t::ok,     t::ok},
    {"mpeg2_mpg_middle",      "mpeg2.mpg",     d::overwrite, 500, 16384,    16, true,  true,    t::ok,     t::ok,     t::ok},
    {"mpeg2_mpg_zero",        "mpeg2.mpg",     d::zero,        0,  2048,    17, true,  true,    t::ok,     t::ok,     t::ok},
    {"mpeg2_mpg_cut",         "mpeg2.mpg",     d::truncate,   50,     0,    18, true,  true,    t::ok,     t::ok,     t::ok},
    {"ac3_mkv_middle",        "ac3.mkv",       d::overwrite, 600,  4096,    19, true,  false,   t::skipped, t::skipped, t::ok},
    {"ac3_mkv_stripes",       "ac3.mkv",       d::stripes,    10, 1 << 30,  20, true,  false,   t::skipped, t::skipped, t::ok},
    {"eac3_mkv_zero",         "eac3.mkv",      d::zero,      400,  8192,    21, true,  false,   t::skipped, t::skipped, t::ok},
    {"dts_mkv_middle",        "dts.mkv",       d::overwrite, 500,  8192,    22, true,  false,   t::skipped, t::skipped, t::ok},
    {"truehd_mkv_cut",        "truehd.mkv",    d::truncate,  250,     0,    23, true,  false,   t::skipped, t::skipped, t::ok},
    {"truehd_mkv_stripes",    "truehd.mkv",    d::stripes,    10, 1 << 30,  24, true,  false,   t::skipped, t::skipped, t::ok},
    {"aac44_m4a_middle",      "aac44.m4a",     d::overwrite, 500,  4096,    25, true,  false,   t::skipped, t::skipped, t::ok},
    {"aac44_m4a_cut",         "aac44.m4a",     d::truncate,  700,     0,    26, false, false,   t::skipped, t::skipped, t::skipped},
    {"full_mkv_head",         "full.mkv",      d::overwrite,   2,  1024,    27, true,  true,    t::ok,     t::ok,     t::ok},
    {"full_mkv_zero",         "full.mkv",      d::zero,      500, 65536,    28, true,  true,    t::ok,     t::ok,     t::ok},
    {"full_mkv_stripes",      "full.mkv",      d::stripes,     1, 1 << 30,  29, true,  true,    t::ok,     t::ok,     t::ok},
    {"movtext_mp4_middle",    "movtext.mp4",   d::overwrite, 500,  4096,    30, true,  true,    t::ok,     t::ok,     t::ok},
    {"dvbsub_ts_middle",      "dvbsub.ts",     d::overwrite, 400,  8192,    31, true,  true,    t::ok,     t::ok,     t::ok},
    {"dvbsub_ts_cut",         "dvbsub.ts",     d::truncate,  300,     0,    32, true,  true,    t::ok,     t::ok,     t::ok},
    {"bitmap_mkv_stripes",    "bitmap.mkv",    d::stripes,     3, 1 << 30,  33, true,  true,    t::ok,     t::ok,     t::ok},
    {"hostile_mkv_middle",    "hostile.mkv",   d::overwrite, 500,  4096,    34, true,  true,    t::ok,     t::ok,     t::ok},
    {"s70_mkv_head",          "s70.mkv",       d::overwrite,   1,  2048,    35, true,  false,   t::skipped, t::skipped, t::ok},
    {"av1_mkv_middle",        "av1.mkv",       d::overwrite, 500,  4096,    36, true,  true,    t::ok,     t::ok,     t::fails},
    // Found by the sweep: damaged sample times put pictures after the end of
    // the (also damaged) audio; they are due only once the clock, gone on in
    // real time, reaches them.
    {"movtext_mp4_late",      "movtext.mp4",   d::stripes,   810, 65536, 3607638022u, true, true, t::ok,     t::ok,     t::ok},
    // Found by the sweep: the zeroed head leaves a source without streams;
    // nothing plays, so the pump has nothing to do from the start.
    {"hostile_mkv_zero_head", "hostile.mkv",   d::zero,        1, 65536, 656632852u, true, false, t::skipped, t::skipped, t::fails},
};
// clang-format on

std::string case_name(const testing::TestParamInfo<corrupt_case> &i)
{
    return i.param.name;
}

std::vector<corrupt_case> opening_cases()
{
    std::vector<corrupt_case> v;
    for (const corrupt_case &c : kCases)
        if (c.opens) v.push_back(c);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptMedia, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Table, CorruptMediaHost, testing::ValuesIn(opening_cases()), case_name);

// A sweep over random damage, mostly for hunting: with
// KOVA_CORRUPT_SWEEP=N (and KOVA_CORRUPT_SWEEP_SEED), N damaged files made
// from random fixtures, damage kinds, places, lengths and seeds go through
// the same steps; each case is printed before it runs so that a crash names
// its input, and a row of the table above reproduces it. Without the
// variable the suite runs the first few cases of the default seed.
TEST(CorruptMediaSweep, RandomDamage)
{
    const char *env = getenv("KOVA_CORRUPT_SWEEP");
    const char *count = env && atoi(env) > 0 ? env : "16";
    const char *seed = getenv("KOVA_CORRUPT_SWEEP_SEED");
    std::mt19937 rng(seed ? static_cast<uint32_t>(atoi(seed)) : 1u);
    std::vector<const char *> files;
    for (const corrupt_case &c : kCases)
        if (kt::have_media(c.file) && (files.empty() || strcmp(files.back(), c.file) != 0)) files.push_back(c.file);
    for (int n = atoi(count), i = 0; i < n; i++) {
        corrupt_case c{};
        c.name = "sweep";
        c.file = files[rng() % files.size()];
        c.how = static_cast<damage>(rng() % 4);
        c.at_permille = static_cast<int>(rng() % 1000);
        c.len = 1 << (rng() % 17);
        c.seed = rng();
        fprintf(stderr, "sweep %d: {\"%s\", d::%d, %d, %d, %u}\n", i, c.file, static_cast<int>(c.how), c.at_permille,
                c.len, c.seed);
        kt::temp_dir dir;
        const observed o = exercise(write_damaged(c, dir), dir);
        if (o.opens) {
            EXPECT_TRUE(o.ended && o.ended_again) << "case " << i << " never reported the end";
        } else {
            EXPECT_LT(o.open_code, 0) << "case " << i;
        }
    }
}

// Damaged subtitle files added as external subtitles to an engine on a sound
// video: the add gives its documented result (the new stream's index and
// its cue count, or the error code); every cue query, delivery with the
// stream selected, renderings at several times and the close go through.
struct subtitle_case {
    const char *name;
    const char *file;
    damage how;
    int at_permille;
    int len;
    uint32_t seed;
    int added; // kova_add_external_subtitle: 1 (the stream after the video) or the error
    int cues;  // kova_sub_count afterwards
};

class CorruptSubtitles : public testing::TestWithParam<subtitle_case> {};

TEST_P(CorruptSubtitles, AddQueryRenderClose)
{
    const subtitle_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const corrupt_case as_media{c.name, c.file, c.how, c.at_permille, c.len, c.seed};
    const std::string path = write_damaged(as_media, dir);
    kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    const int added = kova_add_external_subtitle(e, path.c_str());
    const int cues = kova_sub_count(e);
    printf("observed %s: %d, %d (%s)\n", c.name, added, cues, added < 0 ? kova_last_error(e) : "");
    EXPECT_EQ(added, c.added) << kova_last_error(e);
    EXPECT_EQ(cues, c.cues);
    every_cue_query(e);
    if (added >= 0) kova_select(e, -1, -1, added, added);
    kova_install_fake_backend(e, nullptr);
    kova_play(e);
    int work = 0;
    EXPECT_TRUE(play_out(e, &work));
    for (int64_t at = 0; at < 60000000; at += 2500000) kova_render_subtitle(e, at);
    kova_select(e, -2, -1, -1, -1);
    kova_render_subtitle(e, 12000000);
    every_cue_query(e);
    kova_close(e);
}

// clang-format off
const subtitle_case kSubtitleCases[] = {
    // name            file       damage        at   len  seed  added  cues
    {"srt_overwrite",  "en.srt",  d::overwrite,  30,  20,   41,    -2,     0},
    {"srt_zero",       "en.srt",  d::zero,        0,  16,   42,    -2,     0},
    {"srt_cut",        "en.srt",  d::truncate,  600,   0,   43,     1,     1},
    {"srt_stripes",    "en.srt",  d::stripes,     0, 1000,  44,    -2,     0},
    {"ass_overwrite",  "de.ass",  d::overwrite, 400, 120,   45,     1,     2},
    {"ass_zero",       "de.ass",  d::zero,      700,  64,   46,     1,     0},
    {"ass_cut",        "de.ass",  d::truncate,  850,   0,   47,     1,     1},
    {"vtt_overwrite",  "fr.vtt",  d::overwrite,  10,   8,   48,     1,     0},
    {"vtt_cut",        "fr.vtt",  d::truncate,  500,   0,   49,     1,     0},
    {"sup_overwrite",  "pgs.sup", d::overwrite, 300, 512,   50,     1,     4},
    {"sup_zero",       "pgs.sup", d::zero,        0, 256,   51,    -2,     0},
    {"sup_cut",        "pgs.sup", d::truncate,  450,   0,   52,     1,     0},
    {"sup_stripes",    "pgs.sup", d::stripes,     0, 8000,  53,     1,     0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, CorruptSubtitles, testing::ValuesIn(kSubtitleCases),
                         [](const testing::TestParamInfo<subtitle_case> &i) { return std::string(i.param.name); });

} // namespace
