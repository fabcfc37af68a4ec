// Live DASH manifests read as text (see dash_live.h).
#include "core/dash_live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/playlist.h"
#include "core/ticks.h"

namespace {

// A number as text (std::to_string would export its std::to_chars helper
// from the shared library in builds that do not inline it).
std::string decimal(int64_t v)
{
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    return text;
}

// Segments of one template kept at most; a longer window is cut to its
// newest part.
constexpr size_t kMaxSegments = 20000;

int64_t int_attr(const std::string &v, int64_t fallback)
{
    char *end = nullptr;
    const long long n = strtoll(v.c_str(), &end, 10);
    return end != v.c_str() ? static_cast<int64_t>(n) : fallback;
}

struct tag_text {
    std::string name;  // "SegmentTemplate", "/Period", ...
    std::string body;  // the attributes
    bool closes = false; // "<X ... />"
    size_t begin = 0, end = 0;
};

// The next tag at or after i; false at the end of the text.
bool next_tag(const std::string &doc, size_t *i, tag_text *out)
{
    for (;;) {
        const size_t lt = doc.find('<', *i);
        if (lt == std::string::npos) return false;
        const size_t gt = doc.find('>', lt);
        if (gt == std::string::npos) return false;
        *i = gt + 1;
        if (doc.compare(lt, 4, "<!--") == 0 || doc.compare(lt, 2, "<?") == 0) continue;
        std::string inner = doc.substr(lt + 1, gt - lt - 1);
        out->closes = !inner.empty() && inner.back() == '/';
        if (out->closes) inner.pop_back();
        const size_t space = inner.find_first_of(" \t\r\n");
        out->name = inner.substr(0, space);
        out->body = space == std::string::npos ? "" : inner.substr(space);
        out->begin = lt;
        out->end = gt + 1;
        return true;
    }
}

struct mpd_times {
    int64_t ast_ms = -1, period_ms = 0, depth_ms = -1;
};

// The segments of a template stating a duration: those complete by now_ms,
// within the time-shift depth.
void place_by_duration(kova_dash_template *t, const mpd_times &m, int64_t now_ms, int64_t duration, int64_t start_number,
                       int64_t offset)
{
    if (m.ast_ms < 0 || duration <= 0) return;
    const double elapsed_ms = static_cast<double>(now_ms) - static_cast<double>(m.ast_ms) - static_cast<double>(m.period_ms);
    const double per_ms = static_cast<double>(duration) * 1000.0 / static_cast<double>(t->timescale);
    if (elapsed_ms <= 0 || per_ms <= 0) return;
    // A segment is taken as written half its duration (at least 500 ms)
    // after its end: the writer's encoder and file lag behind the clock,
    // and FFmpeg's reader skips a segment it cannot fetch.
    const double margin_ms = std::max(500.0, per_ms / 2);
    const double complete = std::floor((elapsed_ms - margin_ms) / per_ms);
    if (complete <= 0) return;
    double first = 0;
    if (m.depth_ms >= 0) first = std::max(0.0, complete - std::floor(static_cast<double>(m.depth_ms) / per_ms));
    first = std::max(first, complete - static_cast<double>(kMaxSegments));
    for (double k = first; k < complete; k++) {
        kova_dash_segment s;
        s.number = kova_add_sat(start_number, static_cast<int64_t>(k));
        s.t = kova_add_sat(offset, kova_mul_sat(static_cast<int64_t>(k), duration));
        s.d = duration;
        t->segments.push_back(s);
    }
}

// The S elements of a timeline, from tag position i to the template's end.
bool place_by_timeline(const std::string &doc, size_t i, size_t end, kova_dash_template *t, int64_t start_number)
{
    tag_text tag;
    int64_t at = 0;
    int64_t number = start_number;
    while (i < end && next_tag(doc, &i, &tag) && tag.begin < end) {
        if (tag.name != "S") continue;
        int64_t d = 0, r = 0, start = at;
        kova_each_xml_attribute(tag.body, [&](const std::string &n, const std::string &v) {
            if (n == "t") start = int_attr(v, at);
            else if (n == "d") d = int_attr(v, 0);
            else if (n == "r") r = int_attr(v, 0);
        });
        // A repeat to the period's end (-1) is not followed here.
        if (d <= 0 || r < 0 || start < 0) return false;
        // Only the newest segments are kept: a long run starts late.
        int64_t count = kova_add_sat(r, 1);
        if (count > static_cast<int64_t>(kMaxSegments)) {
            const int64_t skip = count - static_cast<int64_t>(kMaxSegments);
            number = kova_add_sat(number, skip);
            start = kova_add_sat(start, kova_mul_sat(skip, d));
            count = static_cast<int64_t>(kMaxSegments);
        }
        for (int64_t k = 0; k < count; k++) {
            t->segments.push_back({number, start, d});
            number = kova_add_sat(number, 1);
            start = kova_add_sat(start, d);
        }
        if (t->segments.size() > 2 * kMaxSegments)
            t->segments.erase(t->segments.begin(), t->segments.end() - static_cast<std::ptrdiff_t>(kMaxSegments));
        at = start;
    }
    if (t->segments.size() > kMaxSegments)
        t->segments.erase(t->segments.begin(), t->segments.end() - static_cast<std::ptrdiff_t>(kMaxSegments));
    return true;
}

void put_attribute(std::string *out, const std::string &name, const std::string &value)
{
    const char q = value.find('"') == std::string::npos ? '"' : '\'';
    *out += ' ';
    *out += name;
    *out += '=';
    *out += q;
    *out += value;
    *out += q;
}

} // namespace

