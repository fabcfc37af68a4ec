// Subtitle delivery and queries: the pump's subtitle step, the delay, cue
// lookup by global number, cue documents, windows of cues, the per-stream
// iterator and the host's text overrides.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backend/backend.h"
#include "core/ticks.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

// Answers the host's questions about stored cues: by global number, by time window, by stepping,
// or one after another per stream. Cues keep their source times; the subtitle delay is added when
// times are reported or compared with the host's, and taken off the clock before it is compared
// with stored times. Changes that affect the display set a slot's last_cue, and where needed its
// track_stream, to -1 so that the next rendering starts afresh. Some queries scan the streams for
// cues first, while others see only what is already stored.
static_assert(sizeof(kova_subs::next_cursor) / sizeof(int32_t) == KOVA_MAX_STREAMS,
              "one iterator position per stream record");

namespace {

// Counted in bytes of the host's text, before line feeds are expanded.
constexpr size_t kMaxOverride = 8192;

bool valid_subtitle(const kova_engine *e, int32_t index)
{
    // The range is tested first, so a negative index from resolve ends here and never reaches the
    // table.
    return index >= 0 && index < e->nb_streams && e->streams[index].kind == KOVA_KIND_SUBTITLE;
}

// The stream argument of the per-stream calls: negative means the primary
// selection. -1 when that is unset too.
int32_t resolve(const kova_engine *e, int32_t stream)
{
    return stream < 0 ? e->sel_sub_primary : stream;
}

// The scan a query makes (the first, or the rest of one cut off).
void scan_if_needed(kova_engine *e)
{
    kova_subs_query(e);
}

// The stream holding global cue n and the cue's index in it; null when n is
// past the last cue.
kova_stream *lookup(kova_engine *e, int32_t n, int32_t *ordinal)
{
    // Global numbers run through the subtitle streams in table order. With streams of 3 and 5
    // cues, n = 4 is ordinal 1 of the second. A number therefore shifts when an earlier stream
    // gains cues.
    int64_t before = 0;
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        if (s->kind != KOVA_KIND_SUBTITLE) continue;
        if (n < before + s->nb_cues) {
            *ordinal = static_cast<int32_t>(n - before);
            return s;
        }
        before += s->nb_cues;
    }
    return nullptr;
}

long long delayed(const kova_engine *e, int64_t ticks)
{
    // Saturating, so a time near the end of the range does not wrap round to the other end.
    return static_cast<long long>(kova_add_sat(ticks, e->subs.subtitle_delay));
}

// The dialogue text with carriage returns dropped, \N and \n as line feeds,
// \h as a blank and override tags ({ up to the first } after it) removed.
void clean_text(const char *src, kova_buf *out)
{
    kova_buf_reset(out);
    kova_buf_puts(out, "");
    for (const char *p = src; *p; p++) {
        if (*p == '\r') continue;
        if (*p == '\\' && (p[1] == 'N' || p[1] == 'n')) {
            kova_buf_put(out, "\n", 1);
            // Steps over the letter; the loop's own increment then moves past it.
            p++;
            continue;
        }
        if (*p == '\\' && p[1] == 'h') {
            kova_buf_put(out, " ", 1);
            p++;
            continue;
        }
        if (*p == '{') {
            // A brace that is never closed is ordinary text and falls through to the copy below.
            // "{\i1}Hi\Nyou" becomes "Hi", a line feed and "you".
            if (const char *close = strchr(p + 1, '}')) {
                p = close;
                continue;
            }
        }
        kova_buf_put(out, p, 1);
    }
}

// Copies the document with its NUL when it fits: true, else false.
bool copy_out(const kova_buf *doc, const char *fallback, char *out, int32_t out_len)
{
    const char *text = kova_buf_text(doc, fallback);
    const size_t len = strlen(text);
    // The NUL needs a byte of its own: a text of 10 bytes needs out_len 11. Callers must have
    // refused a negative out_len, which this cast would turn into a huge size.
    if (static_cast<size_t>(out_len) <= len) return false;
    memcpy(out, text, len + 1);
    return true;
}

