// External subtitle files: by path, URL and host callbacks; limits, text
// encodings, failures half way, and what they show on screen.
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "subtitles/cue.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/overlay_host.h"

namespace {

constexpr int64_t kSecond = 10000000;

std::string write_file(const kt::temp_dir &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string stream_doc(kova_engine *e, int index)
{
    const char *doc = kova_stream_json(e, index);
    return doc ? doc : "";
}

struct expected_file {
    const char *file;
    int cues;
    int64_t first_start, first_end;
    const char *first_text_field; // what the first cue's event line ends with
};

const expected_file kFiles[] = {
    {"en.srt", 2, 1 * kSecond, 25000000, "Hello, world"},
    {"de.ass", 2, 1 * kSecond, 25000000, "Hallo, Welt"},
    {"fr.vtt", 1, 1 * kSecond, 25000000, ""},
};

void check_stream(kova_engine *e, int index, const expected_file &f, const char *file_name)
{
    ASSERT_GE(index, 0) << f.file << ": " << kova_last_error(e);
    const kova_stream *s = &e->streams[index];
    EXPECT_EQ(s->kind, KOVA_KIND_SUBTITLE);
    EXPECT_EQ(s->external, 1);
    EXPECT_EQ(s->dec, nullptr);
    EXPECT_EQ(e->subs.next_cursor[index], -1);
    ASSERT_EQ(s->nb_cues, f.cues) << f.file;
    EXPECT_EQ(s->cues[0].kind, KOVA_CUE_TEXT);
    EXPECT_EQ(s->cues[0].start_ticks, f.first_start) << f.file;
    EXPECT_EQ(s->cues[0].end_ticks, f.first_end) << f.file;
    ASSERT_NE(s->cues[0].ass, nullptr);
    const std::string ass = s->cues[0].ass;
    EXPECT_EQ(ass.substr(ass.size() - strlen(f.first_text_field)), f.first_text_field) << ass;
    const std::string doc = stream_doc(e, index);
    EXPECT_NE(doc.find("\"external\":1,\"file\":\"" + std::string(file_name) + "\""), std::string::npos) << doc;
}

TEST(ExternalSubs, ByPath)
{
    KT_REQUIRE_MEDIA("av.mkv");
    for (const expected_file &f : kFiles) {
        kt::engine e("av.mkv");
        ASSERT_NE(e.e, nullptr);
        const int before = kova_nb_streams(e);
        const int index = kova_add_external_subtitle(e, kt::media(f.file).c_str());
        EXPECT_EQ(index, before);
        check_stream(e, index, f, f.file);
        EXPECT_EQ(kova_nb_streams(e), before + 1);
        EXPECT_EQ(e->subs.ext_count, 1);
        EXPECT_EQ(e->subs.ext_sources[0].stream, index);
        EXPECT_EQ(e->subs.ext_sources[0].avio, nullptr);
        // Not selected by itself; selectable as either slot.
        EXPECT_EQ(kova_selected(e, 2), -1);
        EXPECT_EQ(kova_select(e, -1, -1, index, index), 0);
    }
}

TEST(ExternalSubs, ThroughHostCallbacks)
{
    for (const expected_file &f : kFiles) {
        KT_REQUIRE_MEDIA(f.file);
        for (bool seekable : {true, false}) {
            kt::engine e("av.mkv");
            kt::memory_io m = kt::memory_io::from_file(kt::media(f.file));
            m.with_seek = seekable;
            const kova_io io = m.io();
            const int index = kova_add_external_subtitle_io(e, &io, f.file);
            check_stream(e, index, f, f.file);
            EXPECT_NE(e->subs.ext_sources[0].avio, nullptr);
            if (!seekable) {
                EXPECT_EQ(m.seeks, 0);
            }
        }
    }
}

TEST(ExternalSubs, HostNames)
{
    KT_REQUIRE_MEDIA("en.srt");
    kt::engine e("av.mkv");
    kt::memory_io m1 = kt::memory_io::from_file(kt::media("en.srt"));
    kt::memory_io m2 = kt::memory_io::from_file(kt::media("en.srt"));
    const kova_io io1 = m1.io(), io2 = m2.io();
    // No name: probed as "sub.srt", listed as "external"; an empty one is listed empty.
    const int a = kova_add_external_subtitle_io(e, &io1, nullptr);
    const int b = kova_add_external_subtitle_io(e, &io2, "");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_STREQ(e->streams[a].file, "external");
    EXPECT_STREQ(e->streams[b].file, "");
    EXPECT_EQ(e->streams[b].nb_cues, 2);
}

TEST(ExternalSubs, ArgumentsAndBadFiles)
{
    KT_REQUIRE_MEDIA("garbage.bin");
    kt::engine e("av.mkv");
    const int streams = kova_nb_streams(e);
    EXPECT_EQ(kova_add_external_subtitle(nullptr, "x.srt"), KOVA_E_ARG);
    EXPECT_EQ(kova_add_external_subtitle(e, nullptr), KOVA_E_ARG);
    EXPECT_EQ(kova_add_external_subtitle(e, ""), KOVA_E_ARG);
    EXPECT_EQ(kova_add_external_subtitle_io(e, nullptr, "x.srt"), KOVA_E_ARG);
    kova_io no_read{};
    EXPECT_EQ(kova_add_external_subtitle_io(e, &no_read, "x.srt"), KOVA_E_ARG);

    const struct {
        std::string path;
        int code;
        const char *message;
    } cases[] = {
        {kt::media("missing.srt"), KOVA_E_OPEN, "external subtitle open: "},
        {kt::media("garbage.bin"), KOVA_E_OPEN, "external subtitle open: "},
        {kt::media("h264.mp4"), KOVA_E_OPEN, "external subtitle: no subtitle stream"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kova_add_external_subtitle(e, c.path.c_str()), c.code) << c.path;
        EXPECT_EQ(std::string(kova_last_error(e)).rfind(c.message, 0), 0u) << kova_last_error(e);
    }
    kt::memory_io m = kt::memory_io::from_file(kt::media("garbage.bin"));
    const kova_io io = m.io();
    EXPECT_EQ(kova_add_external_subtitle_io(e, &io, "garbage.bin"), KOVA_E_OPEN);
    EXPECT_EQ(std::string(kova_last_error(e)).rfind("external subtitle (io) open: ", 0), 0u);
    // Nothing of the failures stays.
    EXPECT_EQ(kova_nb_streams(e), streams);
    EXPECT_EQ(e->subs.ext_count, 0);
    EXPECT_EQ(e->subs.ext_sources[0].fmt, nullptr);
}

TEST(ExternalSubs, EightAtMost)
{
    KT_REQUIRE_MEDIA("en.srt");
    kt::engine e("av.mkv");
    // A failed add does not use up a record.
    EXPECT_LT(kova_add_external_subtitle(e, kt::media("h264.mp4").c_str()), 0);
    for (int i = 0; i < 8; i++) EXPECT_GE(kova_add_external_subtitle(e, kt::media("en.srt").c_str()), 0) << i;
    const int streams = kova_nb_streams(e);
    EXPECT_EQ(kova_add_external_subtitle(e, kt::media("en.srt").c_str()), KOVA_E_NOMEM);
    EXPECT_STREQ(kova_last_error(e), "external subtitle: 8 already added");
    kt::memory_io m = kt::memory_io::from_file(kt::media("en.srt"));
    const kova_io io = m.io();
    EXPECT_EQ(kova_add_external_subtitle_io(e, &io, "en.srt"), KOVA_E_NOMEM);
    EXPECT_EQ(m.reads, 0);
    EXPECT_EQ(kova_nb_streams(e), streams);
    EXPECT_EQ(e->subs.ext_count, 8);
}

TEST(ExternalSubs, FullStreamTable)
{
    KT_REQUIRE_MEDIA("s70.mkv");
    kt::engine e("s70.mkv");
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_nb_streams(e), 64);
    EXPECT_EQ(kova_add_external_subtitle(e, kt::media("en.srt").c_str()), KOVA_E_NOMEM);
    EXPECT_STREQ(kova_last_error(e), "external subtitle: stream table full");
    EXPECT_EQ(e->subs.ext_count, 0);
    EXPECT_EQ(e->subs.ext_sources[0].fmt, nullptr);
}

std::string many_cues_srt(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        char b[128];
        snprintf(b, sizeof b, "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\nLine number %d\n\n", i + 1, i / 60, i % 60,
                 i / 60, i % 60, i);
        s += b;
    }
    return s;
}

