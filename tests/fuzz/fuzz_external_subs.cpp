// Arbitrary bytes as an external subtitle file read through host I/O, added
// to an engine on a generated video: every cue query, windows, the cue
// cursor, overrides, delivery through the fake backend, and rendering at
// two frame sizes (the video's 320 x 240, and 1280 x 720 once no video is
// selected). The input's size picks the name the probing is guided by.
// Nothing may crash, hang or leak.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kova.h"
#include "fuzz_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024) return 0;
    static const std::string base = std::string(KOVA_FUZZ_MEDIA_DIR) + "/h264.mp4";
    kova_engine *e = kova_open_path(base.c_str(), nullptr);
    if (!e) return 0;
    source s{data, static_cast<int64_t>(size), 0};
    kova_io io{};
    io.opaque = &s;
    io.read = src_read;
    io.seek = (size & 8) ? nullptr : src_seek;
    io.size = src_size;
    static const char *const names[] = {"sub.srt", "sub.ass", "sub.vtt", "sub.sup", "sub"};
    const int sub = kova_add_external_subtitle_io(e, &io, names[size % 5]);
    std::vector<char> out(1 << 16);
    if (sub >= 0) {
        queries(e, out);
        kova_select(e, -1, -2, sub, (size & 16) ? sub : -2);
        kova_install_fake_backend(e, nullptr);
        kova_set_subtitle_delay(e, (size & 2) ? -5000000 : 2500000);
        kova_play(e);
        for (int i = 0; i < 64 && kova_pump(e, 0) != 2; i++) {
        }
        for (int64_t t = 0; t < 60000000; t += 7000000) kova_render_subtitle(e, t);
        kova_sub_set_cue_override(e, sub, 0, "line one\nline {\\i1}two");
        kova_render_subtitle(e, 10000000);
        kova_select(e, -2, -2, sub, -2);
        for (int64_t t = 0; t < 60000000; t += 11000000) kova_render_subtitle(e, t);
        kova_seek(e, 20000000, 0);
        queries(e, out);
    }
    kova_close(e);
    return 0;
}
