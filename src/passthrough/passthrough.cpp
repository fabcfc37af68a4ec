// Passthrough decision and pump. Bitstream output is not offered yet: every
// stream decides PCM.
#include "passthrough/passthrough.h"

#include "engine/engine.h"

int kova_pt_decide(kova_engine *engine, kova_stream *stream)
{
    (void)engine;
    if (!stream) return KOVA_PT_PCM;
    if (stream->pt.mode == KOVA_PT_UNDECIDED) stream->pt.mode = KOVA_PT_PCM;
    return stream->pt.mode;
}

int kova_pt_pump(kova_engine *engine, kova_stream *stream)
{
    (void)stream;
    return engine && engine->demux_eof ? 2 : 1;
}

void kova_pt_reset(kova_engine *engine, kova_stream *stream)
{
    (void)engine;
    (void)stream;
}

// No stream is in bitstream mode yet: the transport is all defaults.
kova_pt_report kova_pt_transport(const kova_stream *stream)
{
    (void)stream;
    return kova_pt_report{"", 0, 0, 0, 0};
}

// Bitstream output holds no muxer yet: only the mode goes.
void kova_pt_release(kova_stream *stream)
{
    if (stream) stream->pt.mode = KOVA_PT_UNDECIDED;
}
