// Shared pieces of the fuzz targets: the input bytes as a host-I/O source
// and the subtitle queries every subtitle target asks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova.h"

namespace {

// Serves a byte array through read, seek and size callbacks, and runs the subtitle calls on an
// engine. The callbacks share one source as their opaque pointer: seek moves pos, and read copies
// from there and advances it. The bytes are borrowed, so they must outlive the engine reading
// them.
struct source {
    const uint8_t *data;
    int64_t size;
    int64_t pos;
};

int src_read(void *opaque, uint8_t *buf, int n)
{
    auto *s = static_cast<source *>(opaque);
    int64_t left = s->size - s->pos;
    if (left <= 0) return 0;
    int k = static_cast<int>(std::min<int64_t>(left, n));
    memcpy(buf, s->data + s->pos, static_cast<size_t>(k));
    s->pos += k;
    return k;
}

int64_t src_seek(void *opaque, int64_t offset, int whence)
{
    auto *s = static_cast<source *>(opaque);
    // An unknown whence gives -1 and is refused without moving pos. Positions past the end are
    // accepted; src_read then returns 0.
    int64_t base = whence == 0 ? 0 : whence == 1 ? s->pos : whence == 2 ? s->size : -1;
    if (base < 0 || base + offset < 0) return -1;
    s->pos = base + offset;
    return s->pos;
}

int64_t src_size(void *opaque)
{
    return static_cast<source *>(opaque)->size;
}

void queries(kova_engine *e, std::vector<char> &out)
{
    const int32_t n = kova_sub_count(e);
    for (int32_t i = 0; i < n && i < 4096; i++) {
        kova_sub_index_at(e, i);
        kova_sub_json(e, i);
        kova_sub_text(e, i);
    }
    const int32_t cap = static_cast<int32_t>(out.size());
    for (int i = 0; i < kova_nb_streams(e); i++) {
        kova_sub_peek_window(e, i, 0, kova_duration_ticks(e), out.data(), cap);
        // Passes a capacity of 64 to exercise a small buffer too.
        kova_sub_peek_window(e, i, 10000000, 30000000, out.data(), 64);
        // The limit ends the loop even if the cursor keeps returning 0.
        for (int k = 0; k < 4096 && kova_next_subtitle(e, i, out.data(), cap) == 0; k++) {
        }
        kova_sub_set_cue_override(e, i, 0, "over\nride {\\b1}");
    }
    kova_sub_clear_overrides(e, -1);
}

} // namespace
