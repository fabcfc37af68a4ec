// The overlay of the two subtitle slots: bitmap cues converted from their
// palettes, text cues rendered by libass, each cut to the box of its visible
// pixels in frame coordinates, and both slots handed to the host as one
// overlay on the box around the two.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "backend/backend.h"
#include "subtitles/cue.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

struct frame_size {
    int32_t w, h;
};

// The frame text overlays cover: the selected video's size, 1280 x 720
// without one.
frame_size rendering_frame(const kova_engine *e)
{
    frame_size f{KOVA_DEFAULT_FRAME_W, KOVA_DEFAULT_FRAME_H};
    if (e->sel_video >= 0 && e->sel_video < e->nb_streams && e->streams[e->sel_video].st) {
        const AVCodecParameters *par = e->streams[e->sel_video].st->codecpar;
        if (par->width > 0) f.w = par->width;
        if (par->height > 0) f.h = par->height;
    }
    return f;
}

// "over" on straight-alpha bytes: source colour r, g, b with alpha sa over
// the canvas pixel p.
inline void over(uint8_t *p, unsigned r, unsigned g, unsigned b, unsigned sa)
{
    if (sa == 0) return; // the canvas shows through unchanged
    const unsigned da = p[3];
    if (da == 0 || sa == 255) {
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
        p[3] = static_cast<uint8_t>(sa);
        return;
    }
    const unsigned k = (255 - sa) * da;
    const unsigned ta = sa + k / 255;
    p[0] = static_cast<uint8_t>((sa * r + p[0] * k / 255) / ta);
    p[1] = static_cast<uint8_t>((sa * g + p[1] * k / 255) / ta);
    p[2] = static_cast<uint8_t>((sa * b + p[2] * k / 255) / ta);
    p[3] = static_cast<uint8_t>(ta);
}

// Rows and columns of a w x h block at (x, y) that fall inside the canvas.
struct clip {
    int32_t r0, r1, c0, c1;
    bool empty() const { return r0 >= r1 || c0 >= c1; }
};

clip clip_to(int32_t width, int32_t height, int64_t x, int64_t y, int64_t w, int64_t h)
{
    auto lo = [](int64_t pos) { return static_cast<int32_t>(pos < 0 ? -pos : 0); };
    auto hi = [](int64_t pos, int64_t size, int64_t limit) {
        const int64_t room = limit - pos;
        return static_cast<int32_t>(room < 0 ? 0 : room < size ? room : size);
    };
    clip c{lo(y), hi(y, h, height), lo(x), hi(x, w, width)};
    if (c.r0 > h) c.r0 = static_cast<int32_t>(h);
    if (c.c0 > w) c.c0 = static_cast<int32_t>(w);
    return c;
}

// FNV-1a over the indexes of the current cues.
uint64_t hash_index(uint64_t h, int32_t i)
{
    for (int b = 0; b < 4; b++) {
        h ^= static_cast<uint8_t>(static_cast<uint32_t>(i) >> (8 * b));
        h *= 1099511628211ULL;
    }
    return h;
}

// Image streams: each display set replaces the one before, so the cue shown
// is the latest-starting current one. Their events are open-ended (PGS) or
// time out late (DVB), so an earlier one is usually still "current".
bool image_stream(const kova_stream *s)
{
    return s->st && kova_image_subtitle_codec(s->st->codecpar->codec_id);
}

// Whether the synthesized script holds a Dialogue line for the cue.
bool scripted(const kova_stream *s, const kova_cue &c)
{
    if (c.kind != KOVA_CUE_TEXT) return false;
    if (c.override) return true;
    if (c.ass && *c.ass) return true;
    const bool bitmap = s->st && kova_bitmap_codec(s->st->codecpar->codec_id);
    return !bitmap && c.text && *c.text;
}

bool current(const kova_cue &c, int64_t t)
{
    return c.start_ticks <= t && t < c.end_ticks;
}

// What a slot shows at render time t.
struct selection {
    int32_t cue = -1;      // the cue whose times the overlay carries; -1 nothing
    int32_t count = 0;     // text: number of current scripted cues
    uint64_t hash = 14695981039346656037ULL;
};

