// Passthrough decision and pump. Bitstream output is not offered yet: every
// stream decides PCM.
#include "passthrough/passthrough.h"

int kova_pt_decide(kova_engine *engine, kova_stream *stream)
{
    (void)engine;
    if (!stream) return KOVA_PT_PCM;
    if (stream->pt_mode == KOVA_PT_UNDECIDED) stream->pt_mode = KOVA_PT_PCM;
    return stream->pt_mode;
}

int kova_pt_pump(kova_engine *engine, kova_stream *stream)
{
    (void)stream;
    return engine && engine->demux_eof ? 2 : 1;
}
