// Cue store entry points used by the pump and the close.
#include <cstdlib>

#include "core/engine.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

void kova_cue_free(kova_cue *cue)
{
    if (!cue) return;
    free(cue->text);
    free(cue->ass);
    free(cue->pixels);
    free(cue->palette);
    free(cue->override);
    *cue = kova_cue{};
}

int kova_subs_ingest_packet(kova_engine *engine, kova_stream *stream, AVPacket *pkt)
{
    (void)engine;
    (void)stream;
    (void)pkt;
    return 0;
}

int kova_pump_subs(kova_engine *e)
{
    if (!e || (e->sel_sub_primary < 0 && e->sel_sub_secondary < 0)) return 1;
    return kova_render_subtitle(e, kova_clock_now(e));
}

void kova_subs_release(kova_engine *e)
{
    if (!e) return;
    for (kova_stream &s : e->streams) {
        for (int32_t i = 0; i < s.nb_cues; i++) kova_cue_free(&s.cues[i]);
        free(s.cues);
        s.cues = nullptr;
        s.nb_cues = s.cues_cap = 0;
    }
    // External sources after the cues (their stream records point into
    // them), then libass and the overlay kept for the slots.
    kova_more_close(e);
    kova_ass_close(e);
    kova_slot_views_release(e);
}

// Delivery cursors come with the cue store; until then only the epoch moves.
void kova_more_on_seek(kova_engine *engine)
{
    if (engine) engine->epoch++;
}
