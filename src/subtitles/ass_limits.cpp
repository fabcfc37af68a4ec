// Bounds on what a subtitle script can ask libass to draw. libass allocates
// and rasterizes whatever size a script asks for: one "{\fs20000}" tag, or a
// PlayResY of 2 under a 240-line frame (a 120-fold scale), takes gigabytes
// and minutes for a few words (found by fuzzing). The sizes a script sets
// are therefore held to what a frame can show before libass sees them: the
// script's scale to the frame at most 16, a font no taller than the script's
// height, scales up to 1000 %, borders and shadows up to a quarter of the
// height, blur up to 100, drawings (\p, vector clips) within the frame
// either way from their origin, an event at most 2000 characters.
#include <ass/ass.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "subtitles/render.h"

namespace {

constexpr int kMaxScale = 16;

struct limits {
    double font;    // \fs, style FontSize
    double scale;   // \fscx, \fscy in percent
    double spacing; // \fsp, style Spacing (either sign)
    double border;  // \bord, \xbord, \ybord, \shad, \xshad, \yshad, style Outline, Shadow
    double blur;    // \blur, \be, style Blur
    double frame;   // the larger side of the script's frame
};

// Longest event libass is given: characters outside override blocks, and
// bytes in all. A subtitle line has tens of characters; a 7.8 MB event kept
// libass busy for minutes.
constexpr size_t kEventChars = 2000;
constexpr size_t kEventBytes = 65536;

// Override tags with a size argument, longest name first where one name
// starts another.
struct sized_tag {
    const char *name;
    double limits::*cap;
};
constexpr sized_tag kTags[] = {
    {"fscx", &limits::scale}, {"fscy", &limits::scale}, {"fsp", &limits::spacing}, {"fs", &limits::font},
    {"xbord", &limits::border}, {"ybord", &limits::border}, {"bord", &limits::border},
    {"xshad", &limits::border}, {"yshad", &limits::border}, {"shad", &limits::border},
    {"blur", &limits::blur}, {"be", &limits::blur},
};

double clamp_abs(double v, double cap)
{
    if (!std::isfinite(v)) return 0;
    return v > cap ? cap : v < -cap ? -cap : v;
}

// The largest \fscx or \fscy an event's text asks for, as a factor of at
// least 1 (the limit on scales holds it to 10).
double largest_scale(const char *text)
{
    double most = 1;
    for (const char *p = strstr(text, "\\fsc"); p; p = strstr(p + 4, "\\fsc")) {
        if (p[4] != 'x' && p[4] != 'y') continue;
        const double v = std::fabs(strtod(p + 5, nullptr)) / 100.0;
        if (std::isfinite(v) && v > most) most = v;
    }
    return most > 10 ? 10 : most;
}

// UTF-8 code point at p (n bytes left) and its length; a stray byte is
// taken alone as itself.
uint32_t code_point(const char *p, size_t n, size_t *len)
{
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    const uint32_t c = b(0);
    size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (k > n) k = 1;
    for (size_t i = 1; i < k; i++)
        if ((b(i) & 0xC0) != 0x80) k = 1;
    *len = k;
    if (k == 1) return c;
    uint32_t v = c & (0x3F >> (k - 1));
    for (size_t i = 1; i < k; i++) v = v << 6 | (b(i) & 0x3F);
    return v;
}

bool is_gap(const kova_glyph_gaps *gaps, uint32_t cp)
{
    if (!gaps) return false;
    for (int32_t i = 0; i < gaps->count; i++)
        if (gaps->code[i] == cp) return true;
    return false;
}

// The text with every sized tag inside an override block ({...}) held to
// its limit, drawing coordinates (text under \p1 and up, vector clips) held
// to the frame, the event cut after kEventChars characters or kEventBytes
// bytes, and code points no font has replaced; true when something changed.
bool limit_text(const char *text, const limits &lim, const kova_glyph_gaps *gaps, std::string *out)
{
    bool changed = false;
    int depth = 0;
    int drawing = 0;      // \p level in force
    int clip_paren = 0;   // inside the parentheses of a \clip or \iclip
    size_t chars = 0;
    const double scale = largest_scale(text);
    // A drawing's units are 1 / 2^(level - 1) of a script pixel, and its
    // tags' scales enlarge it: its coordinates are held so that it covers
    // at most the script's frame either way from its origin.
    const auto coordinate_cap = [&](int level) {
        const int shift = level < 1 ? 0 : level > 30 ? 29 : level - 1;
        return lim.frame * static_cast<double>(1u << shift) / scale;
    };
    const size_t n = strlen(text);
    const char *p = text;
    while (*p) {
        if (out->size() >= kEventBytes || chars >= kEventChars) {
            changed = true;
            if (depth > 0) out->push_back('}');
            break;
        }
        const bool in_clip = depth > 0 && clip_paren > 0;
        if ((depth == 0 && drawing > 0) || in_clip) {
            // Drawing commands: letters and numbers.
            if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.') {
                char *end = nullptr;
                const double v = strtod(p, &end);
                if (end == p) {
                    out->push_back(*p++);
                    continue;
                }
                const double cap = coordinate_cap(in_clip ? 1 : drawing);
                const double held = clamp_abs(v, cap);
                if (held != v) {
                    char number[64];
                    snprintf(number, sizeof number, "%.0f", held);
                    out->append(number);
                    changed = true;
                } else {
                    out->append(p, static_cast<size_t>(end - p));
                }
                p = end;
                continue;
            }
        }
        if (*p == '{') {
            depth++;
        } else if (*p == '}' && depth > 0) {
            depth--;
            clip_paren = 0;
        } else if (depth > 0 && *p == ')' && clip_paren > 0) {
            clip_paren = 0;
        }
        if (depth == 0) {
            size_t len = 1;
            const uint32_t cp = code_point(p, n - static_cast<size_t>(p - text), &len);
            if (*p != '}' && is_gap(gaps, cp)) {
                if (!is_gap(gaps, 0xFFFD)) out->append("\xEF\xBF\xBD"); // U+FFFD
                changed = true;
            } else {
                out->append(p, len);
            }
            p += len;
            if (*(p - len) != '}') chars++;
            continue;
        }
        if (*p != '\\') {
            out->push_back(*p++);
            continue;
        }
        out->push_back(*p++);
        if (strncmp(p, "clip(", 5) == 0 || strncmp(p, "iclip(", 6) == 0) {
            // A vector clip names a scale first when it has two arguments;
            // rectangles have four numbers and no letters, and are left.
            const size_t name = p[0] == 'i' ? 6 : 5;
            const char *close = strchr(p + name, ')');
            bool vector = false;
            for (const char *q = p + name; close && q < close; q++)
                if (*q >= 'a' && *q <= 'z') vector = true;
            out->append(p, name);
            p += name;
            if (vector) clip_paren = 1;
            continue;
        }
        if (p[0] == 'p' && (p[1] == '-' || (p[1] >= '0' && p[1] <= '9'))) {
            char *end = nullptr;
            const long level = strtol(p + 1, &end, 10);
            drawing = level < 0 ? 0 : level > 64 ? 64 : static_cast<int>(level);
            out->append(p, static_cast<size_t>(end - p));
            p = end;
            continue;
        }
        const sized_tag *tag = nullptr;
        for (const sized_tag &t : kTags)
            if (strncmp(p, t.name, strlen(t.name)) == 0) {
                tag = &t;
                break;
            }
        if (!tag) continue;
        const size_t name_len = strlen(tag->name);
        out->append(p, name_len);
        p += name_len;
        char *end = nullptr;
        const double v = strtod(p, &end);
        if (end == p) continue;
        const double cap = lim.*(tag->cap);
        const double held = clamp_abs(v, cap);
        if (held != v) {
            char number[64];
            snprintf(number, sizeof number, "%.2f", held);
            out->append(number);
            changed = true;
        } else {
            out->append(p, static_cast<size_t>(end - p));
        }
        p = end;
    }
    return changed;
}

} // namespace

