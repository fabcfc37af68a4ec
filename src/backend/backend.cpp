// Installing the host's callback table and the engine's calls through it.
#include "backend/backend.h"

#include "core/av.h"

namespace {

// A version 2 table is the only one long enough to hold the second-version
// slots; abi is read before any of them is touched.
bool has_v2(const kova_backend *b)
{
    // A null table gives false here, so callers pass the result of kova_backend_of straight in.
    return b && b->abi >= 2;
}

} // namespace

void kova_backend_release_host_objects(kova_engine *e)
{
    if (!e || !e->backend) return;
    for (int i = 0; i < e->nb_streams; i++) {
        kova_stream *s = &e->streams[i];
        // The picture goes back before this stream's decoder is closed, so hw_frame_free never
        // gets a picture after the decoder beside it is gone. The flag is cleared even when the
        // table has no such slot.
        if (s->hw_frame_held) {
            kova_backend_hw_frame_free(e, &s->hw_frame);
            s->hw_frame_held = 0;
        }
        if (s->hw_dec) {
            kova_backend_hw_close(e, s->hw_dec);
            s->hw_dec = nullptr;
            // Opened again on first use, through the table installed next.
            s->dec_open = 0;
            s->input_drained = 0;
        }
    }
}

KOVA_EXPORT int kova_install_backend(kova_engine *e, const kova_backend *table) noexcept
{
    if (!e || !table) return KOVA_E_ARG;
    // All refusals come before the release below, so a rejected call leaves the old table, its
    // decoders and its pictures untouched.
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_install_backend");
    if (table->abi < KOVA_BACKEND_ABI_MIN || table->abi > KOVA_BACKEND_ABI_MAX)
        return kova_set_err(e, KOVA_E_UNSUPPORTED, "backend abi %d not in %d..%d", table->abi,
                            KOVA_BACKEND_ABI_MIN, KOVA_BACKEND_ABI_MAX);
    // Host decoders and pictures go back to the table that made them: the
    // new table's slots would get handles they never gave out.
    kova_backend_release_host_objects(e);
    // Only the pointer is kept, so the host must keep the table alive while it is installed.
    e->backend = table;
    return 0;
}

KOVA_EXPORT const char *kova_backend_name(const kova_engine *e) noexcept
{
    const kova_backend *b = kova_backend_of(e);
    return b && b->name ? b->name : "";
}

void kova_backend_video_set_hdr(kova_engine *e, const kova_hdr *hdr)
{
    // A slot that tests true proves that both engine and table are non-null, which is why
    // e->backend->ctx needs no check of its own here or in the helpers below.
    if (auto fn = KOVA_SLOT(e, video_set_hdr)) fn(e->backend->ctx, hdr);
}

int kova_backend_audio_configure(kova_engine *e, const kova_stream *s)
{
    auto fn = KOVA_SLOT(e, audio_configure);
    if (!fn) return 0;
    int32_t rate = 0, channels = 0;
    char layout[128] = {0};
    // Without codec parameters the host is still called, with rate 0, 0 channels and an empty
    // layout. A 48 kHz stereo stream gives 48000, 2 and "stereo".
    if (s && s->st && s->st->codecpar) {
        const AVCodecParameters *par = s->st->codecpar;
        rate = par->sample_rate;
        channels = par->ch_layout.nb_channels;
        // Only a negative result blanks the text; a description longer than the buffer arrives cut
        // short but terminated.
        if (av_channel_layout_describe(&par->ch_layout, layout, sizeof layout) < 0) layout[0] = '\0';
    }
    // The layout text lives on this stack frame, so the host must copy it to keep it. Any non-zero
    // answer, positive or negative, becomes KOVA_E_BACKEND.
    return fn(e->backend->ctx, rate, channels, AV_SAMPLE_FMT_FLT, layout) == 0 ? 0 : KOVA_E_BACKEND;
}

bool kova_backend_hw_flush(kova_engine *e, void *dec)
{
    auto fn = KOVA_SLOT(e, hw_flush);
    if (!fn) return false;
    fn(e->backend->ctx, dec);
    return true;
}

bool kova_backend_hw_close(kova_engine *e, void *dec)
{
    auto fn = KOVA_SLOT(e, hw_close);
    if (!fn) return false;
    fn(e->backend->ctx, dec);
    return true;
}

bool kova_backend_hw_frame_free(kova_engine *e, kova_hw_frame *frame)
{
    auto fn = KOVA_SLOT(e, hw_frame_free);
    if (!fn) return false;
    fn(e->backend->ctx, frame);
    return true;
}

bool kova_backend_audio_flush(kova_engine *e)
{
    auto fn = KOVA_SLOT(e, audio_flush);
    if (!fn) return false;
    fn(e->backend->ctx);
    return true;
}

bool kova_backend_subtitle_clear(kova_engine *e)
{
    auto fn = KOVA_SLOT(e, subtitle_clear);
    if (!fn) return false;
    fn(e->backend->ctx);
    return true;
}

bool kova_backend_audio_clock(kova_engine *e, int64_t *ticks)
{
    // When the slot is absent, *ticks is left as the caller set it.
    auto fn = KOVA_SLOT(e, audio_clock);
    if (!fn) return false;
    *ticks = fn(e->backend->ctx);
    return true;
}

kova_configure_ex_fn kova_backend_configure_ex_slot(const kova_engine *e)
{
    const kova_backend *b = kova_backend_of(e);
    // KOVA_SLOT would read the field without looking at abi, so it can't be used here. With abi 1
    // the test fails and the field is never read.
    return has_v2(b) ? b->audio_configure_ex : nullptr;
}

kova_discontinuity_fn kova_backend_discontinuity_slot(const kova_engine *e)
{
    const kova_backend *b = kova_backend_of(e);
    return has_v2(b) ? b->audio_discontinuity : nullptr;
}

bool kova_backend_audio_discontinuity(kova_engine *e, int64_t position_ticks)
{
    auto fn = kova_backend_discontinuity_slot(e);
    if (!fn) return false;
    // The slot getter returns a bare function pointer, without the scope that kova_slot_call
    // opens, so the callback is marked as in progress by hand until this function returns.
    const kova_callback_scope busy(e);
    fn(e->backend->ctx, position_ticks);
    return true;
}