// The slots showing the stream are presented afresh, with a rebuilt track.
void slots_stale(kova_engine *e, int32_t index)
{
    const int32_t selected[2] = {e->sel_sub_primary, e->sel_sub_secondary};
    for (int slot = 0; slot < 2; slot++) {
        // The track a slot holds and the current selection can differ, so either match marks the
        // slot.
        if (e->subs.track_stream[slot] == index || selected[slot] == index) {
            e->subs.track_stream[slot] = -1;
            e->subs.last_cue[slot] = -1;
        }
    }
}

} // namespace

// Finds the dialogue in FFmpeg's ASS event line, where eight comma-separated fields come before
// it. "0,0,Default,,0,0,0,,Hi, you" gives "Hi, you": commas in the dialogue survive because
// counting stops at the eighth. A line with fewer commas is taken as plain text and returned
// whole. The result points into the cue, so it lasts no longer than the cue's strings.
const char *cue_text_field(const kova_cue *cue)
{
    if (!cue) return "";
    if (!cue->ass) return cue->text ? cue->text : "";
    const char *p = cue->ass;
    for (int commas = 0; commas < 8; commas++) {
        const char *c = strchr(p, ',');
        if (!c) return cue->ass;
        p = c + 1;
    }
    return p;
}

bool kova_cue_forced(const kova_stream *s, const kova_cue *cue)
{
    if (cue && cue->forced) return true;
    // A stream marked forced by its container makes each of its cues forced, whatever the decoder
    // said.
    return s && s->st && (s->st->disposition & AV_DISPOSITION_FORCED);
}

// Here t is on the source timeline, with the delay already taken off. Where cues overlap, the
// first in stored order wins, and at its end time a cue is no longer current.
int32_t kova_cue_current(const kova_stream *s, int64_t t)
{
    if (!s || !s->cues) return -1;
    for (int32_t i = 0; i < s->nb_cues; i++)
        if (s->cues[i].start_ticks <= t && t < s->cues[i].end_ticks) return i;
    return -1;
}

// Drops only the built track; last_cue stays, unlike in slots_stale.
void kova_subs_track_stale(kova_engine *e, int32_t index)
{
    if (!e) return;
    for (int32_t &track : e->subs.track_stream)
        if (track == index) track = -1;
}

int kova_pump_subs(kova_engine *e)
{
    if (!e) return KOVA_E_ARG;
    // 1 tells the caller that no subtitle is selected, so nothing was rendered.
    if (e->sel_sub_primary < 0 && e->sel_sub_secondary < 0) return 1;
    return kova_render_subtitle(e, kova_clock_now(e));
}

// The next clock time at which a selected stream's display may change, or -1 when nothing lies
// ahead. The search runs on the source timeline and the delay is put back at the end: with delay
// 500 and clock 1000, t is 500, and a cue starting at 700 gives 1200.
int64_t kova_subs_next_change(const kova_engine *e, int64_t clock)
{
    if (!e) return -1;
    const kova_subs &subs = e->subs;
    const int64_t t = kova_sub_sat(clock, subs.subtitle_delay);
    int64_t next = INT64_MAX;
    const int32_t selected[2] = {e->sel_sub_primary, e->sel_sub_secondary};
    for (int slot = 0; slot < 2; slot++) {
        const int32_t index = selected[slot];
        if (index < 0 || index >= e->nb_streams) continue;
        const kova_stream &s = e->streams[index];
        for (int32_t i = 0; i < s.nb_cues; i++) {
            const kova_cue &c = s.cues[i];
            // A cue still to come counts with its start, a running one with its end, and a
            // finished one not at all.
            const int64_t at = c.start_ticks > t ? c.start_ticks : c.end_ticks > t ? c.end_ticks : INT64_MAX;
            if (at < next) next = at;
        }
        // Moving text is drawn again every 10 ms of its script's time.
        const kova_slot_view &v = subs.view[slot];
        if (v.rgba && !v.image && v.animated) next = std::min(next, kova_add_sat(t, 10 * KOVA_TICKS_PER_MS));
    }
    return next == INT64_MAX ? -1 : kova_add_sat(next, subs.subtitle_delay);
}

// Without forget_times the slots keep their last_cue_time; a seek uses it that way.
void kova_subs_overlay_reset(kova_engine *e, bool forget_times)
{
    if (!e) return;
    kova_subs *subs = &e->subs;
    for (int slot = 0; slot < 2; slot++) {
        subs->last_cue[slot] = -1;
        if (forget_times) subs->last_cue_time[slot] = 0;
    }
    kova_backend_subtitle_clear(e);
    subs->overlay_visible = 0;
}

