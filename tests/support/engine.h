// An engine opened on a generated media file, closed when it goes out of
// scope.
#pragma once

#include "core/av.h"
#include "engine/engine.h"
#include "support/media.h"

namespace kt {

struct engine {
    kova_engine *e;
    explicit engine(const char *file, const char *config = nullptr)
        : e(kova_open_path(media(file).c_str(), config)) {}
    ~engine() { kova_close(e); }
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;
    operator kova_engine *() const { return e; }
    kova_engine *operator->() const { return e; }
    kova_stream *stream(int i) const { return &e->streams[i]; }
    kova_stream *video() const { return e->sel_video >= 0 ? &e->streams[e->sel_video] : nullptr; }
    kova_stream *audio() const { return e->sel_audio >= 0 ? &e->streams[e->sel_audio] : nullptr; }
    void close()
    {
        kova_close(e);
        e = nullptr;
    }
};

} // namespace kt
