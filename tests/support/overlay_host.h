// A host backend that keeps every subtitle overlay it is shown, pixels
// included, so that tests can look at what a person would see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova.h"

namespace kt {

// Bounding box of pixels, [x0, x1) x [y0, y1); empty when x0 >= x1.
struct box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    std::string text() const;
};

struct overlay_shot {
    std::vector<uint8_t> rgba; // rows packed (stride removed)
    int w = 0, h = 0, stride = 0, x = 0, y = 0;
    int64_t start = 0, duration = 0;
    const uint8_t *pixel(int px, int py) const { return &rgba[(static_cast<size_t>(py) * w + px) * 4]; }
    // Box of the pixels whose alpha is at least min_alpha.
    box opaque_box(int min_alpha = 128) const;
    // Any pixel of alpha >= 128 inside [x0, x1) x [y0, y1)?
    bool has_ink_in(int x0, int y0, int x1, int y1) const;
    // The same two on the frame: the overlay placed at (x, y).
    box frame_box(int min_alpha = 128) const;
    bool frame_ink_in(int x0, int y0, int x1, int y1) const;
    std::string md5() const;
};

class overlay_host {
public:
    explicit overlay_host(bool with_clear = true);
    overlay_host(const overlay_host &) = delete;
    overlay_host &operator=(const overlay_host &) = delete;
    int install(kova_engine *engine);
    void reset()
    {
        shots.clear();
        clears = 0;
    }

    std::vector<overlay_shot> shots;
    int clears = 0;

private:
    kova_backend table_{};
};

} // namespace kt