void kova_more_on_seek(kova_engine *e)
{
    if (!e) return;
    // -1 makes kova_next_subtitle work out its position again from where the seek landed.
    for (int32_t &cursor : e->subs.next_cursor) cursor = -1;
    // Goes through the whole table, not just the streams in use.
    for (int32_t i = 0; i < KOVA_MAX_STREAMS; i++) kova_bitmap_break(e, i);
    e->epoch++;
    kova_subs_overlay_reset(e, false);
}

KOVA_EXPORT int kova_set_subtitle_delay(kova_engine *e, int64_t delay_ticks) noexcept
{
    if (!e) return KOVA_E_ARG;
    // Values beyond the limit are clamped, not refused, so kova_subtitle_delay may return less
    // than was asked for.
    if (delay_ticks > KOVA_SUB_DELAY_MAX) delay_ticks = KOVA_SUB_DELAY_MAX;
    if (delay_ticks < -KOVA_SUB_DELAY_MAX) delay_ticks = -KOVA_SUB_DELAY_MAX;
    e->subs.subtitle_delay = delay_ticks;
    e->subs.last_cue[0] = e->subs.last_cue[1] = -1;
    // The flag drops only when the backend reports a nonzero result; otherwise the overlay still
    // counts as visible.
    if (e->subs.overlay_visible && kova_backend_subtitle_clear(e)) e->subs.overlay_visible = 0;
    return 0;
}

KOVA_EXPORT int64_t kova_subtitle_delay(const kova_engine *e) noexcept
{
    return e ? e->subs.subtitle_delay : 0;
}

// One more than the highest global number. Entries that only clear a picture are counted too.
KOVA_EXPORT int32_t kova_sub_count(kova_engine *e) noexcept
{
    if (!e) return 0;
    int32_t total = 0;
    scan_if_needed(e);
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream *s = &e->streams[i];
        if (s->kind == KOVA_KIND_SUBTITLE) total += s->nb_cues;
    }
    return total;
}

// Makes no scan, so it knows only the cues stored so far. The cast is there for lookup's
// signature; lookup itself changes nothing in the engine.
KOVA_EXPORT int32_t kova_sub_index_at(const kova_engine *e, int32_t n) noexcept
{
    if (!e || n < 0) return -1;
    int32_t ordinal = 0;
    const kova_stream *s = lookup(const_cast<kova_engine *>(e), n, &ordinal);
    return s ? s->index : -1;
}

// The document lives in the engine's doc_buf, which the next call resets, so a caller that wants
// to keep it must copy it first.
KOVA_EXPORT const char *kova_sub_json(kova_engine *e, int32_t n) noexcept
{
    if (!e || n < 0) return "{}";
    scan_if_needed(e);
    kova_buf_reset(&e->doc_buf);
    int32_t i = 0;
    const kova_stream *s = lookup(e, n, &i);
    if (!s || !s->cues) return "{}";
    const kova_cue &c = s->cues[i];
    kova_buf *b = &e->doc_buf;
    // Times carry the delay. An image cue without a picture count is reported with one picture, a
    // text cue with 0.
    kova_buf_printf(b, "{\"stream\":%d,\"start_ticks\":%lld,\"end_ticks\":%lld,\"kind\":\"%s\",\"w\":%d,\"h\":%d,"
                       "\"x\":%d,\"y\":%d,\"plane_w\":%d,\"plane_h\":%d,\"rects\":%d,\"text\":",
                    s->index, delayed(e, c.start_ticks), delayed(e, c.end_ticks),
                    c.kind == KOVA_CUE_IMAGE ? "image" : "text", c.w, c.h, c.x, c.y, c.plane_w, c.plane_h,
                    c.kind == KOVA_CUE_IMAGE ? (c.rects > 0 ? c.rects : 1) : 0);
    kova_buf_json_str(b, c.text ? c.text : "");
    kova_buf_puts(b, ",\"ass\":");
    kova_buf_json_str(b, c.ass ? c.ass : "");
    kova_buf_puts(b, "}");
    return kova_buf_text(b, "{}");
}

