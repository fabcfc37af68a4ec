// Arbitrary bytes as a host-I/O source through the offline tools: a grab at
// two times and two sizes (the stream's own and a small scaled one), then
// framemd5 of every video stream in the decoder's format and converted to
// RGBA, then playback again after a seek. Nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova.h"

namespace {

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
    int64_t base = whence == 0 ? 0 : whence == 1 ? s->pos : whence == 2 ? s->size : -1;
    if (base < 0 || base + offset < 0) return -1;
    s->pos = base + offset;
    return s->pos;
}

int64_t src_size(void *opaque)
{
    return static_cast<source *>(opaque)->size;
}

void grab(kova_engine *e, int64_t at, int w, int h)
{
    const int n = kova_grab_frame(e, at, w, h, nullptr, 0);
    // Pictures of more than 16 MiB are only asked for their size.
    if (n <= 0 || n > (16 << 20)) return;
    std::vector<uint8_t> out(static_cast<size_t>(n));
    kova_grab_frame(e, at, w, h, out.data(), n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024) return 0;
    source s{data, static_cast<int64_t>(size), 0};
    kova_io io{};
    io.opaque = &s;
    io.read = src_read;
    io.seek = src_seek;
    io.size = src_size;
    kova_engine *e = kova_open_io(&io, "input", "{\"open_timeout_ms\":2000,\"read_timeout_ms\":500}");
    if (!e) return 0;
    kova_install_fake_backend(e, (size & 1) ? "{\"hw\":\"all\"}" : nullptr);
    const int64_t duration = kova_duration_ticks(e);
    grab(e, duration / 3, 0, 0);
    grab(e, 0, 32, 24);
    grab(e, -1, 7, 5);
    for (int i = 0; i < kova_nb_streams(e); i++) {
        if (kova_framemd5(e, i, (i & 1) ? "rgba" : nullptr) >= 0) kova_framemd5_text(e);
    }
    kova_seek(e, duration / 2, 0);
    kova_play(e);
    for (int i = 0; i < 16 && kova_pump(e, 0) != 2; i++) {
    }
    kova_close(e);
    return 0;
}
