// The lifecycle root. Closing releases, in this order: the pending packet;
// per stream record the held host picture, held software picture, host
// decoder, software decoder and resampler, the passthrough state and the
// packet queue; the subtitle state (cues, external sources, libass); the
// packets a variant switch holds; the demuxer and the host I/O context; the description caches; the handle's
// buffers and the tools' state; last the fake backend and the handle itself.
#include <cstdlib>

#include "core/av.h"
#include "describe/describe.h"
#include "engine/adaptive.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "fake/fake.h"
#include "passthrough/passthrough.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"
#include "tools/tools.h"

void kova_close_streams(kova_engine *e)
{
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        kova_stream_release_decoders(e, s);
        kova_pt_release(s);
        kova_q_free(&s->queue);
    }
    kova_subs_release(e);
    e->nb_streams = 0;
}

KOVA_EXPORT int kova_close(kova_engine *e) noexcept
{
    if (!e) return 0;
    // From inside a callback the engine is still working with the handle:
    // freeing it would pull it away under that work.
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_close");
    av_packet_free(&e->pending_packet);
    kova_close_streams(e);
    kova_variants_release(e);
    kova_buf_free(&e->field_buf);
    avformat_close_input(&e->fmt);
    if (e->avio) {
        // libavformat may have replaced the buffer handed to the I/O context.
        av_freep(&e->avio->buffer);
        avio_context_free(&e->avio);
        e->io_buffer = nullptr;
    }
    kova_describe_release(e);
    kova_adaptive_release(e);
    kova_buf_free(&e->doc_buf);
    kova_tools_release(e);
    kova_buf_free(&e->err_buf);
    e->closed = 1;
    kova_fake_release(e);
    free(e);
    return 0;
}
