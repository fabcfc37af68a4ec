// Stream objects with their HDR description, the info document, chapters,
// attachments, bad arguments, hostile metadata and the `kova info` command.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/av.h"
#include "engine/engine.h"
#include "describe/describe.h"
#include "pipeline/pipeline.h"
#include "support/media.h"
#include "support/memory_io.h"

namespace {

using json = rapidjson::Value;
using kt::media;

// Owns the engine for the length of a scope, so a failed ASSERT that leaves the test early still
// reaches kova_close. Copying is deleted because two holders would close the same engine twice.
struct engine_ptr {
    kova_engine *e = nullptr;
    explicit engine_ptr(kova_engine *p) : e(p) {}
    ~engine_ptr() { kova_close(e); }
    engine_ptr(const engine_ptr &) = delete;
    engine_ptr &operator=(const engine_ptr &) = delete;
    // Gives the tests the engine's own fields (streams, fmt, doc_buf). It dereferences the handle
    // unchecked, so each test asserts that e.e is not null before using it.
    kova_engine *operator->() const { return e; }
};

// Frees the frame together with the side data attached to it, because av_frame_free drops the
// frame's references.
struct frame_ptr {
    AVFrame *f = av_frame_alloc();
    ~frame_ptr() { av_frame_free(&f); }
};

// Parses strictly: RFC 8259 and valid UTF-8.
bool parse_strict(rapidjson::Document &doc, const char *text)
{
    // RapidJSON passes string bytes through unchecked by default; this flag turns invalid UTF-8
    // into a parse error. Parsing into a document that is already in use replaces its root, so
    // pointers that find() returned from the earlier content must not be used afterwards.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text);
    return !doc.HasParseError();
}

// Looks a member up without tripping RapidJSON's assertions. The result points into the document
// and lives no longer than its present content.
const json *find(const json &obj, const char *key)
{
    // FindMember asserts that it is called on an object, so any other value is answered as if the
    // member were absent.
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string str_of(const json &obj, const char *key)
{
    const json *v = find(obj, key);
    // "<missing>" keeps an absent or non-string member apart from one that is present and empty,
    // which several tests expect as "". Taking the length from the value keeps text after an
    // embedded zero byte.
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string("<missing>");
}

long long int_of(const json &obj, const char *key)
{
    const json *v = find(obj, key);
    // LLONG_MIN stands for a member that is absent or not a 64-bit integer. 0 and -1 would not do,
    // as both are real answers in these documents.
    return v && v->IsInt64() ? v->GetInt64() : LLONG_MIN;
}

// Lists the names in document order and keeps duplicates, so comparing with a fixed vector checks
// presence, order and uniqueness at once. A value that is not an object gives an empty list.
std::vector<std::string> keys_of(const json &obj)
{
    std::vector<std::string> keys;
    if (obj.IsObject())
        for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
    return keys;
}

// The text of member "hdr" up to "hdr10plus_present", as the engine wrote it.
std::string hdr_text(const std::string &stream_json)
{
    // Searches the raw text instead of the parsed document, so number format and member order
    // count too. The closing quote in the pattern keeps it from matching "hdr10plus_present".
    const size_t a = stream_json.find("\"hdr\":");
    const size_t b = stream_json.find(",\"hdr10plus_present\":");
    if (a == std::string::npos || b == std::string::npos || b < a) return "<missing>";
    // 6 is the length of "hdr": with its quotes and colon. For "hdr":null,"hdr10plus_present":0
    // the positions are a = 0 and b = 10, so 10 - 0 - 6 = 4 characters remain: null.
    return stream_json.substr(a + 6, b - a - 6);
}

// Stream-level side data, where this FFmpeg keeps it.
uint8_t *add_stream_side_data(AVStream *st, AVPacketSideDataType type, size_t size)
{
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    // The returned bytes belong to the stream's parameters and are freed with them; the caller
    // only fills them in.
    AVPacketSideData *sd = av_packet_side_data_new(&st->codecpar->coded_side_data,
                                                   &st->codecpar->nb_coded_side_data, type, size, 0);
    return sd ? sd->data : nullptr;
#else
    return av_stream_new_side_data(st, type, size);
#endif
}

// The mastering values every HDR fixture carries (R, G, B, white point,
// 0.0001 to 1000 cd/m2) and the light level (1000, 400), in fixed units.
const std::string kPq = "{\"transfer\":\"pq\",\"transfer_code\":1,\"primaries\":9,\"matrix\":9,\"full_range\":0";
// Chromaticities count in steps of 1/50000 (34000 is 0.68) and luminances in steps of 1/10000
// cd/m2 (10000000 is 1000). The text starts with a comma and closes its own object only, so it can
// be appended to kPq, which leaves the outer brace open for the caller's final "}".
const std::string kMastering = ",\"mastering\":{\"prim_x\":[34000,13250,7500],\"prim_y\":[16000,34500,3000],"
                               "\"wp_x\":15635,\"wp_y\":16450,\"min_lum\":1,\"max_lum\":10000000}";
// Light levels are whole cd/m2, without the scaling that the luminances in kMastering have.
const std::string kCll = ",\"cll\":{\"max_cll\":1000,\"max_fall\":400}";

// --- HDR description of the fixtures ----------------------------------------

struct hdr_fixture {
    const char *file;
    std::string hdr; // the "hdr" member exactly
};

// Opens each fixture with default settings and compares the "hdr" text of stream 0 character by
// character. The same mastering and light values are expected whether they come from the
// bitstream, the container or both.
TEST(DescribeHdr, FixturesReportTheirMetadata)
{
    // "null" is the expected text for a stream with neither an HDR transfer nor HDR records. A
    // bare PQ or HLG stream still gets an object, holding its colour members alone.
    const hdr_fixture cases[] = {
        {"h264.mp4", "null"},
        {"hevc_pq_bare.mkv", kPq + "}"},
        {"hevc_hlg.mkv", "{\"transfer\":\"hlg\",\"transfer_code\":2,\"primaries\":9,\"matrix\":9,\"full_range\":0}"},
        // completed by the probe from the first decoded picture's SEI
        {"hevc_pq_sei.mkv", kPq + kMastering + kCll + "}"},
        // stream side data; Matroska's reduced fractions give the same units
        {"hevc_pq_stream.mp4", kPq + kMastering + kCll + "}"},
        {"hevc_pq_stream.mkv", kPq + kMastering + kCll + "}"},
        {"hevc_pq_both.mkv", kPq + kMastering + kCll + "}"},
        {"hevc_dovi.mp4",
         kPq + ",\"dovi\":{\"profile\":8,\"level\":6,\"bl_compatibility_id\":1,\"rpu_present\":1}}"},
    };
    for (const hdr_fixture &c : cases) {
        SCOPED_TRACE(c.file);
        // A missing fixture counts as a failure, but the loop goes on so that the other files are
        // still checked.
        if (!kt::have_media(c.file)) {
            ADD_FAILURE() << "fixture missing";
            continue;
        }
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        // Copied into a string because the document is written to a buffer inside the engine that
        // the next document call uses again.
        const std::string doc = kova_stream_json(e.e, 0);
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, doc.c_str())) << doc;
        EXPECT_EQ(hdr_text(doc), c.hdr);
        EXPECT_EQ(int_of(d, "hdr10plus_present"), 0);
    }
}