TEST(ExternalSubs, HostReadFailingHalfWayKeepsWhatWasDecoded)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    kt::memory_io m;
    const std::string text = many_cues_srt(400);
    m.data.assign(text.begin(), text.end());
    m.fail_after = static_cast<int64_t>(text.size() / 2);
    m.max_chunk = 1024;
    const kova_io io = m.io();
    const int index = kova_add_external_subtitle_io(e, &io, "half.srt");
    ASSERT_GE(index, 0) << kova_last_error(e);
    const kova_stream *s = &e->streams[index];
    EXPECT_GT(s->nb_cues, 100);
    EXPECT_LT(s->nb_cues, 400);
    EXPECT_GT(m.failures, 0);
    // The cues it has are the first ones, in order.
    for (int i = 0; i < s->nb_cues; i++) ASSERT_EQ(s->cues[i].start_ticks, i * kSecond) << i;
}

TEST(ExternalSubs, TextThatIsNotUtf8)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    const struct {
        const char *name;
        std::string bytes;
        const char *want; // UTF-8 text the event line ends with
    } cases[] = {
        // Latin-1 / Windows-1252: e-acute and the euro sign.
        {"latin1.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9\n\n2\n00:00:03,000 --> 00:00:04,000\n5 \x80\n\n",
         "5 \xe2\x82\xac"},
        // A byte Windows-1252 leaves undefined: read as Latin-1, nothing lost.
        {"undefined.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9\n\n2\n00:00:03,000 --> 00:00:04,000\nx\x81y\n\n",
         "x\xc2\x81y"},
        {"utf8.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xc3\xa9\n\n2\n00:00:03,000 --> 00:00:04,000\nok\n\n", "ok"},
    };
    for (const auto &c : cases) {
        kt::engine e("av.mkv");
        const int index = kova_add_external_subtitle(e, write_file(dir, c.name, c.bytes).c_str());
        ASSERT_GE(index, 0) << c.name << ": " << kova_last_error(e);
        const kova_stream *s = &e->streams[index];
        ASSERT_EQ(s->nb_cues, 2) << c.name;
        ASSERT_NE(s->cues[0].ass, nullptr);
        ASSERT_NE(s->cues[1].ass, nullptr);
        EXPECT_NE(std::string(s->cues[0].ass).find("Caf\xc3\xa9"), std::string::npos) << c.name << s->cues[0].ass;
        const std::string ass = s->cues[1].ass;
        EXPECT_EQ(ass.substr(ass.size() - strlen(c.want)), c.want) << c.name;
    }
}