// The string returned belongs to the cue, not to the caller, and must not be freed.
KOVA_EXPORT const char *kova_sub_text(kova_engine *e, int32_t n) noexcept
{
    if (!e || n < 0) return "";
    scan_if_needed(e);
    int32_t i = 0;
    const kova_stream *s = lookup(e, n, &i);
    if (!s || !s->cues) return "";
    const kova_cue &c = s->cues[i];
    // A payload that starts with a NUL (an MP4 text sample begins with its
    // length) says nothing as a text: the decoder's text stands in for it.
    if (c.text && c.text[0]) return c.text;
    if (c.ass) return c.ass;
    return c.text ? c.text : "";
}

// Lists the text cues that touch the window, sorted by start, and returns their number. The window
// includes to_ticks, but a cue's end is exclusive: for 100 to 200, a cue from 50 to 100 is left
// out and one starting at 200 is in. Only cues already stored are seen, as no scan is made.
KOVA_EXPORT int32_t kova_sub_peek_window(kova_engine *e, int32_t stream, int64_t from_ticks, int64_t to_ticks,
                                         char *out, int32_t out_len) noexcept
{
    if (to_ticks < from_ticks) return KOVA_E_ARG;
    if (!e || !out || out_len <= 0) return KOVA_E_ARG;
    const int32_t index = resolve(e, stream);
    if (!valid_subtitle(e, index)) return KOVA_E_RANGE;
    const kova_stream *s = &e->streams[index];

    int32_t *picked = nullptr;
    int32_t count = 0;
    if (s->nb_cues > 0 && s->cues) {
        // One entry per stored cue, since the window may take them all.
        picked = static_cast<int32_t *>(malloc(static_cast<size_t>(s->nb_cues) * sizeof(int32_t)));
        if (!picked) return KOVA_E_NOMEM;
        for (int32_t i = 0; i < s->nb_cues; i++) {
            const kova_cue &c = s->cues[i];
            if (c.kind != KOVA_CUE_TEXT) continue;
            if (delayed(e, c.start_ticks) > to_ticks || delayed(e, c.end_ticks) <= from_ticks) continue;
            // Insertion by start; equal starts keep their stored order.
            int32_t at = count;
            // The strict comparison keeps equal starts in order: starts 30, 10, 30 give the
            // indexes 1, 0, 2.
            while (at > 0 && s->cues[picked[at - 1]].start_ticks > c.start_ticks) {
                picked[at] = picked[at - 1];
                at--;
            }
            picked[at] = i;
            count++;
        }
    }

    kova_buf doc{};
    kova_buf cleaned{};
    kova_buf_puts(&doc, "[");
    for (int32_t k = 0; k < count; k++) {
        const kova_cue &c = s->cues[picked[k]];
        const long long start = delayed(e, c.start_ticks), end = delayed(e, c.end_ticks);
        // The ordinal is the cue's index in its stream, not its place in this list, so it can be
        // handed to kova_sub_set_cue_override.
        kova_buf_printf(&doc,
                        "%s{\"stream\":%d,\"ordinal\":%d,\"start_ms\":%lld,\"end_ms\":%lld,\"start_ticks\":%lld,"
                        "\"end_ticks\":%lld,\"text\":",
                        k ? "," : "", index, picked[k], start / KOVA_TICKS_PER_MS, end / KOVA_TICKS_PER_MS, start, end);
        const char *field = cue_text_field(&c);
        // Text is the cleaned dialogue and ass the same dialogue with its tags; cleaned is reset
        // and reused for each cue.
        clean_text(field, &cleaned);
        kova_buf_json_str(&doc, kova_buf_text(&cleaned, ""));
        kova_buf_puts(&doc, ",\"ass\":");
        kova_buf_json_str(&doc, field);
        if (c.override) {
            kova_buf_puts(&doc, ",\"override\":");
            kova_buf_json_str(&doc, c.override);
        }
        kova_buf_puts(&doc, "}");
    }
    kova_buf_puts(&doc, "]");
    free(picked);
    kova_buf_free(&cleaned);

    // The opening bracket is always written, so a missing buffer means that memory ran out.
    if (!doc.data) return KOVA_E_NOMEM;
    const bool fits = copy_out(&doc, "[]", out, out_len);
    kova_buf_free(&doc);
    if (!fits) {
        // A document that does not fit leaves an empty string, never a truncated piece of JSON.
        out[0] = '\0';
        return KOVA_E_ARG;
    }
    return count;
}

