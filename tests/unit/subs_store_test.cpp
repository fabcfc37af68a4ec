// The cue store against FFmpeg itself: the cues the one-time scan finds in
// text and bitmap streams (times, payloads, pictures), the remote ingest
// through the pump, and the store's limits: cues that never end, cues before
// the start, 4096 cues, a stream without a decoder, a scan during playback,
// the packet cap and the rewind of a transport stream.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/av_ptr.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"
#include "support/engine.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"
#include "support/recording_host.h"
#include "support/seek_watch.h"

namespace {

constexpr int64_t S = 10000000;
constexpr int64_t MS = 10000;

struct span_ms {
    int64_t start, end;
};

// Cue times of `ffmpeg -i FILE -map MAP -f srt -`, in ms.
std::vector<span_ms> ffmpeg_srt_times(const std::string &file, const std::string &map)
{
    kt::command_result r =
        kt::run_command("ffmpeg -v error -nostdin -i " + kt::shell_quote(file) + " -map " + map + " -f srt -");
    std::vector<span_ms> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int h0, m0, s0, ms0, h1, m1, s1, ms1;
        if (sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h0, &m0, &s0, &ms0, &h1, &m1, &s1, &ms1) == 8)
            out.push_back({((h0 * 60LL + m0) * 60 + s0) * 1000 + ms0, ((h1 * 60LL + m1) * 60 + s1) * 1000 + ms1});
    }
    return out;
}

struct packet_line {
    int size;
    std::string hash;
};

// Size and hash of every packet `ffmpeg -i FILE -map MAP -c copy -f framemd5 -`
// lists.
std::vector<packet_line> ffmpeg_packet_hashes(const std::string &file, const std::string &map)
{
    kt::command_result r = kt::run_command("ffmpeg -v error -nostdin -i " + kt::shell_quote(file) + " -map " + map +
                                           " -c copy -f framemd5 -");
    std::vector<packet_line> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) fields.push_back(field.substr(field.find_first_not_of(' ')));
        if (fields.size() == 6) out.push_back({std::stoi(fields[4]), fields[5]});
    }
    return out;
}

std::string md5_hex(const void *data, size_t n)
{
    uint8_t sum[16];
    av_md5_sum(sum, static_cast<const uint8_t *>(data), n);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// --- text streams against FFmpeg ------------------------------------------------------

struct text_case {
    const char *file;
    int index;        // stream-table index
    const char *map;  // the same stream for ffmpeg
};

void PrintTo(const text_case &c, std::ostream *os)
{
    *os << c.file << "#" << c.index;
}

class TextCuesAgainstFfmpeg : public testing::TestWithParam<text_case> {};

// Every cue the decoder gives text for has the start and end FFmpeg's SRT
// output has, in the same order; every cue carries its packet's payload byte
// for byte (framemd5 of the copied packets), including empty samples.
TEST_P(TextCuesAgainstFfmpeg, TimesAndPayloadsAgree)
{
    const text_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    kt::engine e(c.file);
    ASSERT_NE(e.e, nullptr);
    ASSERT_GT(kova_sub_count(e), 0);
    const kova_stream *s = e.stream(c.index);
    ASSERT_EQ(s->kind, KOVA_KIND_SUBTITLE);

    // Packets the decoder makes nothing of (MP4's empty samples) give no
    // cue; every other packet gives one, in order.
    const std::vector<packet_line> packets = ffmpeg_packet_hashes(kt::media(c.file), c.map);
    ASSERT_GE(packets.size(), static_cast<size_t>(s->nb_cues));
    std::vector<span_ms> ours;
    size_t p = 0;
    for (int i = 0; i < s->nb_cues; i++) {
        const kova_cue &cue = s->cues[i];
        EXPECT_EQ(cue.kind, KOVA_CUE_TEXT);
        EXPECT_GT(cue.end_ticks, cue.start_ticks);
        ASSERT_NE(cue.text, nullptr) << "cue " << i;
        while (p < packets.size() && packets[p].size <= 2 &&
               md5_hex(cue.text, static_cast<size_t>(packets[p].size)) != packets[p].hash)
            p++;
        ASSERT_LT(p, packets.size()) << "cue " << i;
        EXPECT_EQ(md5_hex(cue.text, static_cast<size_t>(packets[p].size)), packets[p].hash) << "cue " << i;
        EXPECT_EQ(cue.text[packets[p].size], '\0');
        p++;
        if (cue.ass) ours.push_back({cue.start_ticks / MS, cue.end_ticks / MS});
    }
    for (; p < packets.size(); p++) EXPECT_LE(packets[p].size, 2) << "packet " << p << " gave no cue";
    const std::vector<span_ms> theirs = ffmpeg_srt_times(kt::media(c.file), c.map);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_FALSE(theirs.empty());
    for (size_t i = 0; i < ours.size(); i++) {
        EXPECT_EQ(ours[i].start, theirs[i].start) << "cue " << i;
        EXPECT_EQ(ours[i].end, theirs[i].end) << "cue " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TextCuesAgainstFfmpeg,
                         testing::Values(text_case{"full.mkv", 3, "0:s:0"},        // SRT
                                         text_case{"full.mkv", 4, "0:s:1"},        // ASS
                                         text_case{"full.mkv", 5, "0:s:2"},        // WebVTT
                                         text_case{"movtext.mp4", 2, "0:s:0"},     // mov_text, empty samples
                                         text_case{"av.mkv", 2, "0:s:0"},          // SRT beside audio and video
                                         text_case{"subs_hostile.mkv", 0, "0:s:0"} // quotes, control bytes
                                         ));

// The decoder's event line is kept as it gives it: nine fields, the text
// with its commas and override tags.
TEST(CueStore, AssLineIsTheDecodersEventLine)
{
    KT_REQUIRE_MEDIA("full.mkv");
    kt::engine e("full.mkv");
    ASSERT_GT(kova_sub_count(e), 0);
    const kova_stream *ass = e.stream(4);
    ASSERT_EQ(ass->nb_cues, 2);
    EXPECT_STREQ(ass->cues[0].ass, "0,0,Default,,0,0,0,,Hallo, Welt");
    EXPECT_STREQ(ass->cues[1].ass, "1,1,Default,Bob,10,20,30,fx,{\\i1}Zweiter{\\i0} Satz");
    EXPECT_STREQ(cue_text_field(&ass->cues[1]), "{\\i1}Zweiter{\\i0} Satz");
    const kova_stream *srt = e.stream(3);
    ASSERT_EQ(srt->nb_cues, 2);
    EXPECT_STREQ(srt->cues[0].text, "Hello, world");
    EXPECT_STREQ(cue_text_field(&srt->cues[0]), "Hello, world");
}

// --- bitmap streams against avcodec_decode_subtitle2 ---------------------------------------

struct rect_copy {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint32_t> palette;
};

struct subtitle_copy {
    int64_t pts = 0;
    int64_t start_ticks = 0, end_ticks = 0;  // packet time + start delay, + its length (file times)
    int plane_w = 0, plane_h = 0;            // the decoder's size after the packet
    std::vector<rect_copy> rects;            // every picture of the subtitle
    bool empty() const { return rects.empty(); }
};

// What FFmpeg's decoder makes of every packet of one stream: every rectangle
// of each subtitle produced.
std::vector<subtitle_copy> decode_rects(const std::string &file, int index)
{
    std::vector<subtitle_copy> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return out;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> owner(
        fmt, [](AVFormatContext *f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(fmt, nullptr) < 0) return out;
    AVStream *st = fmt->streams[index];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return out;
    kova::packet_ptr pkt = kova::make_packet();
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            AVSubtitle sub{};
            int got = 0;
            if (avcodec_decode_subtitle2(dec.get(), &sub, &got, pkt.get()) >= 0 && got) {
                subtitle_copy c;
                c.pts = pkt->pts;
                c.start_ticks = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 10000000}) +
                                static_cast<int64_t>(sub.start_display_time) * 10000;
                c.end_ticks = c.start_ticks +
                              static_cast<int64_t>(sub.end_display_time - sub.start_display_time) * 10000;
                c.plane_w = dec->width;
                c.plane_h = dec->height;
                for (unsigned k = 0; k < sub.num_rects; k++) {
                    const AVSubtitleRect *q = sub.rects[k];
                    if (!q->data[0] || q->w <= 0 || q->h <= 0) continue;
                    rect_copy r;
                    r.x = q->x, r.y = q->y, r.w = q->w, r.h = q->h;
                    for (int row = 0; row < q->h; row++)
                        r.pixels.insert(r.pixels.end(), q->data[0] + row * q->linesize[0],
                                        q->data[0] + row * q->linesize[0] + q->w);
                    const auto *pal = reinterpret_cast<const uint32_t *>(q->data[1]);
                    r.palette.assign(pal, pal + q->nb_colors);
                    c.rects.push_back(std::move(r));
                }
                out.push_back(std::move(c));
            }
            avsubtitle_free(&sub);
        }
        av_packet_unref(pkt.get());
    }
    return out;
}