void kova_ass_limit_track(ASS_Track *track, int32_t frame_w, int32_t frame_h, const kova_glyph_gaps *gaps)
{
    if (!track) return;
    // The script's scale to the frame.
    if (frame_w > 0 && track->PlayResX > 0 && frame_w / track->PlayResX > kMaxScale)
        track->PlayResX = (frame_w + kMaxScale - 1) / kMaxScale;
    if (frame_h > 0 && track->PlayResY > 0 && frame_h / track->PlayResY > kMaxScale)
        track->PlayResY = (frame_h + kMaxScale - 1) / kMaxScale;
    // The height libass will use: its own defaults where the script has none.
    double height = track->PlayResY > 0   ? track->PlayResY
                    : track->PlayResX > 0 ? track->PlayResX * 3.0 / 4.0
                                          : 288.0;
    double width = track->PlayResX > 0 ? track->PlayResX : height * 4.0 / 3.0;
    if (height < 1) height = 1;
    if (width < 1) width = 1;
    const limits lim{height, 1000.0, width, height / 4.0, 100.0, width > height ? width : height};

    for (int i = 0; i < track->n_styles; i++) {
        ASS_Style &st = track->styles[i];
        st.FontSize = clamp_abs(st.FontSize, lim.font);
        st.ScaleX = clamp_abs(st.ScaleX, lim.scale / 100.0);
        st.ScaleY = clamp_abs(st.ScaleY, lim.scale / 100.0);
        st.Spacing = clamp_abs(st.Spacing, lim.spacing);
        st.Outline = clamp_abs(st.Outline, lim.border);
        st.Shadow = clamp_abs(st.Shadow, lim.border);
        st.Blur = clamp_abs(st.Blur, lim.blur);
    }
    for (int i = 0; i < track->n_events; i++) {
        char *text = track->events[i].Text;
        if (!text) continue;
        // Short plain lines (the usual case) cannot break a limit.
        if (!strchr(text, '{') && (!gaps || gaps->count == 0) && strlen(text) < kEventChars) continue;
        std::string held;
        try {
            if (!limit_text(text, lim, gaps, &held)) continue;
        } catch (const std::bad_alloc &) {
            continue;
        }
        // libass frees the text with free().
        char *copy = static_cast<char *>(malloc(held.size() + 1));
        if (!copy) continue;
        memcpy(copy, held.c_str(), held.size() + 1);
        free(text);
        track->events[i].Text = copy;
    }
}