// Hands out one cue per call, in stored order, with a separate position for each stream. Returns 0
// with a cue and 2 when there is none left for now.
KOVA_EXPORT int kova_next_subtitle(kova_engine *e, int32_t stream, char *out, int32_t out_len) noexcept
{
    if (!e || !out || out_len <= 0) return KOVA_E_ARG;
    const int32_t index = resolve(e, stream);
    if (!valid_subtitle(e, index)) return KOVA_E_RANGE;
    kova_stream *s = &e->streams[index];
    scan_if_needed(e);

    int32_t k = e->subs.next_cursor[index];
    // A fresh position skips the cues that are over at the last seek's landing. With no delay, a
    // landing at 5000 and ends at 4000, 5000 and 7000, it begins with the third.
    if (k < 0) {
        k = 0;
        while (k < s->nb_cues && delayed(e, s->cues[k].end_ticks) <= e->last_seek_landed_ticks) k++;
    }
    if (k >= s->nb_cues || !s->cues) {
        // The position stays at the end, so a cue stored later is delivered by a later call.
        e->subs.next_cursor[index] = k;
        return 2;
    }
    const kova_cue &c = s->cues[k];
    kova_buf doc{};
    kova_buf_printf(&doc, "{\"stream\":%d,\"start_ticks\":%lld,\"end_ticks\":%lld,\"kind\":\"%s\",\"text\":", index,
                    delayed(e, c.start_ticks), delayed(e, c.end_ticks), c.kind == KOVA_CUE_IMAGE ? "image" : "text");
    kova_buf_json_str(&doc, c.text ? c.text : "");
    kova_buf_puts(&doc, ",\"ass\":");
    kova_buf_json_str(&doc, c.ass ? c.ass : "");
    kova_buf_puts(&doc, "}");
    // Running out of memory is answered like a buffer that is too small, and the cue is kept for
    // the next call in both cases.
    const bool fits = doc.data && copy_out(&doc, "", out, out_len);
    kova_buf_free(&doc);
    if (!fits) {
        // The same cue comes next time.
        e->subs.next_cursor[index] = k;
        return KOVA_E_ARG;
    }
    e->subs.next_cursor[index] = k + 1;
    return 0;
}

KOVA_EXPORT int kova_set_subtitle_forced_only(kova_engine *e, int32_t slot, int32_t on) noexcept
{
    if (!e || slot < -1 || slot > 1) return KOVA_E_ARG;
    for (int k = 0; k < 2; k++) {
        // Slot -1 sets both slots.
        if (slot >= 0 && slot != k) continue;
        e->subs.forced_only[k] = on ? 1 : 0;
        // The next rendering presents the slot afresh.
        e->subs.last_cue[k] = -1;
    }
    return 0;
}

KOVA_EXPORT int32_t kova_subtitle_forced_only(const kova_engine *e, int32_t slot) noexcept
{
    // Unlike the setter, this takes no -1: the slots may differ, so each is asked for on its own.
    if (!e || slot < 0 || slot > 1) return 0;
    return e->subs.forced_only[slot];
}