// forced_only: only cues marked forced are shown (a text stream's cues are
// forced when the stream is).
selection select_cues(const kova_stream *s, int64_t t, bool forced_only)
{
    selection sel;
    const std::span<const kova_cue> cues(s->cues, static_cast<size_t>(s->nb_cues));
    if (image_stream(s)) {
        for (size_t i = 0; i < cues.size(); i++)
            if (current(cues[i], t) && (!forced_only || kova_cue_forced(s, &cues[i])) &&
                (sel.cue < 0 || cues[i].start_ticks >= cues[sel.cue].start_ticks))
                sel.cue = static_cast<int32_t>(i);
        if (sel.cue >= 0 && cues[sel.cue].kind == KOVA_CUE_TEXT) {
            if (!scripted(s, cues[sel.cue])) sel.cue = -1; // a clearing event
            else sel.count = 1, sel.hash = hash_index(sel.hash, sel.cue);
        }
        return sel;
    }
    if (forced_only && !kova_cue_forced(s, nullptr)) return sel;
    for (size_t i = 0; i < cues.size(); i++) {
        if (!current(cues[i], t)) continue;
        if (cues[i].kind == KOVA_CUE_IMAGE) {
            // A picture among text cues is not expected; shown when it comes first.
            if (sel.count == 0) {
                sel.cue = static_cast<int32_t>(i);
                return sel;
            }
            continue;
        }
        if (!scripted(s, cues[i])) continue;
        if (sel.count == 0) sel.cue = static_cast<int32_t>(i);
        sel.count++;
        sel.hash = hash_index(sel.hash, static_cast<int32_t>(i));
    }
    return sel;
}

void view_clear(kova_slot_view *v)
{
    free(v->rgba);
    *v = kova_slot_view{};
}

// Makes the slot's libass track hold the stream's script: 0 when the track
// was kept, 1 when it was made anew, or -3.
int ensure_track(kova_engine *e, const kova_stream *s, int slot, int32_t w, int32_t h)
{
    kova_subs &subs = e->subs;
    ASS_Track *&track = subs.ass_track[slot];
    if (subs.track_stream[slot] == s->index && track && track->n_events > 0 &&
        memcmp(&subs.track_style[slot], &e->cfg.sub_style, sizeof(kova_sub_style)) == 0)
        return 0;
    if (track) ass_free_track(track);
    track = nullptr;
    subs.track_stream[slot] = -1;
    kova_buf script{};
    kova_ass_script(s, w, h, &script, &e->cfg.sub_style);
    // No code page: libass takes the bytes as they are, so one byte that is
    // not UTF-8 (or a Latin-1 header) costs that line, not the whole script.
    track = script.data ? ass_read_memory(subs.ass_library, script.data, script.len, nullptr) : nullptr;
    kova_buf_free(&script);
    if (!track) return kova_set_err(e, KOVA_E_CODEC, "libass rejected the script");
    if (kova_ass_own_header(s)) kova_ass_force_style(track, e->cfg.sub_style);
    kova_ass_limit_track(track, w, h, &subs.glyph_gaps);
    subs.track_stream[slot] = s->index;
    subs.track_style[slot] = e->cfg.sub_style;
    return 1;
}

// The box on the frame that holds the visible pixels of libass's images.
struct ink_box {
    int32_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

ink_box images_box(const ASS_Image *img, frame_size f)
{
    ink_box b{f.w, f.h, 0, 0};
    for (; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0 || !img->bitmap || (img->color & 0xFF) == 0xFF) continue;
        const clip c = clip_to(f.w, f.h, img->dst_x, img->dst_y, img->w, img->h);
        if (c.empty()) continue;
        // Rows and columns of the bitmap that have coverage.
        int32_t r0 = c.r1, r1 = c.r0, c0 = c.c1, c1 = c.c0;
        for (int32_t row = c.r0; row < c.r1; row++) {
            const uint8_t *m = img->bitmap + static_cast<ptrdiff_t>(row) * img->stride;
            for (int32_t col = c.c0; col < c.c1; col++) {
                if (!m[col]) continue;
                r0 = std::min(r0, row);
                r1 = std::max(r1, row + 1);
                c0 = std::min(c0, col);
                c1 = std::max(c1, col + 1);
            }
        }
        if (r0 >= r1) continue;
        b.x0 = std::min(b.x0, img->dst_x + c0);
        b.y0 = std::min(b.y0, img->dst_y + r0);
        b.x1 = std::max(b.x1, img->dst_x + c1);
        b.y1 = std::max(b.y1, img->dst_y + r1);
    }
    return b;
}