// FFmpeg's pictures of one subtitle drawn in order onto a transparent RGBA
// plane (later rectangles over earlier ones, each pixel its palette colour).
std::vector<uint8_t> plane_of(const subtitle_copy &c)
{
    std::vector<uint8_t> px(static_cast<size_t>(c.plane_w) * c.plane_h * 4, 0);
    for (const rect_copy &r : c.rects)
        for (int y = 0; y < r.h; y++)
            for (int x = 0; x < r.w; x++) {
                const uint8_t i = r.pixels[static_cast<size_t>(y) * r.w + x];
                if (i >= r.palette.size() || (r.palette[i] >> 24) == 0) continue;
                uint8_t *p = &px[(static_cast<size_t>(r.y + y) * c.plane_w + r.x + x) * 4];
                const uint32_t argb = r.palette[i];
                if ((argb >> 24) != 255 && p[3] != 0) ADD_FAILURE() << "overlapping translucent pictures";
                p[0] = static_cast<uint8_t>(argb >> 16), p[1] = static_cast<uint8_t>(argb >> 8);
                p[2] = static_cast<uint8_t>(argb), p[3] = static_cast<uint8_t>(argb >> 24);
            }
    return px;
}

struct bitmap_case {
    const char *file;
    int index;
    int rects; // pictures in each display set
};

void PrintTo(const bitmap_case &c, std::ostream *os)
{
    *os << c.file << "#" << c.index;
}

class BitmapCuesAgainstFfmpeg : public testing::TestWithParam<bitmap_case> {};

