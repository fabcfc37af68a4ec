// Adaptive-streaming manifests read as text (see playlist.h).
#include "core/playlist.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/av.h"

namespace {

// Calls f(name, value) for each NAME=VALUE of an HLS attribute list; quoted
// values may hold commas.
template <class F> void each_attribute(const char *p, F f)
{
    while (*p) {
        while (*p == ' ' || *p == ',') p++;
        const char *eq = strchr(p, '=');
        if (!eq) return;
        std::string name(p, static_cast<size_t>(eq - p));
        p = eq + 1;
        std::string value;
        if (*p == '"') {
            const char *end = strchr(p + 1, '"');
            if (!end) end = p + strlen(p);
            value.assign(p + 1, static_cast<size_t>(end - p - 1));
            p = *end ? end + 1 : end;
        } else {
            const char *end = strchr(p, ',');
            if (!end) end = p + strlen(p);
            value.assign(p, static_cast<size_t>(end - p));
            p = end;
        }
        f(name, value);
    }
}

// "30", "29.97" or "30000/1001".
double rate_of(const std::string &v)
{
    const char *s = v.c_str();
    char *end = nullptr;
    const double a = strtod(s, &end);
    if (end && *end == '/') {
        const double b = strtod(end + 1, nullptr);
        return b > 0 ? a / b : 0;
    }
    return a > 0 ? a : 0;
}

// A size or count as an int; 0 for what is not one or does not fit.
int int_of(const char *s, char **end = nullptr)
{
    char *e = nullptr;
    const long v = strtol(s, &e, 10);
    if (end) *end = e;
    return e != s && v > 0 && v <= 1000000000L ? static_cast<int>(v) : 0;
}

void resolution_of(const std::string &v, int *w, int *h)
{
    char *x = nullptr;
    const int a = int_of(v.c_str(), &x);
    const int b = x && (*x == 'x' || *x == 'X') ? int_of(x + 1) : 0;
    if (a > 0 && b > 0) {
        *w = a;
        *h = b;
    }
}

// The lines of a text, without their line ends.
template <class F> void each_line(const char *text, F f)
{
    const char *p = text;
    while (p && *p) {
        const char *end = strpbrk(p, "\r\n");
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        f(std::string(p, n));
        if (!end) break;
        p = end + 1;
    }
}

bool starts(const std::string &line, const char *tag)
{
    return line.compare(0, strlen(tag), tag) == 0;
}

} // namespace

void kova_hls_parse_master(const char *text, kova_hls_master *out)
{
    *out = kova_hls_master{};
    bool pending = false;
    kova_manifest_variant v;
    each_line(text, [&](const std::string &line) {
        if (starts(line, "#EXT-X-STREAM-INF:")) {
            v = kova_manifest_variant{};
            pending = true;
            each_attribute(line.c_str() + 18, [&](const std::string &n, const std::string &val) {
                if (n == "BANDWIDTH") v.bandwidth = strtoll(val.c_str(), nullptr, 10);
                else if (n == "RESOLUTION") resolution_of(val, &v.width, &v.height);
                else if (n == "FRAME-RATE") v.frame_rate = rate_of(val);
                else if (n == "CODECS") v.codecs = val;
                else if (n == "AUDIO") v.audio_group = val;
                else if (n == "SUBTITLES") v.subtitles = val;
            });
        } else if (starts(line, "#EXT-X-MEDIA:")) {
            kova_manifest_rendition r;
            each_attribute(line.c_str() + 13, [&](const std::string &n, const std::string &val) {
                if (n == "TYPE") r.type = val;
                else if (n == "GROUP-ID") r.group = val;
                else if (n == "NAME") r.name = val;
                else if (n == "LANGUAGE") r.language = val;
                else if (n == "URI") r.uri = val;
                else if (n == "DEFAULT") r.is_default = val == "YES";
            });
            out->renditions.push_back(std::move(r));
        } else if (pending && !line.empty() && line[0] != '#') {
            v.uri = line;
            out->variants.push_back(std::move(v));
            pending = false;
        }
    });
    out->is_master = !out->variants.empty();
}

