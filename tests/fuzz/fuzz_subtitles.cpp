// Arbitrary bytes as a host-I/O source with subtitle streams (a subtitle
// file is a source of its own to FFmpeg: SRT, ASS, WebVTT, PGS, or subtitles
// inside Matroska, MP4 and MPEG-TS): every cue query, windows, the cue
// cursor, overrides, delivery through the fake backend with the first
// subtitle stream selected, rendering at two times, a seek. Nothing may
// crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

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
                                  (size & 1) ? "{\"open_timeout_ms\":2000,\"read_timeout_ms\":500,\"remote\":false}"
                                             : "{\"open_timeout_ms\":2000,\"read_timeout_ms\":500}");
    if (!e) return 0;
    std::vector<char> out(1 << 16);
    queries(e, out);
    int sub = -1;
    for (int i = 0; i < kova_nb_streams(e) && sub < 0; i++)
        if (strstr(kova_stream_json(e, i), "\"kind\":\"subtitle\"")) sub = i;
    if (sub >= 0) kova_select(e, -1, -1, sub, -1);
    kova_install_fake_backend(e, nullptr);
    kova_set_subtitle_delay(e, (size & 2) ? -5000000 : 2500000);
    kova_play(e);
    for (int i = 0; i < 64 && kova_pump(e, 0) != 2; i++) {
    }
    kova_render_subtitle(e, 15000000);
    kova_render_subtitle(e, kova_duration_ticks(e) / 2);
    kova_seek(e, kova_duration_ticks(e) / 3, 0);
    for (int i = 0; i < 16 && kova_pump(e, 0) != 2; i++) {
    }
    queries(e, out);
    kova_close(e);
    return 0;
}