// Covers both halves of the probe: it must decode far enough to find the mastering and light
// records, and then leave the demuxer so that reading begins with the first packet again.
TEST(DescribeHdr, ProbeCompletesFromTheFirstPictureAndRewinds)
{
    KT_REQUIRE_MEDIA("hevc_pq_sei.mkv");
    const std::string path = media("hevc_pq_sei.mkv");
    engine_ptr e(kova_open_path(path.c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    kova_stream *s = &e->streams[0];
    // Asserted before anything else, because the zeros expected at the end of the test mean
    // something only if the probe had set these flags.
    ASSERT_EQ(s->hdr.has_mastering, 1);
    ASSERT_EQ(s->hdr.has_cll, 1);

    // The reference: the same file opened by FFmpeg alone, read from the
    // start. The engine's demuxer must hand out the same packets.
    AVFormatContext *ref = nullptr;
    ASSERT_EQ(avformat_open_input(&ref, path.c_str(), nullptr, nullptr), 0);
    // The packets FFmpeg reads while it examines the streams are kept and handed out again by
    // av_read_frame, so the reference still starts at the beginning of the file.
    ASSERT_GE(avformat_find_stream_info(ref, nullptr), 0);
    AVPacket *a = av_packet_alloc();
    AVPacket *b = av_packet_alloc();
    // Several packets in a row are compared, so that one lost or repeated by the probe shows up as
    // a difference in timestamps or bytes.
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        // Reads from the engine's own demuxer and so uses its packets up. Nothing later in this
        // test needs them.
        ASSERT_EQ(av_read_frame(e->fmt, a), 0);
        ASSERT_EQ(av_read_frame(ref, b), 0);
        EXPECT_EQ(a->stream_index, b->stream_index);
        EXPECT_EQ(a->pts, b->pts);
        EXPECT_EQ(a->dts, b->dts);
        // Must stop the test on a mismatch: the memcmp below uses the size of a for both packets
        // and would otherwise read past a shorter b.
        ASSERT_EQ(a->size, b->size);
        EXPECT_EQ(memcmp(a->data, b->data, static_cast<size_t>(a->size)), 0);
        // A packet has to give up its data before av_read_frame fills it again, or the old buffer
        // leaks.
        av_packet_unref(a);
        av_packet_unref(b);
    }
    av_packet_free(&a);
    av_packet_free(&b);
    avformat_close_input(&ref);

    // The container itself carries nothing: the metadata came from decoding.
    kova_hdr_from_params(s);
    // Reading the parameters replaces the record instead of merging into it: the mastering and
    // light flags go from 1 back to 0, while PQ stays because the transfer is a stream parameter.
    EXPECT_EQ(s->hdr.transfer, 1);
    EXPECT_EQ(s->hdr.has_mastering, 0);
    EXPECT_EQ(s->hdr.has_cll, 0);
}

// Side data given to a stream's parameters, read by kova_hdr_from_params.
struct param_case {
    const char *name;
    AVPacketSideDataType type;
    size_t size; // 0: the record's full size
    // Taken off size for both the allocation and the clearing. 1 is enough to make a record
    // incomplete.
    int shorten; // bytes fewer than that
    const char *members; // what "hdr" shows after the SDR stream's colour members, or null for "hdr":null
};

// Attaches one record to an SDR stream after opening, has the description read again and checks
// the text. A complete record yields an "hdr" object although the transfer is SDR; one that is a
// byte short leaves "hdr" null.
TEST(DescribeHdr, StreamSideDataSizesAndSdrStreams)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const param_case cases[] = {
        // light level on an SDR stream: an "hdr" object with "transfer":"sdr"
        {"cll", AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata), 0,
         ",\"cll\":{\"max_cll\":1000,\"max_fall\":400}"},
        {"short cll", AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata), 1, nullptr},
        // neither primaries nor luminance flagged: the record still counts
        {"mastering without flags", AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata), 0,
         ",\"mastering\":{\"prim_x\":[0,0,0],\"prim_y\":[0,0,0],\"wp_x\":0,\"wp_y\":0,\"min_lum\":0,\"max_lum\":0}"},
        {"short mastering", AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata), 1, nullptr},
        // the record is 8 bytes on FFmpeg 5.1, 9 on later releases
        {"dovi", AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord), 0,
         ",\"dovi\":{\"profile\":5,\"level\":9,\"bl_compatibility_id\":0,\"rpu_present\":1}"},
        {"short dovi", AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord), 1, nullptr},
    };
    for (const param_case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_ptr e(kova_open_path(media("h264.mp4").c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        AVStream *st = e->streams[0].st;
        // The engine has already read its parameters by now, so the new record shows only through
        // the explicit kova_hdr_from_params call further down.
        uint8_t *d = add_stream_side_data(st, c.type, c.size - static_cast<size_t>(c.shorten));
        ASSERT_NE(d, nullptr);
        // The expected texts contain zeros for the fields that are not set below, so the whole
        // record is cleared first.
        memset(d, 0, c.size - static_cast<size_t>(c.shorten));
        // The shortened light record is left cleared: its 7 bytes cannot hold the two 4-byte
        // fields, and writing MaxFALL would run past the end.
        if (c.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL && !c.shorten) {
            auto *cll = reinterpret_cast<AVContentLightMetadata *>(d);
            cll->MaxCLL = 1000;
            cll->MaxFALL = 400;
        } else if (c.type == AV_PKT_DATA_DOVI_CONF) {
            // Filled in for the shortened record too, as these one-byte fields lie before the
            // missing last byte. The short case therefore carries plausible values and has to be
            // refused for its size.
            auto *dv = reinterpret_cast<AVDOVIDecoderConfigurationRecord *>(d);
            dv->dv_profile = 5;
            dv->dv_level = 9;
            dv->rpu_present_flag = 1;
        }
        kova_hdr_from_params(&e->streams[0]);
        const std::string doc = kova_stream_json(e.e, 0);
        const AVCodecParameters *par = st->codecpar;
        // Primaries and matrix are taken from the stream itself, so the test does not depend on
        // which colour codes the H.264 fixture declares. The object stays open for the members of
        // the case.
        const std::string sdr = "{\"transfer\":\"sdr\",\"transfer_code\":0,\"primaries\":" +
                                std::to_string(par->color_primaries) + ",\"matrix\":" +
                                std::to_string(par->color_space) + ",\"full_range\":0";
        EXPECT_EQ(hdr_text(doc), c.members ? sdr + c.members + "}" : "null");
    }
}

// --- HDR from decoded pictures --------------------------------------------

enum side_kind {
    MDM,           // the fixtures' mastering values, both flags
    MDM_REDUCED,   // the same values as reduced fractions (17/25 ...)
    MDM_NO_LUM,    // primaries only
    MDM_HUGE,      // chromaticities far outside any range
    MDM_SHORT,     // a record cut short
    CLL,           // 1000 / 400
    CLL_LATER,     // 500 / 200
    CLL_SHORT,
    // Created with FFmpeg's default content; the tests look only at whether it is present.
    HDR10PLUS,
    DOVI_RPU,
    DOVI_META,
    SEI_UNREGISTERED,
};

// Attaches one entry of side data for each call. DecodedPicturesCompleteTheRecord checks the count
// on the frame afterwards, since failures in here are not reported.
void add_frame_side_data(AVFrame *f, side_kind k)
{
    // Writes the fixture values over the chosen denominators. With den_c = 50000 the products
    // reach 34500 * 50000 = 1725000000, which still fits an int; a den_c above 62246 would
    // overflow. Without lum the luminance flag stays unset, and the tests expect 0 for both
    // limits.
    auto set_mdm = [](AVMasteringDisplayMetadata *m, int den_c, int den_l, bool lum) {
        const int px[3] = {34000, 13250, 7500}, py[3] = {16000, 34500, 3000};
        for (int i = 0; i < 3; i++) {
            m->display_primaries[i][0] = av_make_q(px[i] * den_c / 50000, den_c);
            m->display_primaries[i][1] = av_make_q(py[i] * den_c / 50000, den_c);
        }
        m->white_point[0] = av_make_q(15635 * den_c / 50000, den_c);
        m->white_point[1] = av_make_q(16450 * den_c / 50000, den_c);
        m->has_primaries = 1;
        if (lum) {
            // With den_l = 1 this is 1/10000, reported as 1 in fixed units, and the maximum is
            // 1000/1, reported as 10000000.
            m->min_luminance = av_make_q(den_l, 10000 * den_l);
            m->max_luminance = av_make_q(1000 * den_l, den_l);
            m->has_luminance = 1;
        }
    };
    switch (k) {
    case MDM: set_mdm(av_mastering_display_metadata_create_side_data(f), 50000, 1, true); break;
    case MDM_REDUCED: {
        AVMasteringDisplayMetadata *m = av_mastering_display_metadata_create_side_data(f);
        set_mdm(m, 50000, 1, true);
        // 34000/50000 becomes 17/25 and 13250/50000 becomes 53/200. The engine has to scale the
        // fraction, 17 * 50000 / 25 = 34000, because the numerator alone is no longer in fixed
        // units. INT_MAX as the limit keeps the reduction exact.
        for (auto &p : m->display_primaries) {
            av_reduce(&p[0].num, &p[0].den, p[0].num, p[0].den, INT_MAX);
            av_reduce(&p[1].num, &p[1].den, p[1].num, p[1].den, INT_MAX);
        }
        for (auto &w : m->white_point) av_reduce(&w.num, &w.den, w.num, w.den, INT_MAX);
        m->max_luminance = av_make_q(1000, 1);
        break;
    }
    case MDM_NO_LUM: set_mdm(av_mastering_display_metadata_create_side_data(f), 50000, 1, false); break;
    case MDM_HUGE: {
        AVMasteringDisplayMetadata *m = av_mastering_display_metadata_create_side_data(f);
        // 100000 * 50000 is 5000000000, beyond 32 bits, so 2147483647 is expected. The white point
        // goes the other way and ends at -2147483648.
        for (auto &p : m->display_primaries) p[0] = p[1] = av_make_q(100000, 1);
        m->white_point[0] = m->white_point[1] = av_make_q(-100000, 1);
        m->min_luminance = av_make_q(0, 1);
        // 2147483647 * 10000 = 21474836470000 is expected in full, so the luminance limits need 64
        // bits where the chromaticities are held to 32.
        m->max_luminance = av_make_q(INT_MAX, 1);
        m->has_primaries = m->has_luminance = 1;
        break;
    }
    // 40 bytes are fewer than the structure has, so reading it as a whole record would run past
    // the buffer.
    case MDM_SHORT: av_frame_new_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, 40); break;
    case CLL: {
        AVContentLightMetadata *c = av_content_light_metadata_create_side_data(f);
        c->MaxCLL = 1000;
        c->MaxFALL = 400;
        break;
    }
    case CLL_LATER: {
        AVContentLightMetadata *c = av_content_light_metadata_create_side_data(f);
        c->MaxCLL = 500;
        c->MaxFALL = 200;
        break;
    }
    // 4 bytes have room for MaxCLL but not for MaxFALL.
    case CLL_SHORT: av_frame_new_side_data(f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, 4); break;
    case HDR10PLUS: av_dynamic_hdr_plus_create_side_data(f); break;
    // The bytes are not filled in and no test relies on them. The presence of the buffer alone
    // sets rpu_present, with profile and level expected as 0 on a stream that has no configuration
    // record.
    case DOVI_RPU: av_frame_new_side_data(f, AV_FRAME_DATA_DOVI_RPU_BUFFER, 32); break;
    case DOVI_META: {
        size_t size = 0;
        AVDOVIMetadata *m = av_dovi_metadata_alloc(&size);
        // The metadata is a plain FFmpeg allocation, so it is wrapped in a buffer that the frame
        // can own. The null callback selects FFmpeg's default free function.
        AVBufferRef *buf = av_buffer_create(reinterpret_cast<uint8_t *>(m), size, nullptr, nullptr, 0);
        // On success the frame takes over the reference. On failure it remains with the caller and
        // has to be released here.
        if (!av_frame_new_side_data_from_buf(f, AV_FRAME_DATA_DOVI_METADATA, buf)) av_buffer_unref(&buf);
        break;
    }
    // Carries no HDR value. It serves to show that the host is called for side data of other types
    // as well.
    case SEI_UNREGISTERED: av_frame_new_side_data(f, AV_FRAME_DATA_SEI_UNREGISTERED, 24); break;
    }
}