// Renders the slot's text into a fresh view holding only the box of its
// visible pixels, placed on the frame: a full-frame canvas would cost the
// frame's size per change (at 4K, 33 MB for a line of text). 0 drawn
// (possibly nothing: an empty view), -5 out of memory.
int draw_text(kova_slot_view *v, const ASS_Image *images, frame_size f)
{
    const ink_box box = images ? images_box(images, f) : ink_box{0, 0, 0, 0};
    if (box.empty()) {
        view_clear(v);
        return 0;
    }
    const int32_t w = box.x1 - box.x0, h = box.y1 - box.y0;
    uint8_t *canvas = static_cast<uint8_t *>(calloc(static_cast<size_t>(w) * static_cast<size_t>(h), 4));
    if (!canvas) return KOVA_E_NOMEM;
    kova_composite_ass_at(canvas, w, h, images, box.x0, box.y0);
    view_clear(v);
    v->rgba = canvas;
    v->w = w;
    v->h = h;
    v->x = box.x0;
    v->y = box.y0;
    v->image = 0;
    return 0;
}

enum slot_result { kSlotChanged = 0, kSlotSame = 1 };

// Whether a dialogue line changes with time: movement, fades, transforms,
// karaoke, scrolling effects. A false alarm only costs redrawing.
bool line_animates(const char *line)
{
    if (!line) return false;
    if (strstr(line, "Banner;") || strstr(line, "Scroll up;") || strstr(line, "Scroll down;")) return true;
    for (const char *p = strchr(line, '\\'); p; p = strchr(p + 1, '\\')) {
        const char *tag = p + 1;
        if (strncmp(tag, "move", 4) == 0 || strncmp(tag, "fad", 3) == 0 || *tag == 'k' || *tag == 'K') return true;
        if (tag[0] == 't' && (tag[1] == '(' || tag[1] == ' ')) return true;
    }
    return false;
}

// Whether any scripted cue current at t animates.
bool set_animates(const kova_stream *s, int64_t t)
{
    for (const kova_cue &c : std::span<const kova_cue>(s->cues, static_cast<size_t>(s->nb_cues))) {
        if (!current(c, t) || !scripted(s, c)) continue;
        if (line_animates(c.override ? c.override : c.ass ? c.ass : c.text)) return true;
    }
    return false;
}

// libass reported code points no font has: they are replaced in the slots'
// tracks so that it does not search for them on the next rendering.
void clean_glyph_gaps(kova_engine *e)
{
    kova_subs &subs = e->subs;
    subs.glyph_gaps.fresh = 0;
    for (ASS_Track *track : subs.ass_track)
        if (track) kova_ass_limit_track(track, subs.ass_width, subs.ass_height, &subs.glyph_gaps);
}

constexpr int64_t kRedrawMs = 10; // shortest step at which libass is asked again for the same cues