// Each image cue covers the box around every rectangle FFmpeg's decoder
// gives, on the plane the decoder reports, and keeps no pixels: drawn on
// that plane (decoded again from its packets) it gives FFmpeg's pictures
// pixel for pixel. Events without a picture are empty text cues. Every cue
// ends no later than the next one starts.
TEST_P(BitmapCuesAgainstFfmpeg, PicturesAgree)
{
    const bitmap_case &c = GetParam();
    KT_REQUIRE_MEDIA(c.file);
    const std::vector<subtitle_copy> theirs = decode_rects(kt::media(c.file), c.index);
    ASSERT_FALSE(theirs.empty());
    kt::engine e(c.file);
    ASSERT_GT(kova_sub_count(e), 0);
    const kova_stream *s = e.stream(c.index);
    // The stream document calls it a bitmap stream too.
    EXPECT_NE(std::string(kova_stream_json(e, c.index)).find("\"image_subtitle\":1"), std::string::npos);
    ASSERT_EQ(static_cast<size_t>(s->nb_cues), theirs.size());
    int pictures = 0;
    for (int i = 0; i < s->nb_cues; i++) {
        const kova_cue &cue = s->cues[i];
        subtitle_copy r = theirs[i];
        SCOPED_TRACE("cue " + std::to_string(i));
        if (r.plane_w == 0 && s->st->codecpar->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
            // No display definition: DVB's standard plane.
            r.plane_w = 720;
            r.plane_h = 576;
        }
        EXPECT_EQ(cue.start_ticks, std::max<int64_t>(0, r.start_ticks - e->start_time_ticks));
        if (r.empty()) {
            EXPECT_EQ(cue.kind, KOVA_CUE_TEXT);
            EXPECT_EQ(cue.text, nullptr);
            EXPECT_EQ(cue.ass, nullptr);
            continue;
        }
        ASSERT_EQ(cue.kind, KOVA_CUE_IMAGE);
        EXPECT_EQ(cue.pixels, nullptr);
        EXPECT_EQ(cue.palette, nullptr);
        ASSERT_EQ(cue.rects, c.rects);
        ASSERT_EQ(r.rects.size(), static_cast<size_t>(c.rects));
        int x0 = INT32_MAX, y0 = INT32_MAX, x1 = 0, y1 = 0;
        for (const rect_copy &q : r.rects) {
            x0 = std::min(x0, q.x), y0 = std::min(y0, q.y);
            x1 = std::max(x1, q.x + q.w), y1 = std::max(y1, q.y + q.h);
        }
        EXPECT_EQ(cue.x, x0);
        EXPECT_EQ(cue.y, y0);
        EXPECT_EQ(cue.w, x1 - x0);
        EXPECT_EQ(cue.h, y1 - y0);
        ASSERT_GT(r.plane_w, 0);
        EXPECT_EQ(cue.plane_w, r.plane_w);
        EXPECT_EQ(cue.plane_h, r.plane_h);
        const std::vector<uint8_t> want = plane_of(r);
        std::vector<uint8_t> got(want.size(), 0);
        ASSERT_EQ(kova_bitmap_draw(e, s, &cue, 2, got.data(), r.plane_w, r.plane_h, 0, 0, r.plane_w, r.plane_h), 0);
        size_t off = 0;
        for (size_t k = 0; k < got.size(); k++) off += got[k] != want[k];
        EXPECT_EQ(off, 0u);
        pictures++;
        if (i + 1 < s->nb_cues) {
            EXPECT_LE(cue.end_ticks, s->cues[i + 1].start_ticks);
        }
    }
    EXPECT_GE(pictures, 2);
}

INSTANTIATE_TEST_SUITE_P(Files, BitmapCuesAgainstFfmpeg,
                         testing::Values(bitmap_case{"bitmap.mkv", 1, 1},    // PGS
                                         bitmap_case{"bitmap.mkv", 2, 1},    // DVD from it
                                         bitmap_case{"bitmap.mkv", 3, 1},    // DVB from it
                                         bitmap_case{"dvbsub.ts", 1, 1},     // DVB in MPEG-TS
                                         bitmap_case{"pgs.sup", 0, 1},
                                         bitmap_case{"xsub.avi", 1, 1},
                                         bitmap_case{"pgs_two.sup", 0, 2},   // two objects, segment packets
                                         bitmap_case{"bitmap_hd.mkv", 1, 2}, // two objects in one packet
                                         bitmap_case{"bitmap_hd.mkv", 2, 1}, // DVD: both in one picture
                                         bitmap_case{"bitmap_hd.mkv", 3, 2}, // DVB: two regions
                                         bitmap_case{"dvb_sd_hd.ts", 1, 2}));

// XSUB packets sit at the start of the AVI file (0 and 0.02 s) and carry
// their display times in their headers: FFmpeg's decoder gives them as each
// subtitle's start delay and length, and the cues show then (about 1.0-2.5 s
// and 3.0-4.0 s, the times the generator wrote), not at the packet times.
TEST(CueStore, XsubCuesStartAfterTheirDelay)
{
    KT_REQUIRE_MEDIA("xsub.avi");
    const std::vector<subtitle_copy> theirs = decode_rects(kt::media("xsub.avi"), 1);
    ASSERT_EQ(theirs.size(), 2u);
    kt::engine e("xsub.avi");
    ASSERT_EQ(kova_sub_count(e), 2);
    const kova_stream *s = e.stream(1);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(s->cues[i].kind, KOVA_CUE_IMAGE);
        EXPECT_EQ(s->cues[i].start_ticks, theirs[i].start_ticks - e->start_time_ticks) << i;
        EXPECT_EQ(s->cues[i].end_ticks, theirs[i].end_ticks - e->start_time_ticks) << i;
    }
    EXPECT_NEAR(static_cast<double>(s->cues[0].start_ticks), 1.0 * S, 0.05 * S);
    EXPECT_NEAR(static_cast<double>(s->cues[1].start_ticks), 3.0 * S, 0.05 * S);
    EXPECT_NEAR(static_cast<double>(s->cues[1].end_ticks), 4.0 * S, 0.05 * S);
}

// A PGS picture has no end of its own (FFmpeg gives UINT32_MAX ms): shown at
// 1 s, cleared at 3 s and shown again at 5 s, the first picture is current
// only from 1 to 3 s, nothing from 3 to 5 s, the second from 5 s on (times
// of the file; the source starts at 1 s).
TEST(CueStore, BitmapCuesEndAtTheNextCue)
{
    KT_REQUIRE_MEDIA("pgs_open.sup");
    kt::engine e("pgs_open.sup");
    ASSERT_EQ(kova_sub_count(e), 3);
    const kova_stream *s = e.stream(0);
    ASSERT_EQ(e->start_time_ticks, 1 * S);
    struct probe {
        int64_t t;
        int32_t cue;
        int32_t kind;
    };
    static constexpr probe probes[] = {
        {S / 2, -1, -1},          {1 * S, 0, KOVA_CUE_IMAGE}, {3 * S - 1, 0, KOVA_CUE_IMAGE},
        {3 * S, 1, KOVA_CUE_TEXT}, {5 * S - 1, 1, KOVA_CUE_TEXT}, {5 * S, 2, KOVA_CUE_IMAGE},
        {60 * S, 2, KOVA_CUE_IMAGE},
    };
    for (const probe &p : probes) {
        const int32_t i = kova_cue_current(s, p.t - 1 * S);
        EXPECT_EQ(i, p.cue) << "at " << p.t;
        if (i >= 0) {
            EXPECT_EQ(s->cues[i].kind, p.kind) << "at " << p.t;
        }
    }
}