// Serves as the backend's ctx: it counts the calls and keeps a copy of the latest record for
// comparison after the call has returned.
struct hdr_recorder {
    int calls = 0;
    kova_hdr last{};
};

int32_t record_hdr(void *ctx, const kova_hdr *hdr)
{
    auto *r = static_cast<hdr_recorder *>(ctx);
    r->calls++;
    r->last = *hdr;
    return 0;
}

// One scenario: the file supplies the starting record, then the listed frames are applied to it in
// order. An empty inner list is a frame without side data.
struct frame_case {
    const char *name;
    const char *file;
    std::vector<std::vector<side_kind>> frames; // side data of each frame in turn
    std::string hdr;                            // "hdr" afterwards; "sdr" stands for the SDR colour members
    int hdr10plus;
    int calls; // video_set_hdr calls: one per frame with any side data
};

// Feeds hand-made frames through kova_video_hdr_update and checks three results together: the JSON
// text, the HDR10+ flag and what the backend was told. The frames carry side data but no picture,
// as nothing is decoded here.
TEST(DescribeHdr, DecodedPicturesCompleteTheRecord)
{
    const std::string dovi = ",\"dovi\":{\"profile\":8,\"level\":6,\"bl_compatibility_id\":1,\"rpu_present\":1}";
    // In the last row the first frame sets 1000/400 and the mastering values, the second the
    // HDR10+ flag, the third nothing, and the fourth 500/200. The mastering values and the flag
    // survive to the end, and three of the four frames reach the host.
    const frame_case cases[] = {
        {"no side data changes nothing", "hevc_pq_bare.mkv", {{}}, kPq + "}", 0, 0},
        {"hdr10+ alone leaves an sdr stream without hdr", "h264.mp4", {{HDR10PLUS}}, "null", 1, 1},
        {"other side data still reports", "h264.mp4", {{SEI_UNREGISTERED}}, "null", 0, 1},
        {"mastering", "hevc_pq_bare.mkv", {{MDM}}, kPq + kMastering + "}", 0, 1},
        {"reduced fractions give fixed units", "hevc_pq_bare.mkv", {{MDM_REDUCED}}, kPq + kMastering + "}", 0, 1},
        {"mastering without luminance", "hevc_pq_bare.mkv", {{MDM_NO_LUM}},
         kPq + ",\"mastering\":{\"prim_x\":[34000,13250,7500],\"prim_y\":[16000,34500,3000],\"wp_x\":15635,"
               "\"wp_y\":16450,\"min_lum\":0,\"max_lum\":0}}",
         0, 1},
        {"values beyond range are clamped", "hevc_pq_bare.mkv", {{MDM_HUGE}},
         kPq + ",\"mastering\":{\"prim_x\":[2147483647,2147483647,2147483647],\"prim_y\":[2147483647,2147483647,"
               "2147483647],\"wp_x\":-2147483648,\"wp_y\":-2147483648,\"min_lum\":0,\"max_lum\":21474836470000}}",
         0, 1},
        {"records cut short are ignored", "hevc_pq_bare.mkv", {{MDM_SHORT, CLL_SHORT}}, kPq + "}", 0, 1},
        {"rpu data marks dolby vision", "h264.mp4", {{DOVI_RPU}},
         "sdr,\"dovi\":{\"profile\":0,\"level\":0,\"bl_compatibility_id\":0,\"rpu_present\":1}}", 0, 1},
        {"dovi metadata keeps the configuration", "hevc_dovi.mp4", {{DOVI_META}}, kPq + dovi + "}", 0, 1},
        {"later pictures overwrite, nothing is cleared", "hevc_pq_bare.mkv",
         {{CLL, MDM}, {HDR10PLUS}, {}, {CLL_LATER}},
         kPq + kMastering + ",\"cll\":{\"max_cll\":500,\"max_fall\":200}}", 1, 3},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!kt::have_media(c.file)) {
            ADD_FAILURE() << "fixture missing: " << c.file;
            continue;
        }
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        hdr_recorder rec;
        kova_backend table{};
        table.abi = 1;
        table.ctx = &rec;
        table.video_set_hdr = record_hdr;
        // Installed before the first update, so that the recorder sees the calls for all frames.
        ASSERT_EQ(kova_install_backend(e.e, &table), 0);
        kova_stream *s = &e->streams[0];

        for (const auto &sides : c.frames) {
            // A new frame for each entry, because side data left from the previous one would hide
            // whether the engine itself keeps the earlier values.
            frame_ptr f;
            for (side_kind k : sides) add_frame_side_data(f.f, k);
            // Makes sure the side data was really attached. Without this, a failed allocation
            // would pass for a frame that changes nothing.
            ASSERT_EQ(f.f->nb_side_data, static_cast<int>(sides.size()));
            kova_video_hdr_update(e.e, s, f.f);
        }
        const std::string doc = kova_stream_json(e.e, 0);
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, doc.c_str())) << doc;
        std::string want = c.hdr;
        // rfind with position 0 tests for a prefix. The marker's three characters are replaced by
        // the stream's actual colour members, and the rest of the text, with its closing brace, is
        // kept: sdr,"dovi":{...}} becomes {"transfer":"sdr",...,"dovi":{...}}.
        if (want.rfind("sdr", 0) == 0) {
            const AVCodecParameters *par = s->st->codecpar;
            want = "{\"transfer\":\"sdr\",\"transfer_code\":0,\"primaries\":" + std::to_string(par->color_primaries) +
                   ",\"matrix\":" + std::to_string(par->color_space) + ",\"full_range\":0" + want.substr(3);
        }
        EXPECT_EQ(hdr_text(doc), want);
        EXPECT_EQ(int_of(d, "hdr10plus_present"), c.hdr10plus);
        EXPECT_EQ(rec.calls, c.calls);
        if (rec.calls > 0) {
            // The host has to receive the complete merged record of the stream, including what
            // earlier pictures or the container supplied, not just the values of the latest
            // picture.
            EXPECT_EQ(memcmp(&rec.last, &s->hdr, sizeof s->hdr), 0) << "the host saw another record";
        }
    }
}