// One slot: brings its view up to date for the clock. kSlotChanged when the
// view changed (it may have become empty), kSlotSame when it stays, -3 or -5
// on failure (the view is then emptied).
int render_one(kova_engine *e, const kova_stream *s, int64_t clock, int slot)
{
    kova_subs &subs = e->subs;
    kova_slot_view *v = &subs.view[slot];
    const bool had = v->rgba != nullptr;
    auto nothing = [&]() {
        e->subs.last_cue[slot] = -1;
        if (!had) return static_cast<int>(kSlotSame);
        view_clear(v);
        return static_cast<int>(kSlotChanged);
    };
    if (!s->cues || s->nb_cues <= 0) return nothing();
    const int64_t t = kova_sub_sat(clock, subs.subtitle_delay);
    const selection sel = select_cues(s, t, subs.forced_only[slot] != 0);
    if (sel.cue < 0) return nothing();
    const kova_cue &cue = s->cues[sel.cue];
    const bool same_cue = e->subs.last_cue[slot] == sel.cue && t >= e->subs.last_cue_time[slot];

    if (cue.kind == KOVA_CUE_IMAGE) {
        if (same_cue && had) return kSlotSame;
        // The pictures are decoded now, from the cue's packets, and scaled
        // from their plane onto the frame: every overlay is in frame pixels.
        const frame_size f = rendering_frame(e);
        int32_t bx = 0, by = 0, bw = 0, bh = 0;
        if (!kova_bitmap_frame_box(&cue, f.w, f.h, &bx, &by, &bw, &bh)) {
            nothing();
            return KOVA_E_NOMEM;
        }
        uint8_t *rgba = static_cast<uint8_t *>(calloc(static_cast<size_t>(bw) * static_cast<size_t>(bh), 4));
        const int drawn = rgba ? kova_bitmap_draw(e, s, &cue, slot, rgba, bw, bh, bx, by, f.w, f.h) : KOVA_E_NOMEM;
        if (drawn < 0) {
            free(rgba);
            nothing();
            return drawn;
        }
        view_clear(v);
        *v = kova_slot_view{};
        v->rgba = rgba;
        v->w = bw;
        v->h = bh;
        v->x = bx;
        v->y = by;
        v->image = 1;
    } else {
        if (!e->cfg.sub_render) return nothing();
        const frame_size f = rendering_frame(e);
        if (kova_ass_init(e, f.w, f.h) < 0) {
            nothing();
            return KOVA_E_CODEC;
        }
        const int track = ensure_track(e, s, slot, f.w, f.h);
        const bool track_kept = track == 0;
        if (track < 0) {
            nothing();
            return KOVA_E_CODEC;
        }
        ASS_Renderer *renderer = kova_ass_slot_renderer(e, slot);
        if (!renderer) {
            nothing();
            return KOVA_E_CODEC;
        }
        const int64_t ms = t / 10000;
        // The same cues on the same track and frame look the same unless
        // one of them animates: libass is not asked again (each asking can
        // cost a fallback font search for characters no font has).
        const bool same_set = same_cue && track_kept && v->set_valid && !v->image && v->frame_w == f.w &&
                              v->frame_h == f.h && v->cue_set_count == sel.count && v->cue_set_hash == sel.hash;
        if (same_set && !v->animated) return kSlotSame;
        // Script times are hundredths of a second: asking libass more often
        // than that only costs (moving text is redrawn at up to 100 Hz).
        if (same_set && ms >= v->render_ms && ms - v->render_ms < kRedrawMs) return kSlotSame;
        int change = 0;
        const ASS_Image *images = ass_render_frame(renderer, subs.ass_track[slot], ms, &change);
        subs.ass_renders++;
        if (subs.glyph_gaps.fresh) clean_glyph_gaps(e);
        if (same_set && change == 0) {
            // libass draws the same picture (no animation, no event starting
            // or ending at this millisecond).
            v->render_ms = ms;
            e->subs.last_cue_time[slot] = t;
            return kSlotSame;
        }
        const bool animated = same_set ? v->animated != 0 : set_animates(s, t);
        const int r = draw_text(v, images, f);
        if (r < 0) {
            nothing();
            return r;
        }
        v->set_valid = 1;
        v->animated = animated;
        v->frame_w = f.w;
        v->frame_h = f.h;
        v->cue_set_count = sel.count;
        v->cue_set_hash = sel.hash;
        v->render_ms = ms;
        if (!v->rgba) {
            // Nothing to see (blank text): remembered as drawn, so that it is
            // not asked for again while the same cues are current.
            e->subs.last_cue[slot] = sel.cue;
            e->subs.last_cue_time[slot] = t;
            return had ? kSlotChanged : kSlotSame;
        }
    }
    v->start_ticks = kova_add_sat(cue.start_ticks, subs.subtitle_delay);
    v->end_ticks = kova_add_sat(cue.end_ticks, subs.subtitle_delay);
    e->subs.last_cue[slot] = sel.cue;
    e->subs.last_cue_time[slot] = t;
    return kSlotChanged;
}