// The same stream through the ingest, packet by packet, as a remote source
// gets it: the same cuts, and packets met again store nothing.
TEST(CueStore, IngestCutsBitmapCuesAndSkipsRepeats)
{
    KT_REQUIRE_MEDIA("pgs_open.sup");
    kt::engine e("pgs_open.sup");
    e->remote = 1;
    kova_stream *s = e.stream(0);
    kova::packet_ptr pkt = kova::make_packet();
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BYTE), 0);
        while (av_read_frame(e->fmt, pkt.get()) >= 0) {
            EXPECT_EQ(kova_subs_ingest_packet(e, s, pkt.get()), 0);
            av_packet_unref(pkt.get());
        }
        ASSERT_EQ(s->nb_cues, 3) << "pass " << pass;
    }
    // source times: the file starts at 1 s
    EXPECT_EQ(s->cues[0].start_ticks, 0);
    EXPECT_EQ(s->cues[0].end_ticks, 2 * S);
    EXPECT_EQ(s->cues[1].end_ticks, 4 * S);
    EXPECT_EQ(kova_cue_current(s, 3 * S), 1);
    EXPECT_EQ(kova_cue_current(s, 5 * S), 2);
    EXPECT_EQ(e->subs.scanned, 0);
}

// Every packet of a 5000-cue stream ingested, then the first 1000 again (a
// seek back much further than the last few cues): nothing is stored twice.
TEST(CueStore, IngestFindsRepeatsInTheWholeStream)
{
    KT_REQUIRE_MEDIA("subs_many.mkv");
    kt::engine e("subs_many.mkv");
    e->remote = 1;
    kova_stream *s = e.stream(0);
    kova::packet_ptr pkt = kova::make_packet();
    for (const int limit : {1 << 30, 1000}) {
        ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BACKWARD), 0);
        for (int n = 0; n < limit && av_read_frame(e->fmt, pkt.get()) >= 0; n++) {
            kova_subs_ingest_packet(e, s, pkt.get());
            av_packet_unref(pkt.get());
        }
        EXPECT_EQ(s->nb_cues, 5000);
    }
}

// Events with the same start: two with the same times and different texts
// (a two-line script, Default and Top), one that ends later; all three are
// stored, and met again none is stored twice.
TEST(CueStore, IngestKeepsDifferentEventsWithTheSameTimes)
{
    kt::temp_dir dir;
    const std::string ass = dir.file("two.ass"), mkv = dir.file("two.mkv");
    std::ofstream(ass) << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontsize, Alignment\n"
                          "Style: Default,20,2\nStyle: Top,20,8\n\n[Events]\n"
                          "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                          "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,bottom line\n"
                          "Dialogue: 0,0:00:01.00,0:00:03.00,Top,,0,0,0,,top line\n"
                          "Dialogue: 0,0:00:01.00,0:00:05.00,Default,,0,0,0,,longer line\n";
    const kt::command_result made = kt::run_command("ffmpeg -v error -nostdin -y -i " + kt::shell_quote(ass) +
                                                    " -c copy " + kt::shell_quote(mkv));
    if (made.status != 0) KT_SKIP_OR_FAIL("ffmpeg could not make the fixture");
    kova_engine *e = kova_open_path(mkv.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    e->remote = 1;
    kova_stream *s = &e->streams[0];
    std::vector<kova::packet_ptr> packets;
    for (kova::packet_ptr pkt = kova::make_packet(); av_read_frame(e->fmt, pkt.get()) >= 0;
         pkt = kova::make_packet())
        packets.push_back(std::move(pkt));
    ASSERT_EQ(packets.size(), 3u);
    for (int pass = 0; pass < 2; pass++) {
        for (const kova::packet_ptr &pkt : packets) kova_subs_ingest_packet(e, s, pkt.get());
        ASSERT_EQ(s->nb_cues, 3) << "pass " << pass;
    }
    const struct {
        int64_t end;
        const char *text;
    } want[] = {{3 * S, "bottom line"}, {3 * S, "top line"}, {5 * S, "longer line"}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->cues[i].start_ticks, 1 * S) << i;
        EXPECT_EQ(s->cues[i].end_ticks, want[i].end) << i;
        EXPECT_STREQ(cue_text_field(&s->cues[i]), want[i].text) << i;
    }
    kova_close(e);
}

// Cues stored out of time order (a remote source sought forward, then back)
// still end where the next one in time starts.
TEST(CueStore, CutsFollowTimeNotStorageOrder)
{
    kova_stream s{};
    AVStream st{};
    AVCodecParameters par{};
    par.codec_id = AV_CODEC_ID_HDMV_PGS_SUBTITLE;
    st.codecpar = &par;
    s.st = &st;
    s.kind = KOVA_KIND_SUBTITLE;
    const span_ms added[] = {{10, 100000}, {2, 100000}, {6, 100000}, {4, 5}};
    for (const span_ms &a : added) {
        kova_cue cue{};
        cue.start_ticks = a.start * S;
        cue.end_ticks = a.end * S;
        ASSERT_EQ(kova_cue_append(&s, &cue), 1);
    }
    const span_ms want[] = {{10, 100000}, {2, 4}, {6, 10}, {4, 5}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.cues[i].start_ticks, want[i].start * S) << i;
        EXPECT_EQ(s.cues[i].end_ticks, want[i].end * S) << i;
    }
    kova_cues_release(&s);
}