// Uses a frame that does carry light data, so the unchanged record and the zero calls come from
// the missing argument and not from a lack of content.
TEST(DescribeHdr, FramePathWithoutEngineOrRecord)
{
    KT_REQUIRE_MEDIA("hevc_pq_bare.mkv");
    engine_ptr e(kova_open_path(media("hevc_pq_bare.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    hdr_recorder rec;
    kova_backend table{};
    table.abi = 1;
    table.ctx = &rec;
    table.video_set_hdr = record_hdr;
    ASSERT_EQ(kova_install_backend(e.e, &table), 0);
    frame_ptr f;
    add_frame_side_data(f.f, CLL);

    // A missing stream or a missing frame makes the update do nothing: no call to the host and no
    // change to the record.
    kova_video_hdr_update(e.e, nullptr, f.f);
    kova_video_hdr_update(e.e, &e->streams[0], nullptr);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(e->streams[0].hdr.has_cll, 0);
    // The probe's form: the record is completed, no host is told.
    EXPECT_TRUE(kova_hdr_from_frame(&e->streams[0], f.f));
    EXPECT_EQ(rec.calls, 0);
    // The same frame that had no effect above now completes the record, so the frame itself was
    // usable all along.
    EXPECT_EQ(e->streams[0].hdr.has_cll, 1);
    EXPECT_EQ(e->streams[0].hdr.max_cll, 1000);
}

// --- stream objects ------------------------------------------------------

struct members_case {
    const char *file;
    int index;
    // The full list of names in order, not a selection.
    std::vector<std::string> keys;
};

// Takes one stream of each kind from the same file and fixes the member names and their order.
// Shared members come first, then those of the kind, and the readable names at the end.
TEST(DescribeStream, MembersByKindInOrder)
{
    const std::vector<std::string> common = {"index", "kind", "codec", "profile", "level",
                                             "bit_rate", "language", "title", "disposition", "forced"};
    // Appends the members of one kind to a copy of the shared list, so that common stays unchanged
    // for the next row.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> k = common;
        k.insert(k.end(), extra.begin(), extra.end());
        return k;
    };
    const members_case cases[] = {
        {"full.mkv", 0,
         with({"width", "height", "pix_fmt", "sar", "fps", "bit_depth", "coded_sar", "hdr", "hdr10plus_present",
               "profile_name", "pix_fmt_name"})},
        {"full.mkv", 2, with({"sample_rate", "channels", "sample_fmt", "layout", "profile_name", "sample_fmt_name"})},
        {"full.mkv", 4,
         with({"external", "file", "image_subtitle", "plane_w", "plane_h", "cues_dropped", "profile_name"})},
        {"full.mkv", 6, with({"profile_name"})}, // attachment
    };
    for (const members_case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
        KT_REQUIRE_MEDIA(c.file);
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, c.index)));
        // An exact comparison: a member added to the stream object, even at the end, has to be
        // added to the lists above too.
        EXPECT_EQ(keys_of(d), c.keys);
    }
}

// Checks values that the file is known to hold in an audio, a subtitle and an attachment stream.
// One document is parsed into three times, so the values of a stream are read before the next
// parse.
TEST(DescribeStream, FullMatroskaValues)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 2)));
    EXPECT_EQ(str_of(d, "kind"), "audio");
    EXPECT_EQ(str_of(d, "codec"), "ac3");
    EXPECT_EQ(str_of(d, "language"), "deu");
    EXPECT_EQ(str_of(d, "title"), "Surround");
    EXPECT_EQ(int_of(d, "channels"), 6);
    EXPECT_EQ(str_of(d, "layout"), "5.1(side)");
    // The format is reported as FFmpeg's enum number; the readable form is a separate member,
    // sample_fmt_name.
    EXPECT_EQ(int_of(d, "sample_fmt"), AV_SAMPLE_FMT_FLTP);

    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 4)));
    EXPECT_EQ(str_of(d, "codec"), "ass");
    EXPECT_EQ(int_of(d, "forced"), 1);
    // Masked, because the disposition holds further bits that may be set next to the forced one.
    EXPECT_EQ(int_of(d, "disposition") & AV_DISPOSITION_FORCED, AV_DISPOSITION_FORCED);
    EXPECT_EQ(int_of(d, "external"), 0);
    // An embedded track still has the "file" member, with empty text. If the member were absent,
    // str_of would give "<missing>".
    EXPECT_EQ(str_of(d, "file"), "");

    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 6)));
    // Attachments have no kind name of their own in the stream object, yet the codec is still
    // named.
    EXPECT_EQ(str_of(d, "kind"), "unknown");
    EXPECT_EQ(str_of(d, "codec"), "ttf");
}

struct depth_case {
    const char *name;
    const char *file;
    // 0 is a real setting here, FFmpeg's way of saying the depth is not known, so "leave alone"
    // needs a negative value.
    int bits_per_raw_sample; // -1: as the file says
    AVPixelFormat format;    // AV_PIX_FMT_NONE: as the file says
    int depth;
};

// Shows the order of sources for the depth: a stated number of bits per sample is used first, and
// the pixel format decides when that number is 0. The last row puts 12 on a 10-bit stream to prove
// which one wins.
TEST(DescribeStream, BitDepth)
{
    const depth_case cases[] = {
        {"10-bit HEVC without bits per sample", "hevc10.mkv", -1, AV_PIX_FMT_NONE, 10},
        {"8-bit HEVC without bits per sample", "hevc8.mkv", -1, AV_PIX_FMT_NONE, 8},
        {"H.264 says 8", "h264.mp4", -1, AV_PIX_FMT_NONE, 8},
        {"p010", "h264.mp4", 0, AV_PIX_FMT_P010LE, 10},
        {"12-bit 4:2:0 reports 10", "h264.mp4", 0, AV_PIX_FMT_YUV420P12LE, 10},
        {"bits per sample win", "hevc10.mkv", 12, AV_PIX_FMT_NONE, 12},
    };
    for (const depth_case &c : cases) {
        SCOPED_TRACE(c.name);
        KT_REQUIRE_MEDIA(c.file);
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        AVCodecParameters *par = e->streams[0].st->codecpar;
        // Changed after opening, which is enough because the stream object is written from the
        // current parameters when it is requested.
        if (c.bits_per_raw_sample >= 0) par->bits_per_raw_sample = c.bits_per_raw_sample;
        if (c.format != AV_PIX_FMT_NONE) par->format = c.format;
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 0)));
        EXPECT_EQ(int_of(d, "bit_depth"), c.depth);
    }
}

struct image_case {
    const char *file;
    int index;
    const char *codec;
    int image;
    int plane_w, plane_h;             // before any cue was decoded
    int decoded_w, decoded_h;         // once the cues are known
};

// Every bitmap codec of FFmpeg's is a picture stream, DVD (VobSub) too. The
// plane is the stream's declared size, else the format's standard one (DVB:
// 720 x 576), and once the cues are known the size their decoder reported
// (the display definition of a DVB stream).
TEST(DescribeStream, ImageSubtitles)
{
    // Text formats report a plane of 0 x 0 throughout. The DVB rows are the ones where the two
    // sizes can differ: two go from 720 x 576 to 1920 x 1080, while dvb_sd_hd.ts stays at 720 x
    // 576.
    const image_case cases[] = {
        {"bitmap.mkv", 1, "hdmv_pgs_subtitle", 1, 1920, 1080, 1920, 1080},
        {"bitmap.mkv", 2, "dvd_subtitle", 1, 1920, 1080, 1920, 1080},
        {"bitmap.mkv", 3, "dvb_subtitle", 1, 720, 576, 1920, 1080},
        {"dvbsub.ts", 1, "dvb_subtitle", 1, 720, 576, 1920, 1080},
        {"dvb_sd_hd.ts", 1, "dvb_subtitle", 1, 720, 576, 720, 576},
        {"full.mkv", 3, "subrip", 0, 0, 0, 0, 0},
        {"full.mkv", 4, "ass", 0, 0, 0, 0, 0},
        {"full.mkv", 5, "webvtt", 0, 0, 0, 0, 0},
        {"movtext.mp4", 2, "mov_text", 0, 0, 0, 0, 0},
        {"xsub.avi", 1, "xsub", 1, 1920, 1080, 1920, 1080},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
        KT_REQUIRE_MEDIA(c.file);
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, c.index)));
        EXPECT_EQ(str_of(d, "kind"), "subtitle");
        EXPECT_EQ(str_of(d, "codec"), c.codec);
        EXPECT_EQ(int_of(d, "image_subtitle"), c.image);
        // Has to be read before kova_sub_count, since the reported plane may change once that call
        // has made the cues known.
        EXPECT_EQ(int_of(d, "plane_w"), c.plane_w);
        EXPECT_EQ(int_of(d, "plane_h"), c.plane_h);
        // Separates the two measurements: the documents on either side of this call show the
        // declared or standard plane and then the decoded one. It also proves that the file yields
        // cues.
        ASSERT_GT(kova_sub_count(e.e), 0);
        ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, c.index)));
        EXPECT_EQ(int_of(d, "plane_w"), c.decoded_w);
        EXPECT_EQ(int_of(d, "plane_h"), c.decoded_h);
    }
    // XSUB cannot be written to any fixture container that keeps its timing.
    KT_REQUIRE_MEDIA("bitmap.mkv");
    engine_ptr e(kova_open_path(media("bitmap.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    // The stream is PGS in the table above and only its codec id is changed, so the answers show
    // that the codec name and image_subtitle follow the id, not the content.
    e->streams[1].st->codecpar->codec_id = AV_CODEC_ID_XSUB;
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 1)));
    EXPECT_EQ(str_of(d, "codec"), "xsub");
    EXPECT_EQ(int_of(d, "image_subtitle"), 1);
}