// Hands the host one overlay holding both slots: the secondary drawn first,
// the primary over it. Lent for the call.
void present(kova_engine *e)
{
    const kova_slot_view *a = &e->subs.view[1];
    const kova_slot_view *b = &e->subs.view[0];
    if (!a->rgba) a = nullptr;
    if (!b->rgba) b = nullptr;
    if (!a && !b) return;
    auto fn = KOVA_SLOT(e, subtitle_overlay);
    if (!a || !b) {
        const kova_slot_view *v = a ? a : b;
        if (fn)
            fn(e->backend->ctx, v->rgba, v->w, v->h, v->w * 4, v->x, v->y, v->start_ticks,
               kova_sub_sat(v->end_ticks, v->start_ticks));
        return;
    }
    // The pair is right from the later start to the earlier end.
    const int64_t start = a->start_ticks > b->start_ticks ? a->start_ticks : b->start_ticks;
    const int64_t end = a->end_ticks < b->end_ticks ? a->end_ticks : b->end_ticks;
    const int64_t duration = end > start ? kova_sub_sat(end, start) : 0;
    // Every view is in frame pixels: the smallest box around the two, unless
    // that would be absurdly larger than the pictures themselves (positions
    // far apart in a hostile file); then the primary alone.
    const int64_t x0 = a->x < b->x ? a->x : b->x;
    const int64_t y0 = a->y < b->y ? a->y : b->y;
    const int64_t x1 = static_cast<int64_t>(a->x) + a->w > static_cast<int64_t>(b->x) + b->w
                           ? static_cast<int64_t>(a->x) + a->w
                           : static_cast<int64_t>(b->x) + b->w;
    const int64_t y1 = static_cast<int64_t>(a->y) + a->h > static_cast<int64_t>(b->y) + b->h
                           ? static_cast<int64_t>(a->y) + a->h
                           : static_cast<int64_t>(b->y) + b->h;
    const int64_t w = x1 - x0, h = y1 - y0;
    const frame_size f = rendering_frame(e);
    const int64_t area_a = static_cast<int64_t>(a->w) * a->h, area_b = static_cast<int64_t>(b->w) * b->h;
    const int64_t room = 4 * ((area_a + area_b) > static_cast<int64_t>(f.w) * f.h ? area_a + area_b
                                                                                  : static_cast<int64_t>(f.w) * f.h);
    uint8_t *canvas = nullptr;
    if (w <= INT32_MAX / 4 && h <= INT32_MAX && w * h <= room)
        canvas = static_cast<uint8_t *>(calloc(static_cast<size_t>(w) * static_cast<size_t>(h), 4));
    if (!canvas) {
        if (fn)
            fn(e->backend->ctx, b->rgba, b->w, b->h, b->w * 4, b->x, b->y, b->start_ticks,
               kova_sub_sat(b->end_ticks, b->start_ticks));
        return;
    }
    const int32_t cw = static_cast<int32_t>(w), ch = static_cast<int32_t>(h);
    kova_composite_rgba(canvas, cw, ch, a->rgba, a->w, a->h, static_cast<int32_t>(a->x - x0),
                        static_cast<int32_t>(a->y - y0));
    kova_composite_rgba(canvas, cw, ch, b->rgba, b->w, b->h, static_cast<int32_t>(b->x - x0),
                        static_cast<int32_t>(b->y - y0));
    if (fn)
        fn(e->backend->ctx, canvas, cw, ch, cw * 4, static_cast<int32_t>(x0), static_cast<int32_t>(y0), start, duration);
    free(canvas);
}

