// Bounds on what a subtitle script can ask libass to draw. libass allocates
// and rasterizes whatever size a script asks for: one "{\fs20000}" tag, or a
// PlayResY of 2 under a 240-line frame (a 120-fold scale), takes gigabytes
// and minutes for a few words (found by fuzzing). The sizes a script sets
// are therefore held to what a frame can show before libass sees them: the
// script's scale to the frame at most 16, a font no taller than the script's
// height, scales up to 1000 %, borders and shadows up to a quarter of the
// height, blur up to 100.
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
};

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

// The text with every sized tag inside an override block ({...}) held to
// its limit; true when something changed.
bool limit_text(const char *text, const limits &lim, std::string *out)
{
    bool changed = false;
    int depth = 0;
    const char *p = text;
    while (*p) {
        if (*p == '{') depth++;
        else if (*p == '}' && depth > 0) depth--;
        if (depth == 0 || *p != '\\') {
            out->push_back(*p++);
            continue;
        }
        out->push_back(*p++);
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

void kova_ass_limit_track(ASS_Track *track, int32_t frame_w, int32_t frame_h)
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
    const limits lim{height, 1000.0, width, height / 4.0, 100.0};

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
        if (!text || !strchr(text, '{')) continue;
        std::string held;
        try {
            if (!limit_text(text, lim, &held)) continue;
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
