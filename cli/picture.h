// Pictures of the grab command: a subtitle overlay drawn into a grabbed RGBA
// picture.
#pragma once

#include <cstdint>

namespace cli {

struct plane_size {
    int32_t w, h;
};

// The plane a box of a picture subtitle (an overlay, or the box around all
// cues of a stream) is placed on, which the interface does not describe: a
// box that fits the video frame is taken to be on it, one that reaches
// beyond it is on the smallest usual plane size (720x480, 720x576, 1280x720,
// 1920x1080, 3840x2160) that holds it, or on the box up to its own far
// corner when none does. Text overlays cover the frame exactly.
plane_size overlay_plane(int32_t frame_w, int32_t frame_h, int32_t x, int32_t y, int32_t w, int32_t h);

// Draws the straight-alpha RGBA overlay (ow x oh pixels, rows stride bytes
// apart), placed at (x, y) on a plane of plane.w x plane.h, scaled from that
// plane onto the opaque RGBA picture (w x h, rows w * 4 bytes) with the
// "over" operator. Scaling averages the overlay's pixels under each picture
// pixel, weighted by alpha; at the plane's own size every pixel is drawn as
// it is. Parts outside the picture are cut.
void burn_overlay(uint8_t *picture, int32_t w, int32_t h, const uint8_t *overlay, int32_t ow, int32_t oh,
                  int32_t stride, int32_t x, int32_t y, plane_size plane);

} // namespace cli