// Alters the engine's table by hand to reach states that the fixture does not produce, and puts
// the original values back afterwards.
TEST(DescribeStream, RecordsWithoutDescriptorOrStream)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    AVCodecParameters *par = e->streams[6].st->codecpar;
    const AVCodecID id = par->codec_id;
    par->codec_id = AV_CODEC_ID_NONE; // has no descriptor
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 6)));
    EXPECT_EQ(str_of(d, "codec"), "unknown");
    par->codec_id = id;

    // A record without an FFmpeg stream describes itself with neutral values.
    const kova_kind kinds[] = {KOVA_KIND_VIDEO, KOVA_KIND_AUDIO, KOVA_KIND_SUBTITLE, KOVA_KIND_OTHER};
    AVStream *st = e->streams[0].st;
    const kova_kind kind = e->streams[0].kind;
    e->streams[0].st = nullptr;
    // All kinds are tried on the same record, because each has members of its own that would
    // normally be filled from the missing stream.
    for (kova_kind k : kinds) {
        e->streams[0].kind = k;
        ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 0))) << k;
        EXPECT_EQ(str_of(d, "codec"), "unknown");
        EXPECT_EQ(str_of(d, "language"), "");
    }
    // Stream and kind are put back so that the engine is closed with the table it was opened with.
    e->streams[0].st = st;
    e->streams[0].kind = kind;
}

// Checks the limits of the stream table for the index query, the document and the internal writer.
// The extreme values catch checks that do arithmetic on the index before comparing it.
TEST(DescribeStream, IndexesOutsideTheTable)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    const int n = kova_nb_streams(e.e);
    ASSERT_EQ(n, 8);
    struct {
        int i;
        int at;
        bool doc;
    } const cases[] = {{0, 0, true}, {n - 1, n - 1, true}, {n, -1, false}, {-1, -1, false},
                       {INT_MIN, -1, false}, {INT_MAX, -1, false}, {KOVA_MAX_STREAMS, -1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(kova_stream_index_at(e.e, c.i), c.at);
        // The document buffer is emptied even when the index is refused.
        kova_info_json(e.e);
        // The info document was written just before and is much longer, so text left over from it
        // would show up in the answer to a refused index.
        const char *doc = kova_stream_json(e.e, c.i);
        if (c.doc) {
            EXPECT_EQ(doc[0], '{');
            EXPECT_GT(strlen(doc), 2u);
        } else {
            // The refused answer is a fixed text: doc_buf itself has length 0 at this point, not
            // 2.
            EXPECT_STREQ(doc, "{}");
            EXPECT_EQ(e->doc_buf.len, 0u);
        }
    }

    // The internal writer appends, and writes nothing when it refuses.
    kova_buf b{};
    // The leading "x" makes both mistakes visible: a refusal that wrote something, and a writer
    // that starts again at the beginning instead of appending.
    kova_buf_puts(&b, "x");
    EXPECT_EQ(kova_stream_json_into(e.e, &b, n), KOVA_E_RANGE);
    EXPECT_EQ(kova_stream_json_into(e.e, &b, -1), KOVA_E_RANGE);
    EXPECT_EQ(kova_stream_json_into(nullptr, &b, 0), KOVA_E_RANGE);
    EXPECT_STREQ(kova_buf_text(&b, ""), "x");
    EXPECT_EQ(kova_stream_json_into(e.e, &b, 1), 0);
    // The internal writer and the public call must produce the same text for a stream.
    EXPECT_EQ(std::string(kova_buf_text(&b, "")), "x" + std::string(kova_stream_json(e.e, 1)));
    kova_buf_free(&b);
}

// --- the info document -----------------------------------------------------

TEST(DescribeInfo, DocumentShape)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
    // Fixes names and order at the top level, as the lists further down do for the nested objects.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"format", "chapters", "attachments", "streams", "selected",
                                                    "bytes_read"}));
    const json *fmt = find(d, "format");
    ASSERT_NE(fmt, nullptr);
    EXPECT_EQ(keys_of(*fmt), (std::vector<std::string>{"format_name", "title", "duration_ticks", "bitrate",
                                                       "start_time_ticks", "nb_streams", "probe_score", "live"}));
    EXPECT_EQ(str_of(*fmt, "format_name"), "matroska,webm");
    EXPECT_EQ(str_of(*fmt, "title"), "Fixture title");
    EXPECT_EQ(int_of(*fmt, "nb_streams"), 8);
    const json *selected = find(d, "selected");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(keys_of(*selected), (std::vector<std::string>{"video", "audio", "sub_primary", "sub_secondary"}));
    EXPECT_EQ(int_of(*selected, "video"), 0);
    EXPECT_EQ(int_of(*selected, "audio"), 1);
    EXPECT_EQ(int_of(*selected, "sub_primary"), 4); // flagged forced
    // -1 means that nothing is selected for this role.
    EXPECT_EQ(int_of(*selected, "sub_secondary"), -1);
    // A source opened by path reports 0 bytes read; HostReadSourceCountsBytes covers the case
    // where reading is counted.
    EXPECT_EQ(int_of(d, "bytes_read"), 0);
    EXPECT_EQ(kova_bytes_read(e.e), 0);

    // Every stream object is the one kova_stream_json gives.
    const json *streams = find(d, "streams");
    ASSERT_TRUE(streams && streams->IsArray());
    ASSERT_EQ(streams->Size(), 8u);
    // Copied, because the kova_stream_json calls in the loop write to the engine's document buffer
    // again.
    const std::string whole = kova_info_json(e.e);
    // Compares raw text, so the objects in the array must match the single documents down to
    // number format and member order.
    for (int i = 0; i < 8; i++) EXPECT_NE(whole.find(kova_stream_json(e.e, i)), std::string::npos) << i;
}

