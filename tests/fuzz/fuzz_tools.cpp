// Arbitrary bytes as a host-I/O source through the offline tools: a grab at
// two times and two sizes (the stream's own and a small scaled one), then
// framemd5 of every video stream in the decoder's format and converted to
// RGBA, then playback again after a seek. Nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova.h"
#include "fuzz_source.h"

namespace {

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