// A UTF-8 file with one stray byte: the fallback code page is decided cue by
// cue, so the other cues keep their UTF-8 text (FFmpeg's own fallback would
// read every cue as Windows-1252) and the stray one is read in the code page
// instead of being dropped (FFmpeg without a fallback drops it). The same
// when the file is opened as the source itself.
TEST(ExternalSubs, CodePageIsDecidedPerCue)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    const struct {
        const char *bytes, *want;
    } cues[] = {
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // Japanese
        {"na\xefve 5 \x80", "na\xc3\xafve 5 \xe2\x82\xac"},                                  // Windows-1252
        {"x\x81y", "x\xc2\x81y"},                                                          // Latin-1
        {"\xe2\x82\xac ok", "\xe2\x82\xac ok"},
    };
    std::string srt;
    for (int i = 0; i < 5; i++)
        srt += std::to_string(i + 1) + "\n00:00:0" + std::to_string(2 * i + 1) + ",000 --> 00:00:0" +
               std::to_string(2 * i + 2) + ",000\n" + cues[i].bytes + "\n\n";
    const std::string path = write_file(dir, "mixed.srt", srt);
    for (const bool as_source : {false, true}) {
        SCOPED_TRACE(as_source ? "source" : "external");
        kova_engine *e = kova_open_path(as_source ? path.c_str() : kt::media("av.mkv").c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        const int index = as_source ? 0 : kova_add_external_subtitle(e, path.c_str());
        ASSERT_GE(index, 0) << kova_last_error(e);
        if (as_source) {
            EXPECT_EQ(kova_sub_count(e), 5);
        }
        const kova_stream *s = &e->streams[index];
        ASSERT_EQ(s->nb_cues, 5);
        for (int i = 0; i < 5; i++) {
            EXPECT_STREQ(cue_text_field(&s->cues[i]), cues[i].want) << i;
            EXPECT_STREQ(s->cues[i].text, cues[i].bytes) << i;  // the payload as read
        }
        kova_close(e);
    }
}

