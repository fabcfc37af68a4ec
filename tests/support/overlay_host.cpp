#include "support/overlay_host.h"

#include <cstdio>

extern "C" {
#include <libavutil/md5.h>
}

namespace kt {

namespace {

int32_t on_overlay(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride, int32_t x,
                   int32_t y, int64_t start, int64_t duration)
{
    auto *host = static_cast<overlay_host *>(ctx);
    overlay_shot s;
    s.w = width;
    s.h = height;
    s.stride = stride;
    s.x = x;
    s.y = y;
    s.start = start;
    s.duration = duration;
    if (rgba && width > 0 && height > 0) {
        s.rgba.resize(static_cast<size_t>(width) * height * 4);
        for (int r = 0; r < height; r++)
            std::copy(rgba + static_cast<size_t>(r) * stride, rgba + static_cast<size_t>(r) * stride + width * 4,
                      s.rgba.begin() + static_cast<ptrdiff_t>(r) * width * 4);
    }
    host->shots.push_back(std::move(s));
    return 0;
}

int32_t on_clear(void *ctx)
{
    static_cast<overlay_host *>(ctx)->clears++;
    return 0;
}

} // namespace

std::string box::text() const
{
    char b[96];
    snprintf(b, sizeof b, "box x %d..%d y %d..%d", x0, x1, y0, y1);
    return b;
}

box overlay_shot::opaque_box(int min_alpha) const
{
    box b{w, h, 0, 0};
    for (int py = 0; py < h; py++)
        for (int px = 0; px < w; px++)
            if (pixel(px, py)[3] >= min_alpha) {
                if (px < b.x0) b.x0 = px;
                if (py < b.y0) b.y0 = py;
                if (px + 1 > b.x1) b.x1 = px + 1;
                if (py + 1 > b.y1) b.y1 = py + 1;
            }
    return b;
}

bool overlay_shot::has_ink_in(int x0, int y0, int x1, int y1) const
{
    for (int py = y0 < 0 ? 0 : y0; py < y1 && py < h; py++)
        for (int px = x0 < 0 ? 0 : x0; px < x1 && px < w; px++)
            if (pixel(px, py)[3] >= 128) return true;
    return false;
}

box overlay_shot::frame_box(int min_alpha) const
{
    box b = opaque_box(min_alpha);
    if (b.empty()) return b;
    return {b.x0 + x, b.y0 + y, b.x1 + x, b.y1 + y};
}

bool overlay_shot::frame_ink_in(int x0, int y0, int x1, int y1) const
{
    return has_ink_in(x0 - x, y0 - y, x1 - x, y1 - y);
}

std::string overlay_shot::md5() const
{
    uint8_t sum[16];
    av_md5_sum(sum, rgba.data(), rgba.size());
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

overlay_host::overlay_host(bool with_clear)
{
    table_.abi = 2;
    table_.name = "overlays";
    table_.ctx = this;
    table_.subtitle_overlay = on_overlay;
    if (with_clear) table_.subtitle_clear = on_clear;
}

int overlay_host::install(kova_engine *engine)
{
    return kova_install_backend(engine, &table_);
}

} // namespace kt