int64_t kova_iso_date_ms(const std::string &text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, n = 0;
    double s = 0;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf%n", &y, &mo, &d, &h, &mi, &s, &n) < 6) return -1;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 24 || mi < 0 || mi > 59 || !(s >= 0 && s < 61)) return -1;
    if (y < 1970 || y > 9999) return -1;
    tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = 0;
    const time_t base = timegm(&parts);
    if (base == static_cast<time_t>(-1)) return -1;
    int64_t ms = static_cast<int64_t>(base) * 1000 + static_cast<int64_t>(std::llround(s * 1000));
    // A zone other than Z: "+hh:mm" or "-hh:mm".
    const char *z = text.c_str() + n;
    int zh = 0, zm = 0;
    if ((*z == '+' || *z == '-') && sscanf(z + 1, "%d:%d", &zh, &zm) >= 1) {
        const int64_t shift = (static_cast<int64_t>(zh) * 60 + zm) * 60000;
        ms = *z == '+' ? ms - shift : ms + shift;
    }
    return ms;
}

int64_t kova_iso_duration_ms(const std::string &text)
{
    const char *p = text.c_str();
    if (*p != 'P') return -1;
    p++;
    bool in_time = false;
    double ms = 0;
    while (*p) {
        if (*p == 'T') {
            in_time = true;
            p++;
            continue;
        }
        char *end = nullptr;
        const double v = strtod(p, &end);
        if (end == p || !*end || !(v >= 0) || v > 1e12) return -1;
        switch (*end) {
        case 'D': ms += v * 86400000.0; break;
        case 'H': ms += v * 3600000.0; break;
        case 'M':
            if (!in_time) return -1; // months have no fixed length
            ms += v * 60000.0;
            break;
        case 'S': ms += v * 1000.0; break;
        default: return -1;
        }
        p = end + 1;
    }
    return static_cast<int64_t>(std::llround(ms));
}