// Text of the stream at t rendered for a w x h picture with a renderer and
// track of its own, so that the slots' change detection is not disturbed.
int burn_text(kova_engine *e, const kova_stream *s, int64_t t, uint8_t *canvas, int32_t w, int32_t h)
{
    if (kova_ass_init(e, e->subs.ass_width > 0 ? e->subs.ass_width : w, e->subs.ass_height > 0 ? e->subs.ass_height : h) < 0)
        return KOVA_E_CODEC;
    ASS_Renderer *r = ass_renderer_init(e->subs.ass_library);
    if (!r) return KOVA_E_CODEC;
    ass_set_frame_size(r, w, h);
    ass_set_storage_size(r, w, h);
    ass_set_fonts(r, e->subs.default_font[0] ? e->subs.default_font : nullptr, "sans-serif",
                  ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    kova_buf script{};
    kova_ass_script(s, w, h, &script, &e->cfg.sub_style);
    ASS_Track *track = script.data ? ass_read_memory(e->subs.ass_library, script.data, script.len, nullptr) : nullptr;
    kova_buf_free(&script);
    int result = KOVA_E_CODEC;
    if (track) {
        if (kova_ass_own_header(s)) kova_ass_force_style(track, e->cfg.sub_style);
        kova_ass_limit_track(track, w, h, &e->subs.glyph_gaps);
        kova_composite_ass(canvas, w, h, ass_render_frame(r, track, t / 10000, nullptr));
        ass_free_track(track);
        result = 0;
    }
    ass_renderer_done(r);
    return result;
}

} // namespace

int kova_subs_burn(kova_engine *e, int64_t clock, uint8_t *rgba, int32_t w, int32_t h, int32_t stride)
{
    if (!e || !rgba || w <= 0 || h <= 0 || stride < w * 4) return KOVA_E_ARG;
    const int64_t t = kova_sub_sat(clock, e->subs.subtitle_delay);
    const int32_t selected[2] = {e->sel_sub_secondary, e->sel_sub_primary}; // drawn in this order
    const size_t row = static_cast<size_t>(w) * 4;
    uint8_t *canvas = static_cast<uint8_t *>(malloc(row * static_cast<size_t>(h)));
    if (!canvas) return KOVA_E_NOMEM;
    for (int32_t y = 0; y < h; y++) memcpy(canvas + row * y, rgba + static_cast<size_t>(stride) * y, row);
    int drawn = 0, failure = 0;
    for (int k = 0; k < 2; k++) {
        const int32_t index = selected[k];
        kova_stream *s = index >= 0 && index < e->nb_streams ? &e->streams[index] : nullptr;
        if (!s || s->kind != KOVA_KIND_SUBTITLE || kova_subs_ensure(e, s) != 0 || !s->cues) continue;
        const selection sel = select_cues(s, t, e->subs.forced_only[1 - k] != 0);
        if (sel.cue < 0) continue;
        const kova_cue &cue = s->cues[sel.cue];
        if (cue.kind == KOVA_CUE_IMAGE) {
            // Scaled from the plane onto the picture, decoded with a decoder
            // of its own so that the slots' decoders keep their place.
            const int r = kova_bitmap_draw(e, s, &cue, 2, canvas, w, h, 0, 0, w, h);
            if (r < 0) failure = r;
            else drawn++;
        } else if (e->cfg.sub_render) {
            const int r = burn_text(e, s, t, canvas, w, h);
            if (r < 0) failure = r;
            else drawn++;
        }
    }
    for (int32_t y = 0; y < h; y++) memcpy(rgba + static_cast<size_t>(stride) * y, canvas + row * y, row);
    free(canvas);
    return drawn ? drawn : failure;
}

void kova_composite_ass(uint8_t *canvas, int32_t width, int32_t height, const ASS_Image *img)
{
    kova_composite_ass_at(canvas, width, height, img, 0, 0);
}

void kova_composite_ass_at(uint8_t *canvas, int32_t width, int32_t height, const ASS_Image *img, int32_t left,
                           int32_t top)
{
    for (; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0 || !img->bitmap) continue;
        const int64_t dx = static_cast<int64_t>(img->dst_x) - left, dy = static_cast<int64_t>(img->dst_y) - top;
        const clip c = clip_to(width, height, dx, dy, img->w, img->h);
        if (c.empty()) continue;
        const unsigned r = img->color >> 24, g = (img->color >> 16) & 0xFF, b = (img->color >> 8) & 0xFF;
        const unsigned opacity = 255 - (img->color & 0xFF);
        if (opacity == 0) continue;
        for (int32_t row = c.r0; row < c.r1; row++) {
            const uint8_t *m = img->bitmap + static_cast<ptrdiff_t>(row) * img->stride;
            uint8_t *p = canvas + (static_cast<size_t>(dy + row) * static_cast<size_t>(width) +
                                   static_cast<size_t>(dx + c.c0)) * 4;
            for (int32_t col = c.c0; col < c.c1; col++, p += 4)
                if (m[col]) over(p, r, g, b, m[col] * opacity / 255);
        }
    }
}

