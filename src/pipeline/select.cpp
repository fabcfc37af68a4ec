// Which streams play: one video, one audio and two subtitle slots.
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

// The selection argument's effect on a field: >= 0 selects, -2 clears,
// other negative values leave it.
void apply(int32_t *field, int value)
{
    if (value >= 0) *field = value;
    else if (value == -2) *field = -1;
}

} // namespace

KOVA_EXPORT int kova_select(kova_engine *e, int video, int audio, int sub_primary, int sub_secondary) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->closed) return KOVA_E_CLOSED;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_select");
    const int args[4] = {video, audio, sub_primary, sub_secondary};
    for (int v : args)
        if (v >= e->nb_streams) return kova_set_err(e, KOVA_E_RANGE, "stream index out of range");
    static constexpr kova_kind want[4] = {KOVA_KIND_VIDEO, KOVA_KIND_AUDIO, KOVA_KIND_SUBTITLE, KOVA_KIND_SUBTITLE};
    static constexpr const char *what[4] = {"video", "audio", "a subtitle", "a subtitle"};
    for (int i = 0; i < 4; i++)
        if (args[i] >= 0 && e->streams[args[i]].kind != want[i])
            return kova_set_err(e, KOVA_E_ARG, "stream %d is not %s", args[i], what[i]);
    const int32_t old_audio = e->sel_audio;
    apply(&e->sel_video, video);
    apply(&e->sel_audio, audio);
    // Another audio stream may have set the host up for its own format in
    // the meantime: the newly selected one announces its output again,
    // bitstream through a new decision, PCM through a new resampler (whose
    // creation comes with audio_configure).
    if (e->sel_audio != old_audio) {
        if (kova_stream *a = kova_selected_stream(e, e->sel_audio)) {
            kova_pt_selected(a);
            swr_free(&a->swr);
            kova_tempo_reset(a);
        }
    }
    apply(&e->sel_sub_primary, sub_primary);
    apply(&e->sel_sub_secondary, sub_secondary);
    // The overlay on screen may belong to a stream no longer selected.
    kova_subs_overlay_reset(e, true);
    return 0;
}

KOVA_EXPORT int kova_selected(const kova_engine *e, int which) noexcept
{
    if (!e) return -1;
    switch (which) {
    case 0: return e->sel_video;
    case 1: return e->sel_audio;
    case 2: return e->sel_sub_primary;
    case 3: return e->sel_sub_secondary;
    default: return -1;
    }
}
