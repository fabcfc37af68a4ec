// Cue store entry points used by the pump. Until the cue store exists,
// ingested packets are dropped and the subtitle step has nothing to show.
#include "subtitles/subtitles.h"

#include "backend/backend.h"

int kova_subs_ingest_packet(kova_engine *engine, kova_stream *stream, AVPacket *pkt)
{
    (void)engine;
    (void)stream;
    (void)pkt;
    return 0;
}

int kova_pump_subs(kova_engine *engine)
{
    (void)engine;
    return 1;
}

void kova_subs_overlay_reset(kova_engine *engine, bool forget_times)
{
    if (!engine) return;
    kova_subs *subs = &engine->subs;
    for (int slot = 0; slot < 2; slot++) {
        subs->last_cue[slot] = -1;
        if (forget_times) subs->last_cue_time[slot] = 0;
    }
    kova_backend_subtitle_clear(engine);
    subs->overlay_visible = 0;
}

// Delivery cursors come with the cue store; until then only the epoch moves
// and the overlay goes.
void kova_more_on_seek(kova_engine *engine)
{
    if (!engine) return;
    engine->epoch++;
    kova_subs_overlay_reset(engine, false);
}

// No cues, external sources or libass objects exist yet.
void kova_subs_release(kova_engine *engine)
{
    (void)engine;
}
