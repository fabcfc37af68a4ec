// Calls into the installed host backend. Each helper does nothing (and
// answers as if the slot were absent) when no backend is installed or the
// slot is null. Slots of the second table version are reached only through
// the helpers here, which look at abi first: a version 1 table may end right
// after subtitle_clear.
#pragma once

#include "engine/engine.h"

// The installed table, or null.
inline const kova_backend *kova_backend_of(const kova_engine *engine)
{
    return engine ? engine->backend : nullptr;
}

// A slot of the host's table bound to the handle: false when absent; a call
// counts as a host callback in progress (kova_callback_scope).
template <typename Fn> struct kova_slot_call;
template <typename R, typename... Args> struct kova_slot_call<R (*)(Args...)> {
    const kova_engine *engine;
    R (*fn)(Args...);
    explicit operator bool() const { return fn != nullptr; }
    R operator()(Args... args) const
    {
        const kova_callback_scope busy(engine);
        return fn(args...);
    }
};

// The slot of the installed table, false when there is no table or the slot
// is null.
#define KOVA_SLOT(engine, slot)                                                                                      \
    (kova_slot_call<decltype(kova_backend::slot)>{engine,                                                             \
                                                  kova_backend_of(engine) ? kova_backend_of(engine)->slot : nullptr})

void kova_backend_video_set_hdr(kova_engine *engine, const kova_hdr *hdr);

// PCM announcement for an audio stream: the stream's raw rate and channel
// count, sample format 3 and FFmpeg's layout text. 0 when the host accepted
// or there is nothing to ask, KOVA_E_BACKEND when it answered non-zero.
int kova_backend_audio_configure(kova_engine *engine, const kova_stream *stream);

// Closes every host decoder and frees every held host picture through the
// installed table, before another table replaces it; the streams open their
// decoders again on first use.
void kova_backend_release_host_objects(kova_engine *engine);

// Each returns true when the slot was there and has been called.
bool kova_backend_hw_flush(kova_engine *engine, void *dec);
bool kova_backend_hw_close(kova_engine *engine, void *dec);
bool kova_backend_hw_frame_free(kova_engine *engine, kova_hw_frame *frame);
bool kova_backend_audio_flush(kova_engine *engine);
bool kova_backend_subtitle_clear(kova_engine *engine);

// The audio clock: true with *ticks set when the slot exists and answered
// (any sign); false when there is no slot.
bool kova_backend_audio_clock(kova_engine *engine, int64_t *ticks);

// Version 2 slots: null for a version 1 table.
using kova_configure_ex_fn = decltype(kova_backend::audio_configure_ex);
using kova_discontinuity_fn = decltype(kova_backend::audio_discontinuity);
kova_configure_ex_fn kova_backend_configure_ex_slot(const kova_engine *engine);
kova_discontinuity_fn kova_backend_discontinuity_slot(const kova_engine *engine);
bool kova_backend_audio_discontinuity(kova_engine *engine, int64_t position_ticks);