void kova_composite_rgba(uint8_t *canvas, int32_t width, int32_t height, const uint8_t *src, int32_t sw,
                         int32_t sh, int32_t x, int32_t y)
{
    if (!src || sw <= 0 || sh <= 0) return;
    const clip c = clip_to(width, height, x, y, sw, sh);
    if (c.empty()) return;
    for (int32_t row = c.r0; row < c.r1; row++) {
        const uint8_t *s = src + (static_cast<size_t>(row) * static_cast<size_t>(sw) + static_cast<size_t>(c.c0)) * 4;
        uint8_t *p = canvas + (static_cast<size_t>(y + row) * static_cast<size_t>(width) +
                               static_cast<size_t>(x + c.c0)) * 4;
        for (int32_t col = c.c0; col < c.c1; col++, s += 4, p += 4) over(p, s[0], s[1], s[2], s[3]);
    }
}

int kova_cue_rgba(const kova_cue *cue, uint8_t *out)
{
    if (!cue || !cue->pixels || cue->w <= 0 || cue->h <= 0 || !out) return KOVA_E_NOMEM;
    const size_t n = static_cast<size_t>(cue->w) * static_cast<size_t>(cue->h);
    const uint32_t colors = cue->palette && cue->nb_colors > 0 ? static_cast<uint32_t>(cue->nb_colors) : 0;
    for (size_t i = 0; i < n; i++, out += 4) {
        const uint8_t index = cue->pixels[i];
        if (index >= colors) {
            memset(out, 0, 4);
            continue;
        }
        const uint32_t argb = cue->palette[index];
        out[0] = static_cast<uint8_t>(argb >> 16);
        out[1] = static_cast<uint8_t>(argb >> 8);
        out[2] = static_cast<uint8_t>(argb);
        out[3] = static_cast<uint8_t>(argb >> 24);
    }
    return 0;
}

void kova_slot_views_release(kova_engine *e)
{
    if (!e) return;
    for (kova_slot_view &v : e->subs.view) view_clear(&v);
}

KOVA_EXPORT int kova_render_subtitle(kova_engine *e, int64_t clock) noexcept
{
    if (!e) return KOVA_E_ARG;
    const int32_t selected[2] = {e->sel_sub_primary, e->sel_sub_secondary};
    bool changed = false;
    for (int slot = 0; slot < 2; slot++) {
        const int32_t index = selected[slot];
        kova_stream *s = index >= 0 && index < e->nb_streams ? &e->streams[index] : nullptr;
        int r = kSlotSame;
        if (s && s->kind == KOVA_KIND_SUBTITLE && (s->external || e->remote || kova_subs_load(e, s) == 0)) {
            r = render_one(e, s, clock, slot);
        } else if (e->subs.view[slot].rgba) {
            view_clear(&e->subs.view[slot]);
            e->subs.last_cue[slot] = -1;
            r = kSlotChanged;
        }
        // A failed slot has emptied its view: that is a change on screen.
        if (r != kSlotSame) changed = true;
    }
    const bool content = e->subs.view[0].rgba || e->subs.view[1].rgba;
    if (content && (changed || !e->subs.overlay_visible)) {
        present(e);
        e->subs.overlay_visible = 1;
        return 0;
    }
    if (!content && e->subs.overlay_visible && KOVA_SLOT(e, subtitle_clear)) {
        kova_backend_subtitle_clear(e);
        e->subs.overlay_visible = 0;
        e->subs.last_cue[0] = e->subs.last_cue[1] = -1;
    }
    return 1;
}