// In this file the audio comes first and the video third, so the selected numbers 2 and 0 show
// that they are table positions and not counts within a kind.
TEST(DescribeInfo, SelectionFollowsTheTable)
{
    KT_REQUIRE_MEDIA("order_a_s_v.mkv");
    engine_ptr e(kova_open_path(media("order_a_s_v.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
    const json *selected = find(d, "selected");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(int_of(*selected, "video"), 2);
    EXPECT_EQ(int_of(*selected, "audio"), 0);
}

// Covers two things: a source without chapters or attachments still writes both arrays, and the
// arrays are built once and then kept in the engine.
TEST(DescribeInfo, EmptyArraysAndCachedArrays)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("full.mkv");
    {
        engine_ptr e(kova_open_path(media("h264.mp4").c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        const std::string doc = kova_info_json(e.e);
        EXPECT_NE(doc.find("\"chapters\":[],\"attachments\":[],"), std::string::npos) << doc;
    }
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    // Null until the first info document asks for the array. WithoutExtraData relies on this to
    // force a rebuild.
    EXPECT_EQ(e->chapters_json, nullptr);
    const std::string first = kova_info_json(e.e);
    const char *chapters = e->chapters_json;
    const char *attachments = e->attachments_json;
    ASSERT_NE(chapters, nullptr);
    ASSERT_NE(attachments, nullptr);
    EXPECT_EQ(std::string(kova_info_json(e.e)), first);
    // Compares pointers, not text: a rebuilt array could hold the same characters and would go
    // unnoticed otherwise.
    EXPECT_EQ(e->chapters_json, chapters) << "rebuilt";
    EXPECT_EQ(e->attachments_json, attachments) << "rebuilt";
    // Ticks are 100 ns, 10000000 to a second, so the first chapter ends at 2 s and the second at 6
    // s.
    EXPECT_EQ(std::string(chapters), "[{\"title\":\"Intro\",\"start_ticks\":0,\"end_ticks\":20000000},"
                                     "{\"title\":\"Main part\",\"start_ticks\":20000000,\"end_ticks\":60000000}]");
}

TEST(DescribeInfo, HostReadSourceCountsBytes)
{
    KT_REQUIRE_MEDIA("full.mkv");
    // Declared before the engine so that it is destroyed after it. The engine reads through this
    // object for as long as it is open.
    auto m = kt::memory_io::from_file(media("full.mkv"));
    kova_io io = m.io();
    engine_ptr e(kova_open_io(&io, "full.mkv", nullptr));
    ASSERT_NE(e.e, nullptr);
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
    EXPECT_GT(int_of(d, "bytes_read"), 0);
    // The document and the query must agree, which also means that writing the document reads
    // nothing more from the source.
    EXPECT_EQ(int_of(d, "bytes_read"), kova_bytes_read(e.e));
}

// --- chapters ---------------------------------------------------------------

struct chapter_case {
    const char *file;
    // Passed to kova_open_path as the settings; null leaves the defaults in force.
    const char *config;
    int count;
    int index;
    const char *key;
    const char *value; // "=id" stands for the container's id of that chapter
};

// Runs each query on a newly opened engine. A position outside the chapters, a null key, an
// unknown key and a key in the wrong case all give empty text, and so do the fields once the
// minimum hides the chapters.
TEST(DescribeChapters, Fields)
{
    const chapter_case cases[] = {
        // one chapter is below the default minimum of 2
        {"fonts34_onechapter.mkv", nullptr, 0, 0, "title", ""},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "title", "Only"},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "start_ticks", "0"},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "end_ticks", "60000000"},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "id", "=id"},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 1, "title", ""},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, -1, "title", ""},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "ID", ""},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, "duration", ""},
        {"fonts34_onechapter.mkv", "{\"chapters_min\":0}", 1, 0, nullptr, ""},
        {"full.mkv", nullptr, 2, 1, "title", "Main part"},
        {"full.mkv", nullptr, 2, 1, "start_ticks", "20000000"},
        {"full.mkv", nullptr, 2, 1, "id", "=id"},
        {"full.mkv", "{\"chapters_min\":3}", 0, 0, "title", ""},
        {"h264.mp4", "{\"chapters_min\":0}", 0, 0, "title", ""},
    };
    for (const chapter_case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.config ? c.config : "defaults") + " #" +
                     std::to_string(c.index) + " " + (c.key ? c.key : "(null)"));
        KT_REQUIRE_MEDIA(c.file);
        engine_ptr e(kova_open_path(media(c.file).c_str(), c.config));
        ASSERT_NE(e.e, nullptr);
        EXPECT_EQ(kova_chapter_count(e.e), c.count);
        std::string want = c.value;
        // The id is whatever the container assigned, so it is read from FFmpeg's table instead of
        // being written down here. Rows with "=id" must use an index that exists there, as this
        // access is unchecked.
        if (want == "=id") want = std::to_string(e->fmt->chapters[c.index]->id);
        EXPECT_EQ(std::string(kova_chapter_field(e.e, c.index, c.key)), want);
    }
}