void kova_dash_parse_live(const std::string &doc, int64_t now_ms, kova_dash_live *out)
{
    *out = kova_dash_live{};
    mpd_times m;
    int periods = 0;
    bool understood = true;
    // Templates stated above the representations serve those of their set
    // (or period) that have none of their own.
    std::vector<size_t> set_templates, period_templates;
    std::vector<std::string> set_ids, period_ids, served;
    bool in_set = false;
    std::string rep;  // the open Representation
    auto unserved = [&](const std::vector<std::string> &ids) {
        std::vector<std::string> left;
        for (const std::string &id : ids) {
            bool has = false;
            for (const std::string &s : served) has = has || s == id;
            if (!has) left.push_back(id);
        }
        return left;
    };
    size_t i = 0;
    tag_text tag;
    while (next_tag(doc, &i, &tag)) {
        if (tag.name == "MPD") {
            kova_each_xml_attribute(tag.body, [&](const std::string &n, const std::string &v) {
                if (n == "type") out->dynamic = v == "dynamic";
                else if (n == "availabilityStartTime") m.ast_ms = kova_iso_date_ms(v);
                else if (n == "timeShiftBufferDepth") m.depth_ms = kova_iso_duration_ms(v);
                else if (n == "minimumUpdatePeriod") out->update_ms = std::max<int64_t>(kova_iso_duration_ms(v), 0);
            });
        } else if (tag.name == "Period") {
            periods++;
            kova_each_xml_attribute(tag.body, [&](const std::string &n, const std::string &v) {
                if (n == "start") m.period_ms = std::max<int64_t>(kova_iso_duration_ms(v), 0);
            });
        } else if (tag.name == "AdaptationSet") {
            in_set = !tag.closes;
            set_templates.clear();
            set_ids.clear();
        } else if (tag.name == "/AdaptationSet") {
            const std::vector<std::string> left = unserved(set_ids);
            for (size_t k : set_templates) out->templates[k].ids = left;
            served.insert(served.end(), left.begin(), left.end());
            period_ids.insert(period_ids.end(), set_ids.begin(), set_ids.end());
            in_set = false;
        } else if (tag.name == "Representation") {
            std::string id;
            kova_each_xml_attribute(tag.body, [&](const std::string &n, const std::string &v) {
                if (n == "id") id = v;
            });
            set_ids.push_back(id);
            rep = tag.closes ? "" : id;
        } else if (tag.name == "/Representation") {
            rep.clear();
        } else if (tag.name == "SegmentList" || tag.name == "SegmentBase") {
            understood = false;
        } else if (tag.name == "SegmentTemplate") {
            kova_dash_template t;
            t.begin = tag.begin;
            int64_t duration = 0, start_number = 1, offset = 0;
            std::string media;
            kova_each_xml_attribute(tag.body, [&](const std::string &n, const std::string &v) {
                t.attributes.emplace_back(n, v);
                if (n == "timescale") t.timescale = int_attr(v, 1);
                else if (n == "duration") duration = int_attr(v, 0);
                else if (n == "startNumber") start_number = int_attr(v, 1);
                else if (n == "presentationTimeOffset") offset = int_attr(v, 0);
                else if (n == "media") media = v;
            });
            if (t.timescale <= 0 || media.empty()) understood = false;
            t.by_time = media.find("$Time") != std::string::npos && media.find("$Number") == std::string::npos;
            if (tag.closes) {
                t.end = tag.end;
            } else {
                const size_t close = doc.find("</SegmentTemplate>", tag.end);
                if (close == std::string::npos) {
                    understood = false;
                    break;
                }
                t.end = close + strlen("</SegmentTemplate>");
            }
            const size_t timeline = doc.find("<SegmentTimeline", tag.end);
            if (timeline != std::string::npos && timeline < t.end)
                understood = place_by_timeline(doc, tag.end, t.end, &t, start_number) && understood;
            else if (t.timescale > 0)
                place_by_duration(&t, m, now_ms, duration, start_number, offset);
            i = t.end;
            if (!rep.empty()) {
                t.ids.push_back(rep);
                served.push_back(rep);
            } else {
                (in_set ? set_templates : period_templates).push_back(out->templates.size());
            }
            out->templates.push_back(std::move(t));
        }
    }
    const std::vector<std::string> left = unserved(period_ids);
    for (size_t k : period_templates) out->templates[k].ids = left;
    out->usable = understood && periods == 1 && !out->templates.empty();
}

const kova_dash_template *kova_dash_template_of(const kova_dash_live &live, const std::string &id)
{
    for (const kova_dash_template &t : live.templates)
        for (const std::string &s : t.ids)
            if (s == id) return &t;
    return nullptr;
}

size_t kova_dash_segment_at(const kova_dash_template &t, int64_t time)
{
    size_t at = 0;
    for (size_t k = 0; k < t.segments.size(); k++)
        if (t.segments[k].t <= time) at = k;
    return at;
}

std::string kova_dash_snapshot(const std::string &doc, const kova_dash_live &live, const std::vector<size_t> &first)
{
    std::string out;
    size_t at = 0;
    // The presentation type, in the MPD's start tag.
    const size_t mpd = doc.find("<MPD");
    const size_t mpd_end = mpd == std::string::npos ? std::string::npos : doc.find('>', mpd);
    if (mpd_end != std::string::npos) {
        const size_t type = doc.find("type=", mpd);
        if (type != std::string::npos && type < mpd_end && doc.compare(type + 6, 7, "dynamic") == 0) {
            out.append(doc, 0, type);
            out += "type=\"static\"";
            at = type + 14;
        }
    }
    for (size_t k = 0; k < live.templates.size(); k++) {
        const kova_dash_template &t = live.templates[k];
        if (t.begin < at) continue;
        out.append(doc, at, t.begin - at);
        at = t.end;
        const size_t from = k < first.size() && first[k] < t.segments.size() ? first[k] : t.segments.size();
        // FFmpeg looks up $Time$ by the segment's place in the timeline
        // counted from startNumber: numbered from 0 then.
        const int64_t number = t.by_time || from >= t.segments.size() ? 0 : t.segments[from].number;
        out += "<SegmentTemplate";
        for (const auto &[n, v] : t.attributes)
            if (n != "duration" && n != "startNumber") put_attribute(&out, n, v);
        put_attribute(&out, "startNumber", decimal(number));
        out += "><SegmentTimeline>";
        for (size_t s = from; s < t.segments.size(); s++)
            out += "<S t=\"" + decimal(t.segments[s].t) + "\" d=\"" + decimal(t.segments[s].d) + "\"/>";
        out += "</SegmentTimeline></SegmentTemplate>";
    }
    out.append(doc, at, std::string::npos);
    return out;
}