TEST(ExternalSubs, OverHttp)
{
    KT_REQUIRE_MEDIA("en.srt");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kt::engine e("av.mkv");
    const int index = kova_add_external_subtitle(e, server.url("en.srt").c_str());
    ASSERT_GE(index, 0) << kova_last_error(e);
    EXPECT_EQ(e->streams[index].nb_cues, 2);
    EXPECT_STREQ(e->streams[index].file, "en.srt");
}

// A server that stops sending: the add gives up at the open timeout, not
// when the server lets go (it holds the connection for 30 s), and says it
// was cut off instead of passing the cues read in time for the whole file.
TEST(ExternalSubs, StalledServerEndsAtTheOpenTimeout)
{
    kt::temp_dir dir;
    write_file(dir, "big.srt", many_cues_srt(2000));
    kt::http_server_options options{dir.path()};
    options.stall_after = 4000;
    kt::http_server server(options);
    ASSERT_TRUE(server.ok());
    kt::engine e("av.mkv", "{\"open_timeout_ms\":300}");
    const int streams = kova_nb_streams(e);
    const auto t0 = std::chrono::steady_clock::now();
    const int r = kova_add_external_subtitle(e, server.url("big.srt").c_str());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r, KOVA_E_DEMUX);
    EXPECT_STREQ(kova_last_error(e), "external subtitle: reading cut off at the deadline (300 ms)");
    EXPECT_GE(took.count(), 300);
    EXPECT_LT(took.count(), 20000);  // the server's stall is 30 s
    EXPECT_EQ(kova_nb_streams(e), streams);
    EXPECT_EQ(e->subs.ext_count, 0);
    EXPECT_EQ(e->subs.ext_sources[0].deadline_ns, 0);
    // The next record is free for an add that works.
    kt::http_server good({dir.path()});
    ASSERT_TRUE(good.ok());
    EXPECT_GE(kova_add_external_subtitle(e, good.url("big.srt").c_str()), 0) << kova_last_error(e);
}

// A source without end (an endless SRT) stops at the add's byte limit with
// an error, by URL and through the host's callbacks, instead of taking
// memory until the deadline.
TEST(ExternalSubs, EndlessSourceStopsAtTheByteLimit)
{
    kt::temp_dir dir;
    const std::string text = many_cues_srt(200);
    write_file(dir, "endless.srt", text);
    kt::http_server_options options{dir.path()};
    options.endless = true;
    kt::http_server server(options);
    ASSERT_TRUE(server.ok());
    for (const bool by_url : {true, false}) {
        SCOPED_TRACE(by_url ? "url" : "host I/O");
        kt::engine e("av.mkv", "{\"open_timeout_ms\":60000}");
        kt::memory_io m;
        m.data.assign(text.begin(), text.end());
        m.loop = true;
        m.with_seek = false;
        const kova_io io = m.io();
        const int r = by_url ? kova_add_external_subtitle(e, server.url("endless.srt").c_str())
                             : kova_add_external_subtitle_io(e, &io, "endless.srt");
        EXPECT_EQ(r, KOVA_E_NOMEM);
        EXPECT_STREQ(kova_last_error(e), "external subtitle: more than 64 MiB to read");
        EXPECT_EQ(e->subs.ext_count, 0);
        if (!by_url) {
            EXPECT_LE(static_cast<int64_t>(m.pos), KOVA_EXT_MAX_BYTES + (1 << 20));
            EXPECT_GT(static_cast<int64_t>(m.pos), KOVA_EXT_MAX_BYTES);
        }
    }
}

