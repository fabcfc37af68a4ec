// Cue store entry points used by the pump. Until the cue store exists,
// ingested packets are dropped and the subtitle step has nothing to show.
#include "subtitles/subtitles.h"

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

// Delivery cursors come with the cue store; until then only the epoch moves.
void kova_more_on_seek(kova_engine *engine)
{
    if (engine) engine->epoch++;
}
