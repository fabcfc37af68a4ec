// Provisional cue-store pieces the rendering needs until the cue store lands
// (its branch replaces this file).
#include <cstdlib>

#include "core/engine.h"
#include "subtitles/subtitles.h"

bool kova_image_subtitle_codec(int codec_id)
{
    return codec_id == AV_CODEC_ID_DVB_SUBTITLE || codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE ||
           codec_id == AV_CODEC_ID_XSUB;
}

int kova_cue_append(kova_stream *s, kova_cue *cue)
{
    if (s->nb_cues >= KOVA_MAX_CUES) {
        kova_cue_free(cue);
        return 0;
    }
    if (s->nb_cues == s->cues_cap) {
        const int32_t cap = s->cues_cap ? s->cues_cap * 2 : 64;
        auto *p = static_cast<kova_cue *>(realloc(s->cues, static_cast<size_t>(cap) * sizeof(kova_cue)));
        // A failed realloc leaves the old array and capacity as they were, so the check below
        // still finds the store full and drops the cue.
        if (p) {
            s->cues = p;
            s->cues_cap = cap;
        }
    }
    if (s->nb_cues == s->cues_cap) {
        kova_cue_free(cue);
        return 0;
    }
    // The struct copy moves the cue's pointers into the array; zeroing the caller's record leaves
    // them a single owner.
    s->cues[s->nb_cues++] = *cue;
    *cue = kova_cue{};
    return 1;
}

void kova_cues_cut_at_next(kova_stream *s, int32_t from)
{
    // Starts one cue early, because the cue at from may cut its predecessor: from 5 checks pair 4
    // and 5 first.
    for (int32_t i = from > 0 ? from - 1 : 0; i + 1 < s->nb_cues; i++) {
        const int64_t next = s->cues[i + 1].start_ticks;
        // A cue spanning 0 to 100 ends at 40 when the next starts there; equal starts are skipped,
        // since cutting would leave no duration.
        if (next > s->cues[i].start_ticks && next < s->cues[i].end_ticks) s->cues[i].end_ticks = next;
    }
}

int kova_subs_load(kova_engine *, kova_stream *)
{
    return 0;
}