// The minimum applies to the count and field queries only. The info document lists the single
// chapter although kova_chapter_count answers 0.
TEST(DescribeChapters, InfoListsChaptersBelowTheMinimum)
{
    KT_REQUIRE_MEDIA("fonts34_onechapter.mkv");
    engine_ptr e(kova_open_path(media("fonts34_onechapter.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(kova_chapter_count(e.e), 0);
    const std::string doc = kova_info_json(e.e);
    EXPECT_NE(doc.find("\"chapters\":[{\"title\":\"Only\",\"start_ticks\":0,\"end_ticks\":60000000}]"),
              std::string::npos)
        << doc;
}

// A file made here: chapters on a source that starts at 0.54 s, a chapter
// title and an attachment name with quotes, backslashes, a control byte and
// invalid UTF-8, and a three-byte attachment.
class DescribeMade : public testing::Test {
protected:
    // Makes the file once for all tests of the suite. Each early return leaves path_ empty, which
    // SetUp takes as the sign that there is nothing to test.
    static void SetUpTestSuite()
    {
        if (!kt::have_media("mpeg2.mpg")) return;
        dir_ = new kt::temp_dir();
        const std::string chapters = dir_->file("chapters.txt");
        FILE *f = fopen(chapters.c_str(), "wb");
        if (!f) return;
        // ffmetadata escapes a backslash with a backslash
        fputs(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=540\nEND=2540\n"
              "title=q\"uote \\\\ ctl\x01 bad\xff end\n\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2540\nEND=6540\ntitle=second\n",
              f);
        fclose(f);
        const std::string blob = dir_->file("blob.bin");
        f = fopen(blob.c_str(), "wb");
        if (!f) return;
        // fputs writes no terminating zero, so the attachment is exactly the 3 bytes that the test
        // reads back.
        fputs("abc", f);
        fclose(f);
        path_ = dir_->file("made.mkv");
        // -map_chapters 1 takes the chapters from the second input, and -copyts keeps the source's
        // start at 0.54 s instead of moving it to 0, which the time test depends on. The Matroska
        // muxer requires a mimetype for an attachment. The file name is quoted for the shell
        // because of its quote, backslash and raw bytes.
        const std::string cmd = "ffmpeg -nostdin -v error -y -i " + kt::shell_quote(media("mpeg2.mpg")) + " -i " +
                                kt::shell_quote(chapters) + " -map 0 -map_chapters 1 -c copy -copyts -attach " +
                                kt::shell_quote(blob) + " -metadata:s:t:0 mimetype=application/octet-stream " +
                                kt::shell_quote("-metadata:s:t:0") + " " +
                                kt::shell_quote("filename=f\"\\\x01\xff.bin") + " " + kt::shell_quote(path_);
        // A failed command may leave a partial file behind, so its path is forgotten and the tests
        // do not open it.
        if (kt::run_command(cmd).status != 0) path_.clear();
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (path_.empty()) KT_SKIP_OR_FAIL("ffmpeg could not make the file");
    }
    static kt::temp_dir *dir_;
    // Empty until the file has been made successfully, and empty again if ffmpeg fails.
    static std::string path_;
};
kt::temp_dir *DescribeMade::dir_ = nullptr;
std::string DescribeMade::path_;

TEST_F(DescribeMade, ChapterTimesAreRelativeToTheStart)
{
    engine_ptr e(kova_open_path(path_.c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    // 0.54 s is 5400000 ticks, the point from which chapters are counted. The first runs from 540
    // to 2540 ms, hence 0 to 20000000; the second from 2540 to 6540 ms, hence 20000000 to
    // 60000000.
    ASSERT_EQ(kova_start_time_ticks(e.e), 5400000);
    ASSERT_EQ(kova_chapter_count(e.e), 2);
    EXPECT_STREQ(kova_chapter_field(e.e, 0, "start_ticks"), "0");
    EXPECT_STREQ(kova_chapter_field(e.e, 0, "end_ticks"), "20000000");
    EXPECT_STREQ(kova_chapter_field(e.e, 1, "start_ticks"), "20000000");
    EXPECT_STREQ(kova_chapter_field(e.e, 1, "end_ticks"), "60000000");
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
    const json *chapters = find(d, "chapters");
    // Stops the test before the array is indexed, since RapidJSON asserts on a position outside
    // the array.
    ASSERT_TRUE(chapters && chapters->IsArray() && chapters->Size() == 2);
    EXPECT_EQ(int_of((*chapters)[1], "start_ticks"), 20000000);
}

// Reads the same names in two ways. In the document the invalid byte has to be replaced for the
// JSON to be valid; the field queries return the stored bytes unchanged.
TEST_F(DescribeMade, HostileChapterAndAttachmentNames)
{
    engine_ptr e(kova_open_path(path_.c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e))) << "not strict JSON";
    const json *chapters = find(d, "chapters");
    ASSERT_TRUE(chapters && chapters->IsArray() && chapters->Size() == 2);
    // The control byte comes back as it was, because the parser undoes the JSON escape. The lone
    // ff cannot be escaped and arrives as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(str_of((*chapters)[0], "title"), "q\"uote \\ ctl\x01 bad\xEF\xBF\xBD end");
    const json *attachments = find(d, "attachments");
    ASSERT_TRUE(attachments && attachments->IsArray() && attachments->Size() == 1);
    EXPECT_EQ(str_of((*attachments)[0], "filename"), "f\"\\\x01\xEF\xBF\xBD.bin");
    EXPECT_EQ(str_of((*attachments)[0], "mimetype"), "application/octet-stream");
    EXPECT_EQ(int_of((*attachments)[0], "bytes"), 3);
    // The single values are the file's bytes, not JSON.
    EXPECT_STREQ(kova_chapter_field(e.e, 0, "title"), "q\"uote \\ ctl\x01 bad\xff end");
    EXPECT_STREQ(kova_attachment_field(e.e, 0, "filename"), "f\"\\\x01\xff.bin");
    char data[3] = {};
    // The buffer is exactly as large as the attachment, the smallest size for which data is
    // copied.
    EXPECT_EQ(kova_attachment_data(e.e, 0, data, sizeof data), 3);
    EXPECT_EQ(memcmp(data, "abc", 3), 0);
}

// --- attachments --------------------------------------------------------------

struct attachment_case {
    const char *file;
    int first_stream; // table position of attachment 0; attachment 1 follows it
};

// Compares three views of each attachment: the entry in the info document, the field queries, and
// the extradata in which FFmpeg keeps an attachment's content.
TEST(DescribeAttachments, FieldsAndData)
{
    const attachment_case cases[] = {{"full.mkv", 6}, {"fonts34_onechapter.mkv", 3}};
    const char *const names[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"};
    for (const attachment_case &c : cases) {
        SCOPED_TRACE(c.file);
        KT_REQUIRE_MEDIA(c.file);
        engine_ptr e(kova_open_path(media(c.file).c_str(), nullptr));
        ASSERT_NE(e.e, nullptr);
        ASSERT_EQ(kova_attachment_count(e.e), 2);
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
        const json *list = find(d, "attachments");
        ASSERT_TRUE(list && list->IsArray() && list->Size() == 2);
        for (int n = 0; n < 2; n++) {
            SCOPED_TRACE(n);
            // Attachment 0 of full.mkv is stream 6 and attachment 1 is stream 7.
            const int stream = c.first_stream + n;
            const AVCodecParameters *par = e->streams[stream].st->codecpar;
            const json &a = (*list)[static_cast<rapidjson::SizeType>(n)];
            // the document numbers by table position, the queries among attachments
            EXPECT_EQ(int_of(a, "index"), stream);
            EXPECT_EQ(std::string(kova_attachment_field(e.e, n, "stream")), std::to_string(stream));
            EXPECT_STREQ(kova_attachment_field(e.e, n, "filename"), names[n]);
            EXPECT_EQ(str_of(a, "filename"), names[n]);
            EXPECT_STREQ(kova_attachment_field(e.e, n, "mimetype"), "application/x-truetype-font");
            EXPECT_EQ(std::string(kova_attachment_field(e.e, n, "bytes")), std::to_string(par->extradata_size));
            EXPECT_EQ(int_of(a, "bytes"), par->extradata_size);

            // A null buffer of size 0 asks for the size alone, so a caller can allocate before
            // fetching the data.
            const int64_t size = kova_attachment_data(e.e, n, nullptr, 0);
            ASSERT_EQ(size, par->extradata_size);
            ASSERT_GT(size, 4);
            // Filled with a marker so that any write by the refused copy is noticed. The font
            // begins with 00, so even its first byte differs from EE.
            std::vector<uint8_t> buf(static_cast<size_t>(size), 0xEE);
            // one byte short: the size, nothing copied
            EXPECT_EQ(kova_attachment_data(e.e, n, buf.data(), buf.size() - 1), size);
            EXPECT_EQ(buf[0], 0xEE);
            // The last byte inside the size that was offered: with size - 1 bytes claimed, the
            // highest valid position is size - 2. Together with the first byte this rules out a
            // partial copy at either end.
            EXPECT_EQ(buf[buf.size() - 2], 0xEE);
            EXPECT_EQ(kova_attachment_data(e.e, n, buf.data(), buf.size()), size);
            EXPECT_EQ(memcmp(buf.data(), par->extradata, buf.size()), 0);
            EXPECT_EQ(buf[0], 0x00); // TrueType: 00 01 00 00
            EXPECT_EQ(buf[1], 0x01);
        }
        // Two attachments make 2 the first invalid position. The data query answers with an error
        // code here, while the field query below answers with empty text.
        EXPECT_EQ(kova_attachment_data(e.e, 2, nullptr, 0), KOVA_E_RANGE);
        EXPECT_EQ(kova_attachment_data(e.e, -1, nullptr, 0), KOVA_E_RANGE);
        EXPECT_EQ(kova_attachment_data(e.e, INT_MIN, nullptr, 0), KOVA_E_RANGE);
        EXPECT_STREQ(kova_attachment_field(e.e, 2, "filename"), "");
        EXPECT_STREQ(kova_attachment_field(e.e, -1, "filename"), "");
        EXPECT_STREQ(kova_attachment_field(e.e, 0, "FILENAME"), "");
        EXPECT_STREQ(kova_attachment_field(e.e, 0, "size"), "");
        EXPECT_STREQ(kova_attachment_field(e.e, 0, nullptr), "");
    }
}

TEST(DescribeAttachments, SourceWithoutAttachments)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    engine_ptr e(kova_open_path(media("h264.mp4").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(kova_attachment_count(e.e), 0);
    // A real buffer is passed, so the range error can only come from the position.
    uint8_t byte = 0;
    EXPECT_EQ(kova_attachment_data(e.e, 0, &byte, 1), KOVA_E_RANGE);
    EXPECT_STREQ(kova_attachment_field(e.e, 0, "filename"), "");
}

// Replaces the attachment's content in the parameters to cover a missing pointer, a size without
// data and data without a size. All three must be reported as an existing attachment of 0 bytes.
TEST(DescribeAttachments, WithoutExtraData)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    AVCodecParameters *par = e->streams[6].st->codecpar;
    uint8_t *saved = par->extradata;
    const int saved_size = par->extradata_size;
    struct {
        uint8_t *data;
        int size;
    } const cases[] = {{nullptr, 0}, {nullptr, 100}, {saved, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        par->extradata = c.data;
        par->extradata_size = c.size;
        // Drops the kept arrays so that the next info document is built from the changed
        // parameters. Both pointers are set to null because that marks them as not built and keeps
        // the engine from using freed memory.
        free(e->chapters_json);
        free(e->attachments_json);
        e->chapters_json = e->attachments_json = nullptr;
        uint8_t byte = 0x5A;
        // 0 and not KOVA_E_RANGE: the attachment exists and is merely empty. The marker in byte
        // must survive, as there is nothing to copy.
        EXPECT_EQ(kova_attachment_data(e.e, 0, &byte, 1), 0);
        EXPECT_EQ(byte, 0x5A);
        EXPECT_STREQ(kova_attachment_field(e.e, 0, "bytes"), "0");
        rapidjson::Document d;
        ASSERT_TRUE(parse_strict(d, kova_info_json(e.e)));
        const json *list = find(d, "attachments");
        ASSERT_TRUE(list && list->IsArray() && list->Size() == 2);
        EXPECT_EQ(int_of((*list)[0], "bytes"), 0);
    }
    // The original pointer goes back so that FFmpeg frees it along with the stream's parameters.
    par->extradata = saved;
    par->extradata_size = saved_size;
}

// --- claiming room ahead ---------------------------------------------------------

TEST(DescribeReserve, ClaimedRoomTakesTheTextWithoutGrowing)
{
    // Sizes just below, at and above 512, a single byte, and one far larger than the text already
    // in the buffer.
    const size_t sizes[] = {1, 511, 512, 513, 5000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        kova_buf b{};
        kova_buf_puts(&b, "head");
        ASSERT_TRUE(kova_describe_reserve(&b, n));
        // Claiming room must leave the existing text and its length alone; only the capacity may
        // change.
        EXPECT_STREQ(kova_buf_text(&b, ""), "head");
        EXPECT_EQ(b.len, 4u);
        // Taken after the claim, which may itself move the buffer. From here on, the announced n
        // bytes have to fit without moving it again.
        const char *data = b.data;
        const std::string text(n, 'x');
        kova_buf_put(&b, text.data(), n);
        EXPECT_EQ(b.data, data) << "the buffer had to grow";
        EXPECT_EQ(b.len, 4 + n);
        kova_buf_free(&b);
    }
    // Without a buffer the claim fails with false.
    EXPECT_FALSE(kova_describe_reserve(nullptr, 1));
}

// --- null handles ---------------------------------------------------------------

TEST(DescribeNull, FixedAnswers)
{
    char byte = 0;
    // Counts, times and sizes answer 0 without an engine, texts answer "" or "{}", and the stream
    // index answers -1, so a host can use the results without checking the handle first.
    EXPECT_EQ(kova_nb_streams(nullptr), 0);
    EXPECT_EQ(kova_stream_index_at(nullptr, 0), -1);
    EXPECT_STREQ(kova_stream_json(nullptr, 0), "{}");
    EXPECT_STREQ(kova_info_json(nullptr), "{}");
    EXPECT_EQ(kova_duration_ticks(nullptr), 0);
    EXPECT_EQ(kova_start_time_ticks(nullptr), 0);
    EXPECT_EQ(kova_bytes_read(nullptr), 0);
    EXPECT_EQ(kova_chapter_count(nullptr), 0);
    EXPECT_STREQ(kova_chapter_field(nullptr, 0, "title"), "");
    EXPECT_EQ(kova_attachment_count(nullptr), 0);
    EXPECT_STREQ(kova_attachment_field(nullptr, 0, "filename"), "");
    // A missing engine counts as a position out of range, even for the size query with a null
    // buffer, so it cannot be mistaken for an empty attachment.
    EXPECT_EQ(kova_attachment_data(nullptr, 0, &byte, 1), KOVA_E_RANGE);
    EXPECT_EQ(kova_attachment_data(nullptr, 0, nullptr, 0), KOVA_E_RANGE);
    // This call reports a bad argument instead of a neutral value, unlike the queries above.
    EXPECT_EQ(kova_describe_build_caches(nullptr), KOVA_E_ARG);
}

// Asks for positions far outside the file's 8 streams and then looks at the error state. A refused
// query is answered by its return value alone and must not set the engine's last error.
TEST(DescribeNull, QueriesRecordNoError)
{
    KT_REQUIRE_MEDIA("full.mkv");
    engine_ptr e(kova_open_path(media("full.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    kova_stream_json(e.e, 99);
    kova_chapter_field(e.e, 99, "title");
    kova_attachment_field(e.e, 99, "filename");
    kova_attachment_data(e.e, 99, nullptr, 0);
    EXPECT_EQ(kova_last_error_code(e.e), 0);
    EXPECT_STREQ(kova_last_error(e.e), "");
}

// --- hostile metadata ---------------------------------------------------------

TEST(DescribeHostile, DocumentsStayStrictJson)
{
    KT_REQUIRE_MEDIA("hostile.mkv");
    engine_ptr e(kova_open_path(media("hostile.mkv").c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    // Mixes characters that JSON must escape (quote, backslash, control bytes) with 7f, which it
    // may hold as it is. The expected text equals the original because parsing undoes the escapes.
    const char escapes[] = "quote\" backslash\\ ctl\x01\x1f\x7f tab\t newline\n end";
    // ff fe, a lone c3 and the overlong c0 af: one U+FFFD per byte
    const char bad[] = "bad \xEF\xBF\xBD\xEF\xBF\xBD lone \xEF\xBF\xBD overlong \xEF\xBF\xBD\xEF\xBF\xBD end";

    rapidjson::Document d;
    ASSERT_TRUE(parse_strict(d, kova_info_json(e.e))) << "info document is not strict JSON";
    const json *fmt = find(d, "format");
    ASSERT_NE(fmt, nullptr);
    EXPECT_EQ(str_of(*fmt, "title"), escapes);
    const json *streams = find(d, "streams");
    ASSERT_TRUE(streams && streams->IsArray() && streams->Size() >= 1);
    EXPECT_EQ(str_of((*streams)[0], "title"), bad);
    // The language tag is free text from the file and is expected in full, so it needs the same
    // escaping as a title.
    EXPECT_EQ(str_of((*streams)[0], "language"), escapes);

    // The stream object is also checked as a document of its own, not only as a part of the info
    // document.
    ASSERT_TRUE(parse_strict(d, kova_stream_json(e.e, 0))) << "stream object is not strict JSON";
    EXPECT_EQ(str_of(d, "title"), bad);
}

// --- the command-line tool -------------------------------------------------------

TEST(DescribeCli, InfoPrintsStreamsAndChapters)
{
    KT_REQUIRE_MEDIA("full.mkv");
    const std::string path = media("full.mkv");
    const kt::command_result r =
        kt::run_command(kt::shell_quote(KOVA_CLI_PATH) + " info " + kt::shell_quote(path));
    ASSERT_EQ(r.status, 0) << r.out;
    // Each entry is searched for as a piece of the output. Those without a newline at the end
    // leave the rest of their line open. Chapters are numbered from 1, while streams and
    // attachments carry their table position.
    const char *const lines[] = {
        "format:   matroska,webm \"Fixture title\"\n",
        "streams:  8\n",
        "  #0 video h264 320x240 25/1 fps sar 1/1 yuv420p chroma 4:2:0 8-bit",
        "  #2 audio ac3 48000 Hz 5.1(side) 384 kb/s [deu] \"Surround\"\n",
        "  #4 subtitle ass [ger] forced (selected)\n",
        "  #6 attachment ttf application/x-truetype-font\n",
        "chapters: 2\n",
        "  1 0:00:00.000 - 0:00:02.000 Intro\n",
        "  2 0:00:02.000 - 0:00:06.000 Main part\n",
        "attachments: 2\n",
        "  #6 DejaVuSans.ttf application/x-truetype-font",
    };
    // Does not stop at the first miss, so one run reports all the lines that differ.
    for (const char *line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;

    const kt::command_result j =
        kt::run_command(kt::shell_quote(KOVA_CLI_PATH) + " info --json " + kt::shell_quote(path));
    ASSERT_EQ(j.status, 0);
    engine_ptr e(kova_open_path(path.c_str(), nullptr));
    ASSERT_NE(e.e, nullptr);
    // The tool must print the library's document unchanged plus one newline. The texts can be
    // equal across two processes because a file opened by path reports the same values each time,
    // with bytes_read at 0.
    EXPECT_EQ(j.out, std::string(kova_info_json(e.e)) + "\n");
}

TEST(DescribeCli, InfoShowsHdr)
{
    KT_REQUIRE_MEDIA("hevc_dovi.mp4");
    const kt::command_result r =
        kt::run_command(kt::shell_quote(KOVA_CLI_PATH) + " info " + kt::shell_quote(media("hevc_dovi.mp4")));
    ASSERT_EQ(r.status, 0);
    // 8.6 is the profile and the level of the fixture's Dolby Vision record, the same 8 and 6 that
    // FixturesReportTheirMetadata expects.
    EXPECT_NE(r.out.find(" hdr pq dovi 8.6"), std::string::npos) << r.out;
}

} // namespace

namespace {

// Demuxers copy colour codes from the file as they are, also numbers the
// FFmpeg enums do not name; they are reported as the numbers they are.
TEST(DescribeHdr, UnnamedColourCodesFromTheFile)
{
    // Builds a stream by hand instead of opening a file, which gives full control over the colour
    // codes.
    AVFormatContext *fmt = avformat_alloc_context();
    ASSERT_NE(fmt, nullptr);
    AVStream *st = avformat_new_stream(fmt, nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    // 189 and 77 have no name in FFmpeg's enums. 16 is FFmpeg's code for the PQ transfer, so the
    // stream still counts as HDR with transfer 1.
    const int32_t primaries = 189, space = 77, trc = 16;
    // The bytes are copied because converting a number outside an enum's range to that enum is
    // undefined in C++. The copy relies on the enums being as wide as int32_t.
    memcpy(&st->codecpar->color_primaries, &primaries, sizeof primaries);
    memcpy(&st->codecpar->color_space, &space, sizeof space);
    memcpy(&st->codecpar->color_trc, &trc, sizeof trc);
    // A zeroed record with just the FFmpeg stream set is enough: kova_hdr_from_params needs no
    // engine.
    kova_stream s{};
    s.st = st;
    kova_hdr_from_params(&s);
    EXPECT_EQ(s.hdr.primaries, 189);
    EXPECT_EQ(s.hdr.matrix, 77);
    EXPECT_EQ(s.hdr.transfer, 1);
    EXPECT_EQ(s.hdr.present, 1);
    // Frees the stream and its parameters too, so s.st must not be used after this.
    avformat_free_context(fmt);
}

} // namespace