// Finds the nearest cue that starts after at_ticks, or before it when direction is negative; only
// the sign counts. Returns 2 when there is none. With cues at 100 to 200 and 300 to 400, stepping
// back from 350 lowers the limit to 300 and finds the first cue, not the one on screen.
KOVA_EXPORT int kova_sub_step(kova_engine *e, int32_t stream, int64_t at_ticks, int32_t direction, char *out,
                              int32_t out_len) noexcept
{
    if (!e || !out || out_len <= 0 || direction == 0) return KOVA_E_ARG;
    const int32_t index = resolve(e, stream);
    if (!valid_subtitle(e, index)) return KOVA_E_RANGE;
    scan_if_needed(e);
    const kova_stream *s = &e->streams[index];
    // Cues that show something, by their delayed times; the limit for the
    // cue before is the start of the cue showing at the time (the earliest
    // one), so that stepping back leaves it.
    auto shows = [](const kova_cue &c) { return c.kind == KOVA_CUE_IMAGE || c.text || c.ass; };
    int64_t limit = at_ticks;
    // The direction test in the condition skips this search when stepping forward.
    for (int32_t i = 0; direction < 0 && s->cues && i < s->nb_cues; i++) {
        const kova_cue &c = s->cues[i];
        if (shows(c) && delayed(e, c.start_ticks) <= at_ticks && at_ticks < delayed(e, c.end_ticks) &&
            delayed(e, c.start_ticks) < limit)
            limit = delayed(e, c.start_ticks);
    }
    int32_t best = -1;
    for (int32_t i = 0; s->cues && i < s->nb_cues; i++) {
        const kova_cue &c = s->cues[i];
        if (!shows(c)) continue;
        const long long start = delayed(e, c.start_ticks);
        // The 0 is a filler; the tests on best below keep it from being compared.
        const long long have = best >= 0 ? delayed(e, s->cues[best].start_ticks) : 0;
        // Strict comparisons on both sides: a cue starting exactly at the limit is not a step, and
        // among equal starts the first stored one wins.
        if (direction > 0 ? start > at_ticks && (best < 0 || start < have) : start < limit && (best < 0 || start > have))
            best = i;
    }
    if (best < 0) return 2;
    const kova_cue &c = s->cues[best];
    kova_buf doc{};
    kova_buf_printf(&doc, "{\"stream\":%d,\"ordinal\":%d,\"start_ticks\":%lld,\"end_ticks\":%lld,\"kind\":\"%s\",\"forced\":%d,\"text\":",
                    index, best, delayed(e, c.start_ticks), delayed(e, c.end_ticks),
                    c.kind == KOVA_CUE_IMAGE ? "image" : "text", kova_cue_forced(s, &c) ? 1 : 0);
    kova_buf_json_str(&doc, c.text ? c.text : "");
    kova_buf_puts(&doc, "}");
    const bool fits = doc.data && copy_out(&doc, "", out, out_len);
    kova_buf_free(&doc);
    return fits ? 0 : KOVA_E_ARG;
}

// Replaces the displayed text of one text cue; null text removes the replacement. The new copy is
// complete before the old one is freed, so a refused or failed call leaves the earlier override in
// place.
KOVA_EXPORT int kova_sub_set_cue_override(kova_engine *e, int32_t stream, int32_t ordinal, const char *text) noexcept
{
    if (!e) return KOVA_E_ARG;
    const int32_t index = resolve(e, stream);
    if (!valid_subtitle(e, index) || ordinal < 0 || ordinal >= e->streams[index].nb_cues) return KOVA_E_RANGE;
    kova_cue &c = e->streams[index].cues[ordinal];
    if (c.kind == KOVA_CUE_IMAGE) return KOVA_E_UNSUPPORTED;

    char *copy = nullptr;
    if (text) {
        // Reads at most one byte past the limit, enough to tell that a text is too long without
        // walking to its end.
        const size_t len = strnlen(text, kMaxOverride + 1);
        if (len > kMaxOverride) return KOVA_E_ARG;
        // A line feed grows into the two characters \N, so the worst case is twice the length plus
        // the NUL.
        copy = static_cast<char *>(malloc(2 * len + 1));
        if (!copy) return KOVA_E_NOMEM;
        size_t n = 0;
        for (size_t i = 0; i < len; i++) {
            if (text[i] == '\r') continue;
            if (text[i] == '\n') {
                copy[n++] = '\\';
                copy[n++] = 'N';
                continue;
            }
            copy[n++] = text[i];
        }
        copy[n] = '\0';
    }
    free(c.override);
    c.override = copy;
    // The slots' tracks must be rebuilt for the new text to show.
    slots_stale(e, index);
    return 0;
}

// A negative stream means every subtitle stream here, not the primary selection as in the
// per-stream calls.
KOVA_EXPORT int32_t kova_sub_clear_overrides(kova_engine *e, int32_t stream) noexcept
{
    if (!e) return KOVA_E_ARG;
    int32_t removed = 0;
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        if (s->kind != KOVA_KIND_SUBTITLE || (stream >= 0 && stream != i)) continue;
        int32_t here = 0;
        for (int32_t k = 0; k < s->nb_cues; k++) {
            if (!s->cues[k].override) continue;
            free(s->cues[k].override);
            s->cues[k].override = nullptr;
            here++;
        }
        // Streams that had no override keep their tracks and are not presented again.
        if (here) slots_stale(e, i);
        removed += here;
    }
    // Checked after the loop, which matches nothing for such an index, so no override is lost
    // before the error.
    if (stream >= 0 && !valid_subtitle(e, stream)) return KOVA_E_RANGE;
    return removed;
}
