// Pictures of the grab command: a subtitle overlay drawn into a grabbed RGBA
// picture.
#pragma once

#include <cstdint>

namespace cli {

struct plane_size {
    int32_t w, h;
};

// Draws the straight-alpha RGBA overlay (ow x oh pixels, rows stride bytes
// apart), placed at (x, y) on a plane of plane.w x plane.h, scaled from that
// plane onto the opaque RGBA picture (w x h, rows w * 4 bytes) with the
// "over" operator. Scaling averages the overlay's pixels under each picture
// pixel, weighted by alpha; at the plane's own size every pixel is drawn as
// it is. Parts outside the picture are cut.
void burn_overlay(uint8_t *picture, int32_t w, int32_t h, const uint8_t *overlay, int32_t ow, int32_t oh,
                  int32_t stride, int32_t x, int32_t y, plane_size plane);

} // namespace cli
