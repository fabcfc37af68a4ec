// Rendering of the two subtitle slots, as far as the cue store reaches it:
// the scan is made when a slot shows an embedded stream of a local source,
// and no overlay is produced. The renderer replaces this file, keeping the
// entry point and its results.
#include "backend/backend.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

// One slot: 0 presented, 1 nothing new. Sets *shown to 1 when the slot has a
// current overlay on screen.
int render_one(kova_engine *e, kova_stream *s, int64_t clock, int slot, int32_t *shown)
{
    (void)e;
    (void)s;
    (void)clock;
    (void)slot;
    (void)shown;
    return 1;
}

} // namespace

KOVA_EXPORT int kova_render_subtitle(kova_engine *e, int64_t clock) noexcept
{
    if (!e) return KOVA_E_ARG;
    int32_t shown = 0;
    bool presented = false;
    const int32_t selected[2] = {e->sel_sub_primary, e->sel_sub_secondary};
    for (int slot = 0; slot < 2; slot++) {
        kova_stream *s = kova_selected_stream(e, selected[slot]);
        if (!s || s->kind != KOVA_KIND_SUBTITLE) continue;
        if (!s->external && !e->remote && kova_subs_load(e, s) != 0) continue;
        if (render_one(e, s, clock, slot, &shown) == 0) presented = true;
    }
    if (!shown && e->subs.overlay_visible && kova_backend_subtitle_clear(e)) {
        e->subs.overlay_visible = 0;
        e->subs.last_cue[0] = e->subs.last_cue[1] = -1;
    }
    return presented ? 0 : 1;
}