// --- limits ----------------------------------------------------------------------------

// Growth from 64 by doubling; the subtitle after the cap is dropped, and so
// is every later one, without touching the stored ones; each is counted.
TEST(CueStore, ArrayGrowsByDoublingUpToTheCap)
{
    kova_stream s{};
    s.kind = KOVA_KIND_SUBTITLE;
    std::vector<int32_t> capacities;
    for (int i = 0; i < KOVA_MAX_CUES + 4; i++) {
        kova_cue cue{};
        cue.start_ticks = i;
        cue.end_ticks = i + 1;
        cue.text = strdup("x");
        const int stored = kova_cue_append(&s, &cue);
        ASSERT_EQ(stored, i < KOVA_MAX_CUES ? 1 : 0) << i;
        EXPECT_EQ(cue.text, nullptr);  // taken over or released
        if (capacities.empty() || capacities.back() != s.cues_cap) capacities.push_back(s.cues_cap);
    }
    std::vector<int32_t> want;
    for (int32_t c = 64; c <= KOVA_MAX_CUES; c *= 2) want.push_back(c);
    EXPECT_EQ(capacities, want);
    EXPECT_EQ(s.nb_cues, KOVA_MAX_CUES);
    EXPECT_EQ(s.nb_subtitles, KOVA_MAX_CUES);
    EXPECT_EQ(s.cues_dropped, 4);
    EXPECT_EQ(s.cues[KOVA_MAX_CUES - 1].start_ticks, KOVA_MAX_CUES - 1);
    kova_cues_release(&s);
    EXPECT_EQ(s.cues, nullptr);
    EXPECT_EQ(s.cue_bytes, 0);
}

// The cap counts subtitles: the empty cues that clear a picture (one after
// each PGS subtitle) do not use it up; entries stop at twice the cap.
TEST(CueStore, ClearingCuesDoNotCountAsSubtitles)
{
    kova_stream s{};
    s.kind = KOVA_KIND_SUBTITLE;
    int stored = 0;
    for (int i = 0; i < 2 * KOVA_MAX_CUES + 2; i++) {
        kova_cue cue{};
        cue.start_ticks = 2 * i;
        cue.end_ticks = 2 * i + 1;
        if (i % 2 == 0) cue.text = strdup("p");  // a subtitle, then the empty cue that clears it
        stored += kova_cue_append(&s, &cue);
    }
    EXPECT_EQ(stored, 2 * KOVA_MAX_CUES);
    EXPECT_EQ(s.nb_subtitles, KOVA_MAX_CUES);
    EXPECT_EQ(s.cues_dropped, 2);
    kova_cues_release(&s);
}

// The bytes a stream's cues hold and the length of one text cue are bounded.
TEST(CueStore, BytesAndTextLengthAreBounded)
{
    kova_stream s{};
    s.kind = KOVA_KIND_SUBTITLE;
    const std::string big(60000, 'b');
    int stored = 0;
    for (int i = 0; i < 2000; i++) {
        kova_cue cue{};
        cue.start_ticks = i;
        cue.end_ticks = i + 1;
        cue.text = strdup(big.c_str());
        stored += kova_cue_append(&s, &cue);
    }
    const int64_t each = static_cast<int64_t>(sizeof(kova_cue) + sizeof(int32_t) + big.size() + 1);
    EXPECT_EQ(stored, KOVA_MAX_STREAM_CUE_BYTES / each);
    EXPECT_EQ(s.cue_bytes, stored * each);
    EXPECT_EQ(s.cues_dropped, 2000 - stored);
    kova_cues_release(&s);

    for (const int len : {KOVA_MAX_CUE_TEXT, KOVA_MAX_CUE_TEXT + 1}) {
        kova_stream t{};
        t.kind = KOVA_KIND_SUBTITLE;
        for (const bool in_ass : {false, true}) {
            kova_cue cue{};
            cue.start_ticks = 0;
            cue.end_ticks = 1;
            (in_ass ? cue.ass : cue.text) = strdup(std::string(static_cast<size_t>(len), 't').c_str());
            EXPECT_EQ(kova_cue_append(&t, &cue), len <= KOVA_MAX_CUE_TEXT ? 1 : 0) << len << " ass " << in_ass;
        }
        kova_cues_release(&t);
    }
}

// A source with a text cue longer than the limit: the scan keeps the others,
// and the stream document and the last error say that one was dropped.
TEST(CueStore, ScanReportsTheCuesALimitDropped)
{
    kt::temp_dir dir;
    const std::string path = dir.file("long.srt");
    std::ofstream(path, std::ios::binary) << "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:03,000 --> "
                                             "00:00:04,000\n"
                                          << std::string(KOVA_MAX_CUE_TEXT + 10, 'w')
                                          << "\n\n3\n00:00:05,000 --> 00:00:06,000\nthird\n\n";
    kova_engine *e = kova_open_path(path.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_sub_count(e), 2);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_NOMEM);
    EXPECT_EQ(std::string(kova_last_error(e)).rfind("subtitle stream 0: 1 cues dropped at the store's limits", 0), 0u)
        << kova_last_error(e);
    rapidjson::Document doc;
    doc.Parse(kova_stream_json(e, 0));
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc["cues_dropped"].GetInt(), 1);
    kova_close(e);
}

