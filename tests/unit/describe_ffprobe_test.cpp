// The engine's description of every generated file agrees with ffprobe's
// description of the same file.
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "core/av.h"
#include "engine/engine.h"
#include "support/media.h"

namespace {

using json = rapidjson::Value;

struct engine_ptr {
    kova_engine *e = nullptr;
    explicit engine_ptr(kova_engine *p) : e(p) {}
    ~engine_ptr() { kova_close(e); }
    engine_ptr(const engine_ptr &) = delete;
    engine_ptr &operator=(const engine_ptr &) = delete;
};

// Every file make_fixtures.sh leaves behind that a demuxer opens.
const char *const kFixtures[] = {
    "h264.mp4",         "h264_sei.mp4",       "hevc8.mkv",          "hevc10.mkv",     "vp9.webm",
    "av1.mkv",          "mpeg2.mkv",          "mpeg2.mpg",          "hevc_pq_sei.mkv", "hevc_pq_bare.mkv",
    "hevc_hlg.mkv",     "hevc_pq_stream.mp4", "hevc_pq_stream.mkv", "hevc_dovi.mp4",  "hevc_pq_both.mkv",
    "aac44.m4a",        "ac3.mkv",            "ac3_44k.mkv",        "eac3.mkv",       "dts.mkv",
    "truehd.mkv",       "en.srt",             "de.ass",             "fr.vtt",         "full.mkv",
    "fonts34_onechapter.mkv", "movtext.mp4",  "order_a_s_v.mkv",    "av.mkv",         "s70.mkv",
    "hostile.mkv",      "pgs.sup",            "bitmap.mkv",         "dvbsub.ts",      "langs.mkv",
    "sub_flags.mkv",    "tone8k.wav",
};

// --- reading the two documents --------------------------------------------

const json *find(const json &obj, const char *key)
{
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// ffprobe prints tag keys as the container stores them; FFmpeg (and the
// engine) look them up without regard to case.
const json *find_tag(const json &obj, const char *key)
{
    const json *tags = find(obj, "tags");
    if (!tags || !tags->IsObject()) return nullptr;
    for (auto it = tags->MemberBegin(); it != tags->MemberEnd(); ++it)
        if (strcasecmp(it->name.GetString(), key) == 0) return &it->value;
    return nullptr;
}

std::string str(const json *v)
{
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

std::string str_of(const json &obj, const char *key)
{
    const json *v = find(obj, key);
    EXPECT_TRUE(v && v->IsString()) << "engine member " << key << " is not a string";
    return str(v);
}

long long int_of(const json &obj, const char *key)
{
    const json *v = find(obj, key);
    EXPECT_TRUE(v && v->IsInt64()) << "engine member " << key << " is not an integer";
    return v && v->IsInt64() ? v->GetInt64() : 0;
}

// ffprobe prints some numbers as JSON strings ("bit_rate", "sample_rate")
// and leaves out what is unknown.
bool probe_num(const json &obj, const char *key, long long *out)
{
    const json *v = find(obj, key);
    if (!v) return false;
    if (v->IsInt64()) {
        *out = v->GetInt64();
        return true;
    }
    if (v->IsString()) {
        char *end = nullptr;
        *out = strtoll(v->GetString(), &end, 10);
        return end && *end == '\0' && end != v->GetString();
    }
    return false;
}

// Seconds printed with six decimals ("6.040000"), exact to the microsecond.
bool probe_seconds_us(const json &obj, const char *key, long long *us)
{
    const json *v = find(obj, key);
    if (!v || !v->IsString()) return false;
    char *end = nullptr;
    double s = strtod(v->GetString(), &end);
    if (!end || *end) return false;
    *us = std::llround(s * 1e6);
    return true;
}

bool valid_utf8(const std::string &s)
{
    rapidjson::StringStream is(s.c_str());
    rapidjson::StringBuffer os;
    while (is.Peek() != '\0')
        if (!rapidjson::UTF8<>::Validate(is, os)) return false;
    return true;
}

// Disposition names ffprobe prints, with FFmpeg's bit for each.
struct disposition_name {
    const char *name;
    unsigned bit;
};
const disposition_name kDispositions[] = {
    {"default", AV_DISPOSITION_DEFAULT},
    {"dub", AV_DISPOSITION_DUB},
    {"original", AV_DISPOSITION_ORIGINAL},
    {"comment", AV_DISPOSITION_COMMENT},
    {"lyrics", AV_DISPOSITION_LYRICS},
    {"karaoke", AV_DISPOSITION_KARAOKE},
    {"forced", AV_DISPOSITION_FORCED},
    {"hearing_impaired", AV_DISPOSITION_HEARING_IMPAIRED},
    {"visual_impaired", AV_DISPOSITION_VISUAL_IMPAIRED},
    {"clean_effects", AV_DISPOSITION_CLEAN_EFFECTS},
    {"attached_pic", AV_DISPOSITION_ATTACHED_PIC},
    {"timed_thumbnails", AV_DISPOSITION_TIMED_THUMBNAILS},
    {"captions", AV_DISPOSITION_CAPTIONS},
    {"descriptions", AV_DISPOSITION_DESCRIPTIONS},
    {"metadata", AV_DISPOSITION_METADATA},
    {"dependent", AV_DISPOSITION_DEPENDENT},
    {"still_image", AV_DISPOSITION_STILL_IMAGE},
};

std::string kind_for(const std::string &codec_type)
{
    if (codec_type == "video" || codec_type == "audio" || codec_type == "subtitle" || codec_type == "data")
        return codec_type;
    return "unknown"; // attachments and anything FFmpeg cannot classify
}

// Text tags: where the file's bytes are not UTF-8 the engine's document
// carries U+FFFD instead (the hostile file's own test checks those exactly),
// so only texts that are valid UTF-8 are compared byte for byte here.
void expect_tag(const json &engine_obj, const char *engine_key, const json &probe_obj, const char *tag,
                const std::string &where)
{
    const std::string want = str(find_tag(probe_obj, tag));
    if (!valid_utf8(want)) return;
    EXPECT_EQ(str_of(engine_obj, engine_key), want) << where << " " << tag;
}

class DescribeFfprobe : public testing::TestWithParam<const char *> {};

TEST_P(DescribeFfprobe, AgreesWithFfprobe)
{
    const std::string file = GetParam();
    KT_REQUIRE_MEDIA(file);
    const std::string path = kt::media(file);

    engine_ptr e(kova_open_path(path.c_str(), nullptr));
    ASSERT_NE(e.e, nullptr) << kova_last_open_error();
    rapidjson::Document info;
    info.Parse<rapidjson::kParseValidateEncodingFlag>(kova_info_json(e.e));
    ASSERT_FALSE(info.HasParseError()) << "engine info document is not strict JSON";
    ASSERT_TRUE(info.IsObject());

    // sv=ignore: ffprobe hands the tags back byte for byte instead of
    // replacing what it considers invalid.
    const kt::command_result r = kt::run_command("ffprobe -v error -show_streams -show_format -show_chapters "
                                                 "-of json=sv=ignore " + kt::shell_quote(path));
    ASSERT_EQ(r.status, 0) << "ffprobe failed on " << file;
    rapidjson::Document probe;
    probe.Parse(r.out.c_str());
    ASSERT_FALSE(probe.HasParseError()) << "ffprobe output does not parse";

    // --- format -------------------------------------------------------------
    const json *fmt = find(info, "format");
    const json *pfmt = find(probe, "format");
    ASSERT_TRUE(fmt && fmt->IsObject() && pfmt && pfmt->IsObject());
    EXPECT_EQ(str_of(*fmt, "format_name"), str(find(*pfmt, "format_name")));
    long long n = 0;
    ASSERT_TRUE(probe_num(*pfmt, "nb_streams", &n));
    // The engine keeps at most 64 stream records (s70.mkv has 70 streams).
    const long long nb = n < KOVA_MAX_STREAMS ? n : KOVA_MAX_STREAMS;
    EXPECT_EQ(int_of(*fmt, "nb_streams"), nb);
    ASSERT_TRUE(probe_num(*pfmt, "probe_score", &n));
    EXPECT_EQ(int_of(*fmt, "probe_score"), n);
    expect_tag(*fmt, "title", *pfmt, "title", "format");
    long long br = 0;
    EXPECT_EQ(int_of(*fmt, "bitrate"), probe_num(*pfmt, "bit_rate", &br) ? br : 0);
    long long us = 0;
    // The engine reports a duration only when it is positive.
    const long long duration_ticks = probe_seconds_us(*pfmt, "duration", &us) && us > 0 ? us * 10 : 0;
    EXPECT_EQ(int_of(*fmt, "duration_ticks"), duration_ticks);
    EXPECT_EQ(kova_duration_ticks(e.e), duration_ticks);
    const long long start_ticks = probe_seconds_us(*pfmt, "start_time", &us) ? us * 10 : 0;
    EXPECT_EQ(int_of(*fmt, "start_time_ticks"), start_ticks);
    EXPECT_EQ(kova_start_time_ticks(e.e), start_ticks);

    // --- streams --------------------------------------------------------------
    const json *streams = find(info, "streams");
    const json *pstreams = find(probe, "streams");
    ASSERT_TRUE(streams && streams->IsArray() && pstreams && pstreams->IsArray());
    ASSERT_EQ(static_cast<long long>(streams->Size()), nb);
    ASSERT_GE(static_cast<long long>(pstreams->Size()), nb);
    std::vector<long long> probe_attachments;
    for (rapidjson::SizeType i = 0; i < streams->Size(); i++) {
        const json &s = (*streams)[i];
        const json &p = (*pstreams)[i];
        const std::string where = file + " stream " + std::to_string(i);
        ASSERT_TRUE(s.IsObject() && p.IsObject()) << where;
        EXPECT_EQ(int_of(s, "index"), static_cast<long long>(i)) << where;
        const std::string type = str(find(p, "codec_type"));
        const std::string kind = str_of(s, "kind");
        EXPECT_EQ(kind, kind_for(type)) << where;
        // ffprobe leaves the codec name out when FFmpeg has no descriptor.
        const std::string probe_codec = str(find(p, "codec_name"));
        const std::string codec = str_of(s, "codec");
        EXPECT_EQ(codec, probe_codec.empty() ? "unknown" : probe_codec) << where;

        // Profile: ffprobe prints FFmpeg's name of the number, the number
        // itself when there is no name, nothing when it is unknown.
        const long long profile = int_of(s, "profile");
        const std::string probe_profile = str(find(p, "profile"));
        if (profile == FF_PROFILE_UNKNOWN) {
            EXPECT_EQ(probe_profile, "") << where;
        } else {
            const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(codec.c_str());
            const char *name = d ? avcodec_profile_name(d->id, static_cast<int>(profile)) : nullptr;
            EXPECT_EQ(probe_profile, name ? std::string(name) : std::to_string(profile)) << where;
        }
        // The name member is ffprobe's text where that is a name, "" where
        // ffprobe can only print the number or nothing.
        EXPECT_EQ(str_of(s, "profile_name"), probe_profile == std::to_string(profile) ? "" : probe_profile) << where;
        long long bit_rate = 0;
        EXPECT_EQ(int_of(s, "bit_rate"), probe_num(p, "bit_rate", &bit_rate) ? bit_rate : 0) << where;

        expect_tag(s, "language", p, "language", where);
        expect_tag(s, "title", p, "title", where);

        // Disposition: every flag ffprobe prints is the engine's bit.
        const json *disp = find(p, "disposition");
        ASSERT_TRUE(disp && disp->IsObject()) << where;
        const long long bits = int_of(s, "disposition");
        unsigned named = 0;
        for (const disposition_name &dn : kDispositions) {
            const json *flag = find(*disp, dn.name);
            if (!flag || !flag->IsInt()) continue;
            named |= dn.bit;
            EXPECT_EQ((bits & dn.bit) != 0, flag->GetInt() != 0) << where << " disposition " << dn.name;
        }
        EXPECT_EQ(bits & ~static_cast<long long>(named), 0) << where << ": bits ffprobe does not know";
        const json *forced = find(*disp, "forced");
        ASSERT_TRUE(forced && forced->IsInt()) << where;
        EXPECT_EQ(int_of(s, "forced"), forced->GetInt()) << where;

        if (kind == "video") {
            long long v = 0;
            ASSERT_TRUE(probe_num(p, "width", &v)) << where;
            EXPECT_EQ(int_of(s, "width"), v) << where;
            ASSERT_TRUE(probe_num(p, "height", &v)) << where;
            EXPECT_EQ(int_of(s, "height"), v) << where;
            ASSERT_TRUE(probe_num(p, "level", &v)) << where;
            EXPECT_EQ(int_of(s, "level"), v) << where;
            EXPECT_EQ(str_of(s, "fps"), str(find(p, "avg_frame_rate"))) << where;
            // ffprobe leaves an unknown format out; the engine says "".
            EXPECT_EQ(str_of(s, "pix_fmt_name"), str(find(p, "pix_fmt"))) << where;

            // ffprobe shows FFmpeg's guess (av_guess_sample_aspect_ratio), reduced,
            // with a colon; the engine reports the stream's own ratio. Where the
            // container sets none (0/1) the guess comes from the bitstream
            // instead: then ffprobe's stream ratio must be the one ffprobe
            // finds on the stream's first decoded picture. Every value
            // compared comes from ffprobe, none from the engine's parameters.
            int num = 0, den = 0;
            ASSERT_EQ(sscanf(str_of(s, "sar").c_str(), "%d/%d", &num, &den), 2) << where;
            const std::string probe_sar = str(find(p, "sample_aspect_ratio"));
            if (num > 0 && den > 0) {
                AVRational want{num, den};
                av_reduce(&want.num, &want.den, want.num, want.den, INT_MAX);
                EXPECT_EQ(probe_sar, std::to_string(want.num) + ":" + std::to_string(want.den)) << where;
            } else {
                const kt::command_result frame = kt::run_command(
                    "ffprobe -v error -select_streams " + std::to_string(i) +
                    " -read_intervals %+#1 -show_entries frame=sample_aspect_ratio -of default=nw=1:nk=1 " +
                    kt::shell_quote(path));
                std::string picture_sar = frame.out.substr(0, frame.out.find('\n'));
                if (picture_sar == "N/A" || picture_sar == "0:1") picture_sar.clear();
                EXPECT_EQ(probe_sar, picture_sar) << where;
            }
        } else if (kind == "audio") {
            long long v = 0;
            ASSERT_TRUE(probe_num(p, "sample_rate", &v)) << where;
            EXPECT_EQ(int_of(s, "sample_rate"), v) << where;
            ASSERT_TRUE(probe_num(p, "channels", &v)) << where;
            EXPECT_EQ(int_of(s, "channels"), v) << where;
            // ffprobe leaves out layouts of unspecified order; the engine
            // describes those as "N channels".
            const std::string probe_layout = str(find(p, "channel_layout"));
            if (!probe_layout.empty()) EXPECT_EQ(str_of(s, "layout"), probe_layout) << where;
            else EXPECT_EQ(str_of(s, "layout"), std::to_string(v) + " channels") << where;
            EXPECT_EQ(str_of(s, "sample_fmt_name"), str(find(p, "sample_fmt"))) << where;
        }
        if (type == "attachment") probe_attachments.push_back(i);
    }

    // --- attachments ------------------------------------------------------------
    const json *attachments = find(info, "attachments");
    ASSERT_TRUE(attachments && attachments->IsArray());
    ASSERT_EQ(attachments->Size(), probe_attachments.size()) << file;
    EXPECT_EQ(kova_attachment_count(e.e), static_cast<int>(probe_attachments.size()));
    for (rapidjson::SizeType k = 0; k < attachments->Size(); k++) {
        const json &a = (*attachments)[k];
        const long long index = int_of(a, "index");
        EXPECT_EQ(index, probe_attachments[k]) << file;
        const json &p = (*pstreams)[static_cast<rapidjson::SizeType>(probe_attachments[k])];
        const std::string where = file + " attachment " + std::to_string(k);
        expect_tag(a, "filename", p, "filename", where);
        expect_tag(a, "mimetype", p, "mimetype", where);
        long long size = 0;
        EXPECT_EQ(int_of(a, "bytes"), probe_num(p, "extradata_size", &size) ? size : 0) << where;
    }

    // --- chapters ------------------------------------------------------------
    const json *chapters = find(info, "chapters");
    ASSERT_TRUE(chapters && chapters->IsArray());
    const json *pchapters = find(probe, "chapters");
    const rapidjson::SizeType nb_chapters = pchapters && pchapters->IsArray() ? pchapters->Size() : 0;
    ASSERT_EQ(chapters->Size(), nb_chapters) << file;
    for (rapidjson::SizeType k = 0; k < nb_chapters; k++) {
        const json &c = (*chapters)[k];
        const json &p = (*pchapters)[k];
        const std::string where = file + " chapter " + std::to_string(k);
        expect_tag(c, "title", p, "title", where);
        int tb_num = 0, tb_den = 0;
        ASSERT_EQ(sscanf(str(find(p, "time_base")).c_str(), "%d/%d", &tb_num, &tb_den), 2) << where;
        long long start = 0, end = 0;
        ASSERT_TRUE(probe_num(p, "start", &start) && probe_num(p, "end", &end)) << where;
        // Relative to the source's start; the engine converts in double
        // precision, so allow one tick.
        auto ticks = [&](long long t) {
            return static_cast<long long>(static_cast<__int128>(t) * tb_num * KOVA_TICKS / tb_den) - start_ticks;
        };
        EXPECT_NEAR(static_cast<double>(int_of(c, "start_ticks")), static_cast<double>(ticks(start)), 1.0) << where;
        EXPECT_NEAR(static_cast<double>(int_of(c, "end_ticks")), static_cast<double>(ticks(end)), 1.0) << where;
    }
}

std::string fixture_name(const testing::TestParamInfo<const char *> &param)
{
    std::string name = param.param;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(DescribeFixtures, DescribeFfprobe, testing::ValuesIn(kFixtures), fixture_name);

} // namespace
