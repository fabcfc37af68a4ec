#include "picture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cli {

namespace {

// One picture pixel's share of the overlay along one axis: overlay pixels
// first .. last - 1, the outer two covered only in part.
struct span {
    int32_t first, last;
    double lead, tail; // coverage of the first and of the last pixel
};

// Picture pixels [p0, p1) along an axis of an overlay of n pixels that lands
// on picture coordinates [d0, d1).
std::vector<span> spans(int32_t p0, int32_t p1, double d0, double d1, int32_t n)
{
    std::vector<span> out;
    out.reserve(static_cast<size_t>(p1 > p0 ? p1 - p0 : 0));
    const double per = n / (d1 - d0); // overlay pixels per picture pixel
    for (int32_t p = p0; p < p1; p++) {
        const double s0 = std::clamp((p - d0) * per, 0.0, static_cast<double>(n));
        const double s1 = std::clamp((p + 1 - d0) * per, 0.0, static_cast<double>(n));
        span s{};
        s.first = static_cast<int32_t>(std::floor(s0));
        s.last = std::min(n, static_cast<int32_t>(std::ceil(s1)));
        if (s.last <= s.first) s.last = s.first; // nothing under this pixel
        s.lead = std::min(s.first + 1.0, s1) - s0;
        s.tail = s1 - std::max(s.last - 1.0, s0);
        out.push_back(s);
    }
    return out;
}

inline double share(const span &s, int32_t i)
{
    if (i == s.first) return s.lead;
    if (i == s.last - 1) return s.tail;
    return 1.0;
}

} // namespace

void burn_overlay(uint8_t *picture, int32_t w, int32_t h, const uint8_t *overlay, int32_t ow, int32_t oh,
                  int32_t stride, int32_t x, int32_t y, plane_size plane)
{
    if (!picture || !overlay || w <= 0 || h <= 0 || ow <= 0 || oh <= 0 || stride < ow * 4 || plane.w <= 0 ||
        plane.h <= 0)
        return;
    const double sx = static_cast<double>(w) / plane.w, sy = static_cast<double>(h) / plane.h;
    const double dx0 = x * sx, dx1 = (static_cast<double>(x) + ow) * sx;
    const double dy0 = y * sy, dy1 = (static_cast<double>(y) + oh) * sy;
    const int32_t px0 = std::max(0, static_cast<int32_t>(std::floor(std::max(dx0, -1.0))));
    const int32_t px1 = static_cast<int32_t>(std::min<double>(w, std::ceil(dx1)));
    const int32_t py0 = std::max(0, static_cast<int32_t>(std::floor(std::max(dy0, -1.0))));
    const int32_t py1 = static_cast<int32_t>(std::min<double>(h, std::ceil(dy1)));
    if (px0 >= px1 || py0 >= py1) return;
    const std::vector<span> cols = spans(px0, px1, dx0, dx1, ow);
    const std::vector<span> rows = spans(py0, py1, dy0, dy1, oh);
    // The overlay area under one whole picture pixel.
    const double area = (ow / (dx1 - dx0)) * (oh / (dy1 - dy0));
    for (int32_t py = py0; py < py1; py++) {
        const span &r = rows[static_cast<size_t>(py - py0)];
        uint8_t *out = picture + (static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px0)) * 4;
        for (int32_t px = px0; px < px1; px++, out += 4) {
            const span &c = cols[static_cast<size_t>(px - px0)];
            double alpha = 0, red = 0, green = 0, blue = 0;
            for (int32_t oy = r.first; oy < r.last; oy++) {
                const double wy = share(r, oy);
                const uint8_t *src = overlay + static_cast<size_t>(oy) * static_cast<size_t>(stride) +
                                     static_cast<size_t>(c.first) * 4;
                for (int32_t ox = c.first; ox < c.last; ox++, src += 4) {
                    if (!src[3]) continue;
                    const double weight = wy * share(c, ox) * src[3];
                    alpha += weight;
                    red += weight * src[0];
                    green += weight * src[1];
                    blue += weight * src[2];
                }
            }
            if (alpha <= 0) continue;
            const unsigned a = static_cast<unsigned>(std::min(255.0, std::round(alpha / area)));
            if (a == 0) continue;
            const unsigned rgb[3] = {static_cast<unsigned>(std::lround(red / alpha)),
                                     static_cast<unsigned>(std::lround(green / alpha)),
                                     static_cast<unsigned>(std::lround(blue / alpha))};
            // "over" an opaque pixel: the result stays opaque.
            for (int k = 0; k < 3; k++) out[k] = static_cast<uint8_t>((a * rgb[k] + (255 - a) * out[k]) / 255);
            out[3] = 255;
        }
    }
}

} // namespace cli
