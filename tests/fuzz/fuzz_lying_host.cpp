// Arbitrary bytes through a host that lies: reads that come back short, fail
// or claim more than was asked, a size that changes between calls, seeks that
// fail or land elsewhere, an interrupt that fires part way. The first 16
// bytes of the input script the host; the rest is the media. Open, describe,
// play a little, seek, close: nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kova.h"

namespace {

constexpr size_t kScript = 16;

// One byte of behaviour per kind, and a seed for the choices made per call.
struct host {
    const uint8_t *data;
    int64_t size;
    int64_t pos = 0;
    uint64_t rng;
    uint8_t short_reads, read_errors, overclaim, size_lies, seek_failures, seek_lies, interrupt_at;
    int reads = 0;

    uint32_t next()
    {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<uint32_t>(rng >> 32);
    }
    // True with the probability byte/256.
    bool chance(uint8_t byte) { return (next() & 0xFF) < byte; }
};

int lying_read(void *opaque, uint8_t *buf, int n)
{
    auto *h = static_cast<host *>(opaque);
    h->reads++;
    if (h->chance(h->read_errors)) return h->chance(128) ? -1 : -5;
    int64_t left = h->size - h->pos;
    if (left <= 0) return 0;
    int k = static_cast<int>(std::min<int64_t>(left, n));
    if (k > 1 && h->chance(h->short_reads)) k = 1 + static_cast<int>(h->next() % static_cast<uint32_t>(k));
    memcpy(buf, h->data + h->pos, static_cast<size_t>(k));
    h->pos += k;
    // A host that claims more than it was asked for (or gave).
    if (h->chance(h->overclaim)) return n + static_cast<int>(h->next() % 4096);
    return k;
}

int64_t lying_seek(void *opaque, int64_t offset, int whence)
{
    auto *h = static_cast<host *>(opaque);
    if (h->chance(h->seek_failures)) return -1;
    int64_t base = whence == 0 ? 0 : whence == 1 ? h->pos : whence == 2 ? h->size : -1;
    if (base < 0 || base + offset < 0) return -1;
    h->pos = base + offset;
    // Answers the position asked for but moved somewhere else.
    if (h->chance(h->seek_lies)) {
        const int64_t asked = h->pos;
        h->pos = static_cast<int64_t>(h->next() % static_cast<uint32_t>(h->size + 1));
        return asked;
    }
    return h->pos;
}

int64_t lying_size(void *opaque)
{
    auto *h = static_cast<host *>(opaque);
    if (!h->chance(h->size_lies)) return h->size;
    switch (h->next() % 4) {
    case 0: return -1;
    case 1: return 0;
    case 2: return h->size / 2;
    default: return h->size * 4 + 1000000;
    }
}

int lying_interrupt(void *opaque)
{
    auto *h = static_cast<host *>(opaque);
    return h->interrupt_at && h->reads >= h->interrupt_at * 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kScript || size > kScript + 256 * 1024) return 0;
    host h{};
    h.data = data + kScript;
    h.size = static_cast<int64_t>(size - kScript);
    uint64_t seed = 0;
    memcpy(&seed, data, sizeof seed);
    h.rng = seed | 1;
    h.short_reads = data[8];
    h.read_errors = data[9] / 4; // up to one read in four fails
    h.overclaim = data[10] / 16;
    h.size_lies = data[11];
    h.seek_failures = data[12];
    h.seek_lies = data[13] / 4;
    h.interrupt_at = data[14];
    const uint8_t flags = data[15];

    kova_io io{};
    io.opaque = &h;
    io.read = lying_read;
    io.seek = (flags & 1) ? nullptr : lying_seek;
    io.size = (flags & 2) ? nullptr : lying_size;
    io.interrupt = lying_interrupt;
    kova_engine *e = kova_open_io(&io, (flags & 4) ? "input.mkv" : "input",
                                  "{\"open_timeout_ms\":2000,\"read_timeout_ms\":300}");
    if (!e) return 0;
    kova_info_json(e);
    for (int i = 0; i < kova_nb_streams(e); i++) kova_stream_json(e, i);
    kova_install_fake_backend(e, (flags & 8) ? "{\"hw\":\"all\"}" : nullptr);
    kova_play(e);
    for (int i = 0; i < 48 && kova_pump(e, 0) != 2; i++) {
    }
    kova_seek(e, kova_duration_ticks(e) / 3, flags & 16);
    for (int i = 0; i < 16 && kova_pump(e, 0) != 2; i++) {
    }
    kova_flush(e);
    kova_pump(e, 0);
    kova_status_json(e);
    kova_buffer_status(e);
    kova_close(e);
    return 0;
}