// A text cue longer than the limit of one cue makes the add fail with a
// message; one at the limit is kept.
TEST(ExternalSubs, CueLongerThanTheLimitFailsTheAdd)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    for (const int len : {KOVA_MAX_CUE_TEXT - 100, KOVA_MAX_CUE_TEXT + 100}) {
        const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nshort\n\n2\n00:00:03,000 --> 00:00:04,000\n" +
                                std::string(static_cast<size_t>(len), 'w') + "\n\n";
        kt::engine e("av.mkv");
        const int r = kova_add_external_subtitle(e, write_file(dir, "long.srt", srt).c_str());
        if (len < KOVA_MAX_CUE_TEXT) {
            ASSERT_GE(r, 0) << kova_last_error(e);
            EXPECT_EQ(e->streams[r].nb_cues, 2);
            continue;
        }
        EXPECT_EQ(r, KOVA_E_NOMEM);
        EXPECT_EQ(std::string(kova_last_error(e)).rfind("external subtitle: cues beyond the store's limits", 0), 0u)
            << kova_last_error(e);
        EXPECT_EQ(e->subs.ext_count, 0);
    }
}

// A cue without a length of its own (zero, or an end before its start) shows
// for 3 s; one with a length keeps it.
TEST(ExternalSubs, CueWithoutLengthShowsThreeSeconds)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::temp_dir dir;
    // (FFmpeg's demuxer ends a backwards cue at the next one: it comes last.)
    const std::string srt = "1\n00:00:01,000 --> 00:00:01,000\nZero\n\n"
                            "2\n00:00:20,000 --> 00:00:21,250\nNormal\n\n"
                            "3\n00:00:30,000 --> 00:00:29,000\nBackwards\n\n";
    kt::engine e("av.mkv");
    const int r = kova_add_external_subtitle(e, write_file(dir, "len.srt", srt).c_str());
    ASSERT_GE(r, 0) << kova_last_error(e);
    const kova_stream *s = &e->streams[r];
    ASSERT_EQ(s->nb_cues, 3);
    const int64_t want[3][2] = {{1 * kSecond, 4 * kSecond}, {20 * kSecond, 21 * kSecond + kSecond / 4},
                                {30 * kSecond, 33 * kSecond}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->cues[i].start_ticks, want[i][0]) << i;
        EXPECT_EQ(s->cues[i].end_ticks, want[i][1]) << i;
    }
}

struct picture_file_case {
    const char *file;
    int rects;   // pictures per display set
};

// External picture files (.sup, a VobSub track) give picture cues that show:
// over a source without video the overlay is in the pixels of the 1280 x 720
// frame, both pictures of the 1920 x 1080 plane scaled there (the stripes'
// top at 100 / 1.5, the checkerboard's bottom border at 976 / 1.5). A
// picture takes no text override.
TEST(ExternalSubs, PictureFilesShowTheirPictures)
{
    for (const picture_file_case c : {picture_file_case{"pgs_two.sup", 2}, picture_file_case{"vobsub.mks", 1}}) {
        SCOPED_TRACE(c.file);
        KT_REQUIRE_MEDIA(c.file);
        kt::engine e("aac44.m4a");
        kt::overlay_host host;
        host.install(e);
        const int index = kova_add_external_subtitle(e, kt::media(c.file).c_str());
        ASSERT_GE(index, 0) << kova_last_error(e);
        EXPECT_NE(std::string(kova_stream_json(e, index)).find("\"image_subtitle\":1,\"plane_w\":1920,\"plane_h\":1080"),
                  std::string::npos) << kova_stream_json(e, index);
        kova_stream *s = &e->streams[index];
        ASSERT_GE(s->nb_cues, 2);
        EXPECT_EQ(s->cues[0].kind, KOVA_CUE_IMAGE);
        EXPECT_EQ(s->cues[0].rects, c.rects);
        EXPECT_EQ(s->cues[0].start_ticks, 1 * kSecond);
        EXPECT_EQ(kova_sub_set_cue_override(e, index, 0, "words"), KOVA_E_UNSUPPORTED);
        ASSERT_EQ(kova_select(e, -1, -1, index, -1), 0);
        host.reset();
        ASSERT_EQ(kova_render_subtitle(e, 15000000), 0) << kova_last_error(e);
        ASSERT_EQ(host.shots.size(), 1u);
        const kt::overlay_shot &shot = host.shots[0];
        EXPECT_GE(shot.x, 0);
        EXPECT_LE(shot.x + shot.w, 1280);
        EXPECT_LE(shot.y + shot.h, 720);
        const kt::box ink = shot.opaque_box(1);
        EXPECT_NEAR(shot.x + ink.x0, 660 / 1.5, 8);
        EXPECT_NEAR(shot.y + ink.y0, 100 / 1.5, 2);
        EXPECT_NEAR(shot.y + ink.y1, 976 / 1.5, 2);
        EXPECT_NEAR(shot.x + ink.x1, 1260 / 1.5, 2);
    }
}

