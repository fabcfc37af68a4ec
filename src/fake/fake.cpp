// The fake backend's table, its attachment to a handle, and what a test
// reads back: the log document and the counters.
#include <cstdlib>

#include "backend/backend.h"
#include "fake/fake.h"

// Gives a handle its own fake host and reports what that host saw. Installing copies this constant
// table into the handle and points the copy's ctx at a fresh state, which the slots fill with logs
// and counters. The readers turn that state into JSON or plain numbers. The handle owns the state
// until the next install or kova_fake_release frees it.
const kova_backend g_fake = {
    .abi = 2,
    .name = "fake",
    .ctx = nullptr,
    .hw_probe = fake_hw_probe,
    .hw_open = fake_hw_open,
    .hw_submit = fake_hw_submit,
    .hw_receive = fake_hw_receive,
    .hw_flush = fake_hw_flush,
    .hw_close = fake_hw_close,
    .hw_frame_free = fake_hw_frame_free,
    .video_present = fake_video_present,
    .video_set_hdr = fake_video_set_hdr,
    .audio_configure = fake_audio_configure,
    .audio_write = fake_audio_write,
    .audio_clock = fake_audio_clock,
    .audio_flush = fake_audio_flush,
    .subtitle_overlay = fake_subtitle_overlay,
    .subtitle_clear = fake_subtitle_clear,
    .reserved_a = {},
    .audio_configure_ex = fake_audio_configure_ex,
    .audio_discontinuity = fake_audio_discontinuity,
    .reserved_b = {},
};

// Also serves a state whose options failed to parse for lack of memory: its log arrays are still
// null, which free accepts.
void kova_fake_free(kova_fake *f)
{
    if (!f) return;
    free(f->frame_log.items);
    free(f->subtitle_log.items);
    kova_buf_free(&f->log);
    free(f);
}

void kova_fake_release(kova_engine *e)
{
    if (!e) return;
    kova_fake_free(e->fake_state);
    // With the pointer cleared, a second release does nothing and the readers answer as if no fake
    // were installed.
    e->fake_state = nullptr;
}

KOVA_EXPORT int kova_install_fake_backend(kova_engine *e, const char *options) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_install_fake_backend");
    // The new state is made before the old one goes: on failure the installed
    // table must not be left pointing at a released state.
    kova_fake *fresh = kova_fake_open(options);
    if (!fresh) return KOVA_E_NOMEM;
    // What the installed table made goes back to it while its state lives.
    kova_backend_release_host_objects(e);
    kova_fake_release(e);
    // Logs and counters start from zero after each install, since nothing is carried over from the
    // old state.
    e->fake_state = fresh;
    fresh->engine = e;
    e->fake_table = g_fake;
    // Must follow the table copy, which brings in the null ctx of g_fake.
    e->fake_table.ctx = fresh;
    // Only the exact value 1 selects the older table; other values keep version 2. The slots are
    // cleared in the handle's copy, so g_fake and other handles are unaffected.
    if (fresh->abi_option == 1) {
        e->fake_table.abi = 1;
        e->fake_table.audio_configure_ex = nullptr;
        e->fake_table.audio_discontinuity = nullptr;
    }
    return kova_install_backend(e, &e->fake_table);
}

KOVA_EXPORT const char *kova_fake_log_json(kova_engine *e) noexcept
{
    // The returned text lives in the state's own buffer: the next call rebuilds it and a new
    // install frees it.
    if (!e || !e->fake_state) return "{}";
    kova_fake *f = e->fake_state;
    kova_buf *b = &f->log;
    kova_buf_reset(b);
    // The presented count can exceed the length of the frames list, because a picture whose log
    // entry could not be stored is still counted.
    kova_buf_printf(b, "{\"presented\":%d,\"audio_writes\":%d,\"frames\":[", f->presented, f->audio_writes);
    for (int32_t i = 0; i < f->frame_log.count; i++)
        kova_buf_printf(b, i ? ",%lld" : "%lld", static_cast<long long>(f->frame_log.items[i].pts));
    kova_buf_puts(b, "],\"hw\":[");
    // Walks the same entries again, so both lists match by index: pictures at 0 and 400000, the
    // second from the host decoder, give frames [0,400000] and hw [0,1].
    for (int32_t i = 0; i < f->frame_log.count; i++) kova_buf_printf(b, i ? ",%d" : "%d", f->frame_log.items[i].hw);
    kova_buf_puts(b, "],\"subtitles\":[");
    for (int32_t i = 0; i < f->subtitle_log.count; i++) {
        const kova_fake_sub_entry &s = f->subtitle_log.items[i];
        kova_buf_printf(b, "%s{\"pts\":%lld,\"w\":%d,\"h\":%d}", i ? "," : "", static_cast<long long>(s.start), s.w,
                        s.h);
    }
    // The codec name goes through the string writer like every other text of
    // a document, so the log stays JSON whatever name was accepted.
    kova_buf_puts(b, "],\"audio\":{\"spdif\":");
    kova_buf_json_str(b, f->spdif_codec);
    kova_buf_printf(b,
                    ",\"transport_rate\":%d,\"transport_channels\":%d,\"configure_ex\":%d,\"refused\":%d,"
                    "\"pcm_configures\":%d,\"bursts\":%lld,\"burst_bytes\":%lld,\"preamble_ok\":%d,"
                    "\"preamble_bad\":%d,\"discontinuities\":%d}}",
                    f->transport_rate, f->transport_channels, f->configure_ex, f->refused, f->pcm_configures,
                    static_cast<long long>(f->bursts), static_cast<long long>(f->burst_bytes), f->preamble_ok,
                    f->preamble_bad, f->discontinuities);
    return kova_buf_text(b, "{}");
}

KOVA_EXPORT int kova_fake_last_overlay(const kova_engine *e, int32_t *w, int32_t *h, int32_t *x, int32_t *y,
                                       uint32_t *hash) noexcept
{
    // Each output pointer may be null. Before the first overlay the call still succeeds and
    // reports zeros.
    if (!e || !e->fake_state) return KOVA_E_UNAVAILABLE;
    const kova_fake_overlay &o = e->fake_state->last_overlay;
    if (w) *w = o.w;
    if (h) *h = o.h;
    if (x) *x = o.x;
    if (y) *y = o.y;
    if (hash) *hash = o.hash;
    return 0;
}

KOVA_EXPORT int kova_fake_video_frames(const kova_engine *e) noexcept
{
    // Zero means either no fake state or nothing presented yet.
    return e && e->fake_state ? e->fake_state->presented : 0;
}

KOVA_EXPORT int kova_fake_counters(const kova_engine *e, int32_t *calls, int32_t *dropped, int32_t *repeated,
                                   int32_t *overlays) noexcept
{
    if (!e || !e->fake_state) return KOVA_E_UNAVAILABLE;
    const kova_fake *f = e->fake_state;
    // Overlays are not part of this sum: 3 pictures, 5 audio writes and 2 overlays give calls 8
    // and overlays 2.
    if (calls) *calls = f->presented + f->audio_writes;
    if (dropped) *dropped = f->dropped;
    if (repeated) *repeated = f->repeated;
    if (overlays) *overlays = f->sub_overlays;
    return 0;
}