// As many cues as FFmpeg lists: 5000, more than the old cap of 4096.
TEST(CueStore, FiveThousandCuesAreAllKept)
{
    KT_REQUIRE_MEDIA("subs_many.mkv");
    kt::engine e("subs_many.mkv");
    const std::vector<span_ms> want = ffmpeg_srt_times(kt::media("subs_many.mkv"), "0:s:0");
    ASSERT_EQ(want.size(), 5000u);
    EXPECT_EQ(kova_sub_count(e), 5000);
    const kova_stream *s = e.stream(0);
    EXPECT_EQ(s->cues[4999].start_ticks, want[4999].start * MS);
    EXPECT_EQ(s->cues[4999].end_ticks, want[4999].end * MS);
    EXPECT_STREQ(s->cues[4999].text, "cue 4999");
    rapidjson::Document doc;
    doc.Parse(kova_stream_json(e, 0));
    EXPECT_EQ(doc["cues_dropped"].GetInt(), 0);
}

// Cues before the start time: clamped to 0, the one wholly before it gets
// the scan's default second; a cue without a length gets one second too.
TEST(CueStore, CuesBeforeTheStartAndWithoutLength)
{
    KT_REQUIRE_MEDIA("subs_early.mkv");
    kt::engine e("subs_early.mkv");
    ASSERT_EQ(e->start_time_ticks, 3 * S);
    ASSERT_EQ(kova_sub_count(e), 3);
    const kova_stream *s = e.stream(1);
    const span_ms want[] = {{0, 1000}, {0, 500}, {1000, 2000}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->cues[i].start_ticks, want[i].start * MS) << i;
        EXPECT_EQ(s->cues[i].end_ticks, want[i].end * MS) << i;
    }
}

// The ingest's defaults: the packet duration, else 3 seconds. The cue wholly
// before the start gets its packet's 0.5 s after 0, the times of the cue
// across the start (clamped to 0 .. 0.5 s): a different text, so no repeat.
TEST(CueStore, IngestDefaultLengths)
{
    KT_REQUIRE_MEDIA("subs_early.mkv");
    kt::engine e("subs_early.mkv");
    e->remote = 1;
    kova_stream *s = e.stream(1);
    kova::packet_ptr pkt = kova::make_packet();
    while (av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == 1) {
            if (pkt->pts == 4000) pkt->duration = 0;
            kova_subs_ingest_packet(e, s, pkt.get());
        }
        av_packet_unref(pkt.get());
    }
    ASSERT_EQ(s->nb_cues, 3);
    EXPECT_EQ(s->cues[0].start_ticks, 0);
    EXPECT_EQ(s->cues[0].end_ticks, 500 * MS);
    EXPECT_STREQ(s->cues[0].text, "before the start");
    EXPECT_EQ(s->cues[1].start_ticks, 0);
    EXPECT_EQ(s->cues[1].end_ticks, 500 * MS);
    EXPECT_STRNE(s->cues[1].text, "before the start");
    EXPECT_EQ(s->cues[2].start_ticks, 1 * S);
    EXPECT_EQ(s->cues[2].end_ticks, 4 * S);  // no length at all: 3 s
}

// A packet without a pts takes the subtitle's own time, which FFmpeg keeps
// in microseconds; with neither, nothing is stored.
TEST(CueStore, PacketWithoutPts)
{
    KT_REQUIRE_MEDIA("subs_early.mkv");
    kt::engine e("subs_early.mkv");
    e->remote = 1;
    kova_stream *s = e.stream(1);
    kova::packet_ptr pkt = kova::make_packet();
    int seen = 0;
    while (av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == 1) {
            pkt->pts = AV_NOPTS_VALUE;
            pkt->dts = AV_NOPTS_VALUE;
            kova_subs_ingest_packet(e, s, pkt.get());
            seen++;
        }
        av_packet_unref(pkt.get());
    }
    ASSERT_EQ(seen, 3);
    EXPECT_EQ(s->nb_cues, 0);
}

// A PGS display set ends with its END segment, a packet of its own in a .sup
// file; the decoder dates the subtitle from the set's first segment, in
// FFmpeg's microseconds. END packets without a pts give the same cues.
TEST(CueStore, PacketWithoutPtsTakesTheSubtitlesMicroseconds)
{
    KT_REQUIRE_MEDIA("pgs_open.sup");
    kt::engine e("pgs_open.sup");
    e->remote = 1;
    kova_stream *s = e.stream(0);
    ASSERT_EQ(s->st->time_base.den, 90000);
    kova::packet_ptr pkt = kova::make_packet();
    int stripped = 0;
    ASSERT_GE(av_seek_frame(e->fmt, -1, 0, AVSEEK_FLAG_BYTE), 0);
    while (av_read_frame(e->fmt, pkt.get()) >= 0) {
        if (pkt->size > 0 && pkt->data[0] == 0x80) {  // END segment
            pkt->pts = pkt->dts = AV_NOPTS_VALUE;
            stripped++;
        }
        kova_subs_ingest_packet(e, s, pkt.get());
        av_packet_unref(pkt.get());
    }
    ASSERT_EQ(stripped, 3);
    ASSERT_EQ(s->nb_cues, 3);
    const int64_t starts[] = {0, 2 * S, 4 * S};
    for (int i = 0; i < 3; i++) EXPECT_EQ(s->cues[i].start_ticks, starts[i]) << i;
}

// The decoder-less stream: the query scans once, finds nothing and never
// scans again.
TEST(CueStore, StreamWithoutDecoderScansOnce)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine e("av.mkv");
    e.stream(2)->st->codecpar->codec_id = AV_CODEC_ID_HDMV_TEXT_SUBTITLE;  // FFmpeg has no decoder for it
    EXPECT_EQ(kova_sub_count(e), 0);
    EXPECT_EQ(e->subs.scanned, 1);
    kt::seek_watch watch;
    EXPECT_EQ(kova_sub_count(e), 0);
    EXPECT_EQ(kova_subs_load(e, e.stream(2)), 0);
    EXPECT_TRUE(watch.calls().empty());
    EXPECT_EQ(kova_subs_load(e, e.stream(0)), KOVA_E_ARG);
    EXPECT_EQ(kova_subs_ensure(e, nullptr), KOVA_E_ARG);
}