TEST(ExternalSubs, ClosedWithTheEngine)
{
    KT_REQUIRE_MEDIA("en.srt");
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    kt::memory_io m = kt::memory_io::from_file(kt::media("de.ass"));
    const kova_io io = m.io();
    ASSERT_GE(kova_add_external_subtitle(e, kt::media("en.srt").c_str()), 0);
    ASSERT_GE(kova_add_external_subtitle_io(e, &io, "de.ass"), 0);
    // Rendering set up libass too; the close releases everything (the
    // sanitizer build checks for leaks).
    kova_select(e, -1, -1, kova_nb_streams(e) - 1, kova_nb_streams(e) - 2);
    kova_render_subtitle(e, 15000000);
    const int reads = m.reads;
    kova_close(e);
    EXPECT_EQ(m.reads, reads); // the host is not called after the add
}

} // namespace

namespace {

// Files that are not (good) subtitles: an error or silence, never a crash,
// and rendering them shows nothing wrong.
TEST(ExternalSubs, BadInputTable)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    std::string garbage(3000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty.srt", ""},
        {"binary.srt", garbage},
        {"empty_text.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n\n2\n00:00:01,500 --> 00:00:03,000\n \n\n"},
        {"no_format.ass", "[Script Info]\nScriptType: v4.00+\n\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n"},
        {"bad_times.srt", "1\n99:99:99,999 --> 00:00:00,000\nBackwards\n\n2\n00:00:01,000 --> 00:00:01,000\nZero\n\n"},
        {"huge_tags.ass", std::string("[Script Info]\nPlayResX: 100000\nPlayResY: 100000\n\n[V4+ Styles]\nFormat: Name, Fontsize\n"
                                      "Style: Default,100000\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,{\\fscx100000\\fscy100000\\bord999}W\n")},
    };
    for (const auto &c : cases) {
        kt::engine e("aac44.m4a");
        kt::overlay_host host;
        host.install(e);
        const int index = kova_add_external_subtitle(e, write_file(dir, c.name, c.bytes).c_str());
        if (index < 0) {
            EXPECT_TRUE(index == KOVA_E_OPEN || index == KOVA_E_CODEC) << c.name << " " << index;
            EXPECT_STRNE(kova_last_error(e), "") << c.name;
            EXPECT_EQ(e->subs.ext_count, 0);
            continue;
        }
        ASSERT_EQ(kova_select(e, -1, -1, index, index), 0);
        for (int64_t t = 0; t < 40000000; t += 2500000) {
            const int r = kova_render_subtitle(e, t);
            EXPECT_TRUE(r == 0 || r == 1) << c.name;
        }
        for (const kt::overlay_shot &s : host.shots) {
            EXPECT_GT(s.w, 0);
            EXPECT_EQ(s.rgba.size(), static_cast<size_t>(s.w) * s.h * 4);
        }
    }
}

} // namespace

namespace {

TEST(ExternalSubs, OwnTimesWhateverTheSourceStart)
{
    KT_REQUIRE_MEDIA("mpeg2.mpg");
    kt::engine e("mpeg2.mpg");
    ASSERT_NE(e.e, nullptr);
    ASSERT_GT(kova_start_time_ticks(e), 0);
    const int index = kova_add_external_subtitle(e, kt::media("en.srt").c_str());
    ASSERT_GE(index, 0);
    EXPECT_EQ(e->streams[index].cues[0].start_ticks, 1 * kSecond);
    EXPECT_EQ(e->streams[index].cues[1].start_ticks, 3 * kSecond);
}

} // namespace
