// Arbitrary bytes as a host-I/O source: open, describe, play a little, seek,
// close. Nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kova.h"
#include "fuzz_source.h"

// Drives one engine through a whole session on the input bytes, served by the callbacks of
// fuzz_source.h. The low bits of the input's size also choose options, so size 7 asks for the "hw"
// backend and passes 2 as the seek's last argument.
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
    kova_info_json(e);
    for (int i = 0; i < kova_nb_streams(e); i++) kova_stream_json(e, i);
    kova_install_fake_backend(e, (size & 1) ? "{\"hw\":\"all\"}" : nullptr);
    kova_play(e);
    // The count bounds the run when kova_pump never returns 2.
    for (int i = 0; i < 64 && kova_pump(e, 0) != 2; i++) {
    }
    kova_seek(e, kova_duration_ticks(e) / 2, static_cast<int32_t>(size & 2));
    for (int i = 0; i < 16 && kova_pump(e, 0) != 2; i++) {
    }
    kova_status_json(e);
    kova_buffer_status(e);
    kova_close(e);
    return 0;
}