// Two subtitle streams are filled by one scan; the status document says so.
TEST(CueStore, OneScanFillsEveryStream)
{
    KT_REQUIRE_MEDIA("full.mkv");
    kt::engine e("full.mkv");
    rapidjson::Document doc;
    doc.Parse(kova_status_json(e));
    EXPECT_EQ(doc["subs_scanned"].GetInt(), 0);
    char out[512];
    ASSERT_EQ(kova_next_subtitle(e, 3, out, sizeof out), 0);
    EXPECT_EQ(e.stream(4)->nb_cues, 2);
    EXPECT_EQ(e.stream(5)->nb_cues, 1);
    kt::seek_watch watch;
    ASSERT_EQ(kova_next_subtitle(e, 5, out, sizeof out), 0);
    EXPECT_TRUE(watch.calls().empty());
    doc.Parse(kova_status_json(e));
    EXPECT_EQ(doc["subs_scanned"].GetInt(), 1);
}

// The scan counts subtitle packets against its cap of 200,000: the cue after
// 215,000 audio packets is found.
TEST(CueStore, PacketCapCountsSubtitlePackets)
{
    KT_REQUIRE_MEDIA("subs_long.mkv");
    kt::engine e("subs_long.mkv");
    ASSERT_EQ(kova_sub_count(e), 2);
    EXPECT_EQ(e->streams[1].cues[1].start_ticks, 215 * S);
    EXPECT_STREQ(e->streams[1].cues[1].text, "after the cap");
    // The other streams are read again afterwards.
    EXPECT_EQ(e->fmt->streams[0]->discard, AVDISCARD_DEFAULT);
}

// --- the scan and playback ----------------------------------------------------------------

// A transport stream whose audio starts 0.5 s before its video: after the
// scan, playback starts at the first packet of the source: the first picture
// is shown and the audio starts with its first frame. (A seek to the start
// time lands near the video's first packet, past the first 0.4 s of audio.)
TEST(CueStore, ScanRewindStartsATransportStreamAtItsFirstPacket)
{
    KT_REQUIRE_MEDIA("late_video.ts");
    const std::string file = kt::media("late_video.ts");
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        kt::recording_host host;
        kt::player e(kova_open_path(file.c_str(), nullptr));
        ASSERT_NE(e.get(), nullptr);
        ASSERT_GT(kova_sub_count(e), 0);
        ASSERT_EQ(host.install(e), 0);
        ASSERT_EQ(video ? kova_select(e, -1, -2, -2, -2) : kova_select(e, -2, -1, -2, -2), 0);
        kt::pump_to_end(e);
        const std::vector<kt::call> got = host.calls(video ? kt::slot::video_present : kt::slot::audio_write);
        const std::vector<int64_t> frames = kt::ffprobe_frame_ticks(file, video ? 0 : 1);
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(got.front().pts, frames.front());
        if (video) {
            EXPECT_EQ(got.size(), frames.size());
        }
    }
}

// Selecting a subtitle stream in the middle of playback scans the source
// through a second demuxer on the same file: playback goes on undisturbed,
// with no flush, discontinuity or epoch step, every picture once and in
// order from where it was.
TEST(CueStore, ScanDuringPlaybackLeavesPlaybackAlone)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::recording_host host;
    int64_t played = 0;
    host.audio_clock_follows_writes().audio_clock_plays(&played);
    kt::player e(kova_open_path(kt::media("av.mkv").c_str(), nullptr));
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_play(e), 0);
    while (played < 3 * S) {
        ASSERT_GE(kova_pump(e, 0), 0);
        played += S / 50;
    }
    const int64_t clock = kova_clock_now(e);
    ASSERT_GT(clock, 2 * S);
    const std::vector<kt::call> before = host.calls(kt::slot::video_present);
    ASSERT_FALSE(before.empty());
    const uint32_t epoch = e->epoch;
    host.clear_log();
    ASSERT_EQ(kova_select(e, -1, -1, 2, -1), 0);
    ASSERT_GE(kova_pump(e, 0), 0);
    EXPECT_EQ(e->subs.scanned, 1);
    EXPECT_EQ(e.get()->streams[2].nb_cues, 2);
    EXPECT_EQ(e->epoch, epoch);
    // One more second of playback.
    const int64_t until = played + S;
    while (played < until) {
        ASSERT_GE(kova_pump(e, 0), 0);
        played += S / 50;
    }

    const std::vector<kt::call> pictures = host.calls(kt::slot::video_present);
    const std::vector<kt::call> audio = host.calls(kt::slot::audio_write);
    ASSERT_GE(pictures.size(), 20u);
    ASSERT_GE(audio.size(), 20u);
    EXPECT_TRUE(host.calls(kt::slot::audio_flush).empty());
    EXPECT_TRUE(host.calls(kt::slot::audio_discontinuity).empty());
    // The next picture is the one after the last shown, at 25 pictures a second.
    EXPECT_EQ(pictures.front().pts, before.back().pts + S / 25);
    for (size_t i = 1; i < pictures.size(); i++) EXPECT_EQ(pictures[i].pts, pictures[i - 1].pts + S / 25) << i;
    for (size_t i = 1; i < audio.size(); i++) EXPECT_GT(audio[i].pts, audio[i - 1].pts) << i;
    EXPECT_EQ(kova_sub_count(e), 2);
    EXPECT_STREQ(kova_last_error(e), "");
}

