// Adaptive-streaming manifests read as text: HLS master and media playlists
// and the representations of a DASH manifest. FFmpeg's readers play them but
// keep most of what they state to themselves (codecs, audio groups,
// subtitle renditions, whether a playlist is still growing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;

// One EXT-X-STREAM-INF of a master playlist, or one DASH representation.
struct kova_manifest_variant {
    int64_t bandwidth = 0;
    int width = 0, height = 0;
    double frame_rate = 0;   // 0 when the manifest states none
    std::string codecs;      // as stated ("avc1.64000c,mp4a.40.2"); empty when not
    std::string audio_group; // HLS AUDIO="..."
    std::string subtitles;   // HLS SUBTITLES="..."
    std::string language;    // DASH lang of the representation's set
    std::string id;          // DASH representation id
    std::string kind;        // DASH content type: "video", "audio", "text"
    std::string uri;         // HLS media playlist
};

// One EXT-X-MEDIA of a master playlist.
struct kova_manifest_rendition {
    std::string type;  // "AUDIO", "SUBTITLES", ...
    std::string group, name, language, uri;
    bool is_default = false;
};

struct kova_hls_master {
    bool is_master = false;  // it has EXT-X-STREAM-INF lines
    std::vector<kova_manifest_variant> variants;
    std::vector<kova_manifest_rendition> renditions;
};

struct kova_hls_segment {
    double duration = 0;
    std::string uri;
};

struct kova_hls_media {
    bool ended = false;  // EXT-X-ENDLIST: a playlist that no longer grows
    double target_duration = 0;
    int64_t sequence = 0;  // EXT-X-MEDIA-SEQUENCE
    std::vector<kova_hls_segment> segments;
};

struct kova_dash_manifest {
    bool dynamic = false;  // type="dynamic": a live presentation
    std::vector<kova_manifest_variant> representations;
};

// Calls f(name, value) for each name="value" of an XML start tag's text.
template <class F> void kova_each_xml_attribute(const std::string &tag, F f)
{
    size_t i = 0;
    while (i < tag.size()) {
        const size_t eq = tag.find('=', i);
        if (eq == std::string::npos) return;
        size_t a = eq;
        while (a > i && tag[a - 1] == ' ') a--;
        size_t b = a;
        while (b > i && tag[b - 1] != ' ' && tag[b - 1] != '\t' && tag[b - 1] != '\n' && tag[b - 1] != '\r') b--;
        size_t q = eq + 1;
        while (q < tag.size() && tag[q] == ' ') q++;
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return;
        const size_t close = tag.find(tag[q], q + 1);
        if (close == std::string::npos) return;
        f(tag.substr(b, a - b), tag.substr(q + 1, close - q - 1));
        i = close + 1;
    }
}

// Parsers of the texts; they take whatever they recognise and skip the rest.
void kova_hls_parse_master(const char *text, kova_hls_master *out);
void kova_hls_parse_media(const char *text, kova_hls_media *out);
void kova_dash_parse(const char *text, kova_dash_manifest *out);

// ref resolved against the URL base (RFC 3986 for the common forms:
// absolute, "//host", "/path", relative with "./" and "../").
std::string kova_url_resolve(const std::string &base, const std::string &ref);

// Reads url through fmt's own io_open (so its guard decides, with the
// source's TLS settings and header policy) into out, at most limit bytes.
// 0, a negative FFmpeg error, or AVERROR(E2BIG) past the limit.
int kova_fetch_text(AVFormatContext *fmt, const char *url, size_t limit, std::string *out);
