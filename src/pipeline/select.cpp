// Which streams play: one video, one audio and two subtitle slots.
#include <climits>

#include "engine/lifecycle.h"
#include "pipeline/pipeline.h"
#include "subtitles/subtitles.h"

namespace {

const char *language_of(const kova_stream *s)
{
    const AVDictionaryEntry *t = s->st ? av_dict_get(s->st->metadata, "language", nullptr, 0) : nullptr;
    return t && t->value ? t->value : "";
}

int disposition_of(const kova_stream *s)
{
    return s->st ? s->st->disposition : 0;
}

bool decodable(const kova_stream *s)
{
    return s->st && avcodec_find_decoder(s->st->codecpar->codec_id);
}

// A candidate's standing, compared member by member (lower wins, then the
// table order): a stream FFmpeg cannot decode would only fail, so any
// decodable one comes first; then the place of its language in the
// preferences (unnamed languages after all named ones); then its flags.
struct standing {
    int undecodable;
    int language;
    int flags;
    bool operator<(const standing &o) const
    {
        if (undecodable != o.undecodable) return undecodable < o.undecodable;
        if (language != o.language) return language < o.language;
        return flags < o.flags;
    }
};

// Only subtitles go by their flags (audio and video by language and table
// order). Forced comes before default: a forced subtitle track is meant to
// be shown even to a viewer who asked for none.
standing standing_of(const kova_stream *s, const char *preferences)
{
    const int rank = kova_lang_rank(preferences, language_of(s));
    const int d = disposition_of(s);
    const int flags = s->kind == KOVA_KIND_SUBTITLE
                          ? (d & AV_DISPOSITION_FORCED ? 0 : 2) + (d & AV_DISPOSITION_DEFAULT ? 0 : 1)
                          : 0;
    return {decodable(s) ? 0 : 1, rank >= 0 ? rank : INT_MAX, flags};
}

// The best stream of the kind, -1 when there is none. A subtitle stream
// only qualifies with a preferred language or a forced or default flag.
int32_t best_of_kind(const kova_engine *e, kova_kind kind, const char *preferences)
{
    const bool subtitle = kind == KOVA_KIND_SUBTITLE;
    int32_t best = -1;
    standing best_standing{};
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream *s = &e->streams[i];
        if (s->kind != kind) continue;
        const standing st = standing_of(s, preferences);
        if (subtitle && st.language == INT_MAX && st.flags == 3) continue;
        if (best < 0 || st < best_standing) {
            best = i;
            best_standing = st;
        }
    }
    return best;
}

// The selection argument's effect on a field: >= 0 selects, -2 clears,
// other negative values leave it.
void apply(int32_t *field, int value)
{
    if (value >= 0) *field = value;
    else if (value == -2) *field = -1;
}

} // namespace

void kova_select_defaults(kova_engine *e)
{
    e->sel_video = best_of_kind(e, KOVA_KIND_VIDEO, "");
    e->sel_audio = best_of_kind(e, KOVA_KIND_AUDIO, e->cfg.audio_lang);
    e->sel_sub_primary = best_of_kind(e, KOVA_KIND_SUBTITLE, e->cfg.sub_lang);
    e->sel_sub_secondary = -1;
}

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