// A source read through the host's callbacks counts as remote unless the
// configuration says otherwise; as a local one it is scanned like a path
// (under the scan's read deadline) and plays from its start afterwards.
TEST(CueStore, HostIoSourceScansAndPlaysOn)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::memory_io mem = kt::memory_io::from_file(kt::media("av.mkv"));
    const kova_io io = mem.io();
    kt::recording_host host;
    kt::player remote(kova_open_io(&io, "av.mkv", nullptr));
    ASSERT_NE(remote.get(), nullptr);
    EXPECT_EQ(kova_sub_count(remote), 0);
    EXPECT_EQ(remote->subs.scanned, 0);
    remote.close();
    mem.pos = 0;
    kt::player e(kova_open_io(&io, "av.mkv", R"({"remote":false})"));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(kova_sub_count(e), 2);
    EXPECT_EQ(e->read_deadline_ns, 0);
    EXPECT_STREQ(kova_sub_text(e, 1), "<i>Second</i> cue");
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -1, -2, -2, -2), 0);
    kt::pump_to_end(e);
    const std::vector<kt::call> shown = host.calls(kt::slot::video_present);
    ASSERT_EQ(shown.size(), 150u);
    EXPECT_EQ(shown.front().pts, 0);
}

// A host-I/O source too slow for the scan's 4 s read deadline: the scan
// stops with the cues it has (the one at 215 s is not reached), playback
// afterwards reads the whole source from its start, and a later query
// finishes the scan.
TEST(CueStore, HostIoScanStopsAtItsDeadline)
{
    KT_REQUIRE_MEDIA("subs_long.mkv");
    kt::memory_io mem = kt::memory_io::from_file(kt::media("subs_long.mkv"));
    mem.slow_from = 400000;  // past the headers and the probe
    mem.slow_us = 20000;
    mem.slow_chunk = 4096;
    const kova_io io = mem.io();
    kt::recording_host host;
    kt::player e(kova_open_io(&io, "subs_long.mkv", R"({"remote":false})"));
    ASSERT_NE(e.get(), nullptr);
    EXPECT_EQ(kova_sub_count(e), 1);
    EXPECT_EQ(e->read_deadline_ns, 0);
    EXPECT_EQ(e->subs.scan_cut, 1);
    mem.slow_from = -1;
    // The audio drives the clock: playback runs as fast as the pump goes
    // (the system clock starts at the open and would take 220 s).
    host.audio_clock_follows_writes();
    ASSERT_EQ(host.install(e), 0);
    const kt::pump_run run = kt::pump_to_end(e);
    EXPECT_EQ(run.last, 2);
    EXPECT_TRUE(run.errors.empty());
    const std::vector<kt::call> writes = host.calls(kt::slot::audio_write);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().pts, 0);
    EXPECT_GE(writes.back().pts, 219 * S);
    // The read the deadline cut off left no error behind that the end of
    // playback would take for a looping container.
    EXPECT_EQ(e->guard_tripped, 0);
    EXPECT_STREQ(kova_last_error(e), "");
    // The next query goes on where the scan stopped and finds the cue at
    // 215 s, storing the first one only once.
    ASSERT_EQ(kova_sub_count(e), 2);
    EXPECT_EQ(e->subs.scan_cut, 0);
    EXPECT_EQ(e->streams[1].cues[0].start_ticks, 1 * S);
    EXPECT_EQ(e->streams[1].cues[1].start_ticks, 215 * S);
    EXPECT_STREQ(e->streams[1].cues[1].text, "after the cap");
}

// --- a remote source -----------------------------------------------------------------------

// Served over HTTP the source is never scanned: the cues of the selected
// subtitle stream arrive through the pump as it reads, the same ones a scan
// of the local file finds; a seek back and a replay store none twice.
TEST(CueStore, RemoteSourceIngestsThroughThePump)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::engine local("av.mkv");
    ASSERT_EQ(kova_sub_count(local), 2);

    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kt::recording_host host;
    kt::player e(kova_open_path(server.url("av.mkv").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->remote, 1);
    host.audio_clock_follows_writes(); // played as fast as the pump goes
    ASSERT_EQ(host.install(e), 0);
    ASSERT_EQ(kova_select(e, -1, -1, 2, -1), 0);
    EXPECT_EQ(kova_sub_count(e), 0);  // nothing read yet, and no scan
    kt::pump_to_end(e);
    const kova_stream *s = &e.get()->streams[2];
    ASSERT_EQ(s->nb_cues, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(s->cues[i].start_ticks, local.stream(2)->cues[i].start_ticks);
        EXPECT_EQ(s->cues[i].end_ticks, local.stream(2)->cues[i].end_ticks);
        EXPECT_STREQ(s->cues[i].text, local.stream(2)->cues[i].text);
        EXPECT_STREQ(s->cues[i].ass, local.stream(2)->cues[i].ass);
    }
    ASSERT_EQ(kova_seek(e, 0, 0), 0);
    kt::pump_to_end(e);
    EXPECT_EQ(s->nb_cues, 2);
    EXPECT_EQ(e->subs.scanned, 0);
}

// An accurate seek on a remote source decodes from the key frame before the
// target: the cue whose packet lies between them (3 s, after the key frame
// at 2 s, before the target 3.5 s) is read by the landing and kept, as
// playback from the start would have.
TEST(CueStore, SeekLandingKeepsTheCuesItReads)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kt::player e(kova_open_path(server.url("av.mkv").c_str(), nullptr));
    ASSERT_NE(e.get(), nullptr);
    ASSERT_EQ(e->remote, 1);
    ASSERT_EQ(kova_install_fake_backend(e, nullptr), 0);  // software video
    ASSERT_EQ(kova_select(e, -1, -1, 2, -1), 0);
    ASSERT_EQ(kova_seek(e, 35 * S / 10, 0), 0);
    ASSERT_GE(kova_last_seek_landed_ticks(e), 34 * S / 10);
    const kova_stream *s = &e.get()->streams[2];
    ASSERT_EQ(s->nb_cues, 1);
    EXPECT_EQ(s->cues[0].start_ticks, 3 * S);
    EXPECT_EQ(kova_cue_current(s, 35 * S / 10), 0);
}

} // namespace
