// Arbitrary bytes as a host-I/O source played with passthrough asked for
// every codec and a fake host that accepts every codec as bitstream: the
// audio that probes as AC-3, E-AC-3, DTS or TrueHD goes through FFmpeg's
// spdif muxer into the fake's burst checks. Select, play, seek, flush,
// switch back and forth, close: nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kova.h"
#include "fuzz_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024) return 0;
    source s{data, static_cast<int64_t>(size), 0};
    kova_io io{};
    io.opaque = &s;
    io.read = src_read;
    io.seek = src_seek;
    io.size = src_size;
    kova_engine *e = kova_open_io(&io, "input",
                                  "{\"open_timeout_ms\":2000,\"read_timeout_ms\":500,\"passthrough\":\"all\"}");
    if (!e) return 0;
    // The default audio stream plays alone, so the pump's work is the audio's.
    for (int i = 0; i < kova_nb_streams(e); i++) kova_stream_json(e, i);
    const int audio = kova_selected(e, 1);
    kova_select(e, -2, audio, -2, -2);
    kova_install_fake_backend(e, (size & 1) ? "{\"spdif\":\"all\",\"abi\":1}" : "{\"spdif\":\"all\"}");
    kova_play(e);
    for (int i = 0; i < 64 && kova_pump(e, 0) != 2; i++) {
    }
    kova_seek(e, kova_duration_ticks(e) / 2, static_cast<int32_t>(size & 2));
    for (int i = 0; i < 16 && kova_pump(e, 0) != 2; i++) {
    }
    kova_flush(e);
    kova_select(e, -2, -2, -2, -2);
    kova_pump(e, 0);
    kova_select(e, -2, audio, -2, -2);
    for (int i = 0; i < 8 && kova_pump(e, 0) != 2; i++) {
    }
    kova_fake_log_json(e);
    kova_status_json(e);
    kova_close(e);
    return 0;
}