void kova_hls_parse_media(const char *text, kova_hls_media *out)
{
    *out = kova_hls_media{};
    double duration = -1;
    each_line(text, [&](const std::string &line) {
        if (starts(line, "#EXTINF:")) {
            duration = strtod(line.c_str() + 8, nullptr);
        } else if (starts(line, "#EXT-X-TARGETDURATION:")) {
            out->target_duration = strtod(line.c_str() + 22, nullptr);
        } else if (starts(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            out->sequence = strtoll(line.c_str() + 22, nullptr, 10);
        } else if (starts(line, "#EXT-X-ENDLIST")) {
            out->ended = true;
        } else if (!line.empty() && line[0] != '#' && duration >= 0) {
            out->segments.push_back({duration, line});
            duration = -1;
        }
    });
}

void kova_dash_parse(const char *text, kova_dash_manifest *out)
{
    *out = kova_dash_manifest{};
    // What an AdaptationSet states holds for its representations unless
    // they state it themselves.
    kova_manifest_variant set;
    std::string set_mime;
    const std::string doc = text ? text : "";
    size_t i = 0;
    while ((i = doc.find('<', i)) != std::string::npos) {
        const size_t end = doc.find('>', i);
        if (end == std::string::npos) break;
        const std::string tag = doc.substr(i + 1, end - i - 1);
        i = end + 1;
        auto is = [&](const char *name) {
            const size_t n = strlen(name);
            return tag.compare(0, n, name) == 0 && (tag.size() == n || tag[n] == ' ' || tag[n] == '/' || tag[n] == '\n' ||
                                                    tag[n] == '\t' || tag[n] == '\r');
        };
        auto fill = [](kova_manifest_variant &v, std::string &mime, const std::string &n, const std::string &val) {
            if (n == "bandwidth") v.bandwidth = strtoll(val.c_str(), nullptr, 10);
            else if (n == "width") v.width = int_of(val.c_str());
            else if (n == "height") v.height = int_of(val.c_str());
            else if (n == "frameRate") v.frame_rate = rate_of(val);
            else if (n == "codecs") v.codecs = val;
            else if (n == "lang") v.language = val;
            else if (n == "id") v.id = val;
            else if (n == "contentType") v.kind = val;
            else if (n == "mimeType") mime = val;
        };
        if (is("MPD")) {
            kova_each_xml_attribute(tag, [&](const std::string &n, const std::string &val) {
                if (n == "type") out->dynamic = val == "dynamic";
            });
        } else if (is("AdaptationSet")) {
            set = kova_manifest_variant{};
            set_mime.clear();
            kova_each_xml_attribute(tag, [&](const std::string &n, const std::string &val) { fill(set, set_mime, n, val); });
            set.id.clear();
        } else if (is("Representation")) {
            kova_manifest_variant r = set;
            r.id.clear();
            std::string mime = set_mime;
            kova_each_xml_attribute(tag, [&](const std::string &n, const std::string &val) { fill(r, mime, n, val); });
            if (r.kind.empty() && !mime.empty()) r.kind = mime.substr(0, mime.find('/'));
            out->representations.push_back(std::move(r));
        }
    }
}

std::string kova_url_resolve(const std::string &base, const std::string &ref)
{
    if (ref.find("://") != std::string::npos) return ref;
    const size_t scheme_end = base.find("://");
    const size_t path_start = scheme_end == std::string::npos ? 0 : base.find('/', scheme_end + 3);
    const std::string origin = scheme_end == std::string::npos ? "" : base.substr(0, path_start == std::string::npos ? base.size() : path_start);
    if (ref.compare(0, 2, "//") == 0 && scheme_end != std::string::npos) return base.substr(0, scheme_end + 1) + ref;
    std::string path;
    if (!ref.empty() && ref[0] == '/') {
        path = ref;
    } else {
        std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
        dir = dir.substr(0, dir.find_first_of("?#"));
        dir = dir.substr(0, dir.rfind('/') + 1);
        path = dir + ref;
    }
    // Dot segments out, as a server would take them.
    std::string query;
    if (const size_t q = path.find_first_of("?#"); q != std::string::npos) {
        query = path.substr(q);
        path.resize(q);
    }
    std::vector<std::string> parts;
    size_t i = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (seg != "." && !(seg.empty() && j < path.size())) {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string joined = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) joined += (k ? "/" : "") + parts[k];
    return origin + joined + query;
}

int kova_fetch_text(AVFormatContext *fmt, const char *url, size_t limit, std::string *out)
{
    out->clear();
    if (!fmt || !fmt->io_open || !url) return AVERROR(EINVAL);
    AVIOContext *pb = nullptr;
    int r = fmt->io_open(fmt, &pb, url, AVIO_FLAG_READ, nullptr);
    if (r < 0) return r;
    unsigned char chunk[4096];
    for (;;) {
        const int n = avio_read(pb, chunk, sizeof chunk);
        if (n == AVERROR_EOF || n == 0) break;
        if (n < 0) {
            r = n;
            break;
        }
        if (out->size() + static_cast<size_t>(n) > limit) {
            r = AVERROR(E2BIG);
            break;
        }
        out->append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(n));
    }
    if (fmt->io_close2) fmt->io_close2(fmt, pb);
    else avio_closep(&pb);
    return r < 0 ? r : 0;
}
