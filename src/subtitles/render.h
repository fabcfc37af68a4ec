// Subtitles on screen: libass set-up and scripts, the overlay of the two
// rendering slots, and external subtitle sources. Their state is part of the
// subtitle record (render_state.h, subtitles.h).
#pragma once

#include <cstdint>

#include "core/av.h"
#include "engine/engine.h"
#include "subtitles/render_state.h"

struct kova_cue;

// ---------------------------------------------------------------------------
// Pieces with no state of their own (render.cpp, ass.cpp), used by tests too
// ---------------------------------------------------------------------------

// Composites libass's image list over a straight-alpha RGBA canvas of
// width x height pixels (rows of width * 4 bytes) with the "over" operator.
void kova_composite_ass(uint8_t *canvas, int32_t width, int32_t height, const ASS_Image *images);
// The same for a canvas whose top-left corner is at (left, top) on the frame.
void kova_composite_ass_at(uint8_t *canvas, int32_t width, int32_t height, const ASS_Image *images, int32_t left,
                           int32_t top);

// Draws the straight-alpha RGBA picture src (sw x sh, rows of sw * 4 bytes)
// over the canvas (rows of width * 4 bytes) with its top-left corner at
// (x, y); parts outside the canvas are cut.
void kova_composite_rgba(uint8_t *canvas, int32_t width, int32_t height, const uint8_t *src, int32_t sw,
                         int32_t sh, int32_t x, int32_t y);

// An image cue's palette indexes as straight-alpha RGBA into out (w * h * 4
// bytes): 0xAARRGGBB becomes R, G, B, A; an index past the palette is
// transparent. -5 when the cue has no pixels or no positive size.
int kova_cue_rgba(const kova_cue *cue, uint8_t *out);

// A cue time as ASS writes it, h:mm:ss.cc (hundredths truncated); negative
// times are written as 0.
void kova_ass_time(int64_t ticks, char out[32]);

// The whole synthesized script of a subtitle stream for a width x height
// frame: the stream's own ASS header, or one with PlayRes at the frame and a
// Default style sized for it and changed by style (null: the default look),
// then one Dialogue line per text cue.
void kova_ass_script(const kova_stream *stream, int32_t width, int32_t height, kova_buf *out,
                     const kova_sub_style *style = nullptr);

// True when the stream brings its own script header (ASS, SSA).
bool kova_ass_own_header(const kova_stream *stream);

// With style.force, every style of a track parsed from a script's own header
// takes the host's style settings (sizes relative to the script's height).
void kova_ass_force_style(ASS_Track *track, const kova_sub_style &style);

// True for codecs whose packets are pictures, not text (PGS, DVB, DVD, XSUB...).
bool kova_bitmap_codec(int codec_id);

// ---------------------------------------------------------------------------
// libass (ass.cpp)
// ---------------------------------------------------------------------------

// Sets up libass for a width x height frame: library and the primary slot's
// renderer, attachment fonts, the font directory and, without an automatic
// font provider, the system fonts. A later call with another size only
// reconfigures the renderers. 0, or -3 with the last error recorded.
int kova_ass_init(kova_engine *engine, int32_t width, int32_t height);

// The renderer of a slot (0 primary, 1 secondary), made on first use with
// the configuration of the primary one; null when libass is not set up or
// the renderer cannot be made.
ASS_Renderer *kova_ass_slot_renderer(kova_engine *engine, int slot);

// Font directory walk and one capped font file (budgets shared by all disk
// fonts of the handle). The walk returns the number of files added; the file
// 0 when added, -1 when not.
int ass_load_font_dir(kova_engine *engine, const char *dir, int32_t depth, int32_t *files_left,
                      uint64_t *bytes_left);
int ass_load_font_file_capped(kova_engine *engine, const char *path, const char *name, uint64_t *bytes_left);

// The fonts tried last when libass has no automatic font provider: the
// well-known single files, then the usual font directories. Returns the
// number of files added.
int kova_ass_load_system_fonts(kova_engine *engine, int32_t *files_left, uint64_t *bytes_left);

// Frees tracks, renderers and library. Safe on a handle never set up.
void kova_ass_close(kova_engine *engine);

// ---------------------------------------------------------------------------
// Overlays (render.cpp)
// ---------------------------------------------------------------------------

// Empties both slot views (their pixels are freed).
void kova_slot_views_release(kova_engine *engine);

// Draws the subtitles current at clock (both slots, the primary on top) into
// an opaque RGBA picture of width x height pixels, rows stride bytes apart,
// for tools that burn subtitles into a picture. Text is rendered for the
// picture's size; bitmap cues are scaled from their subtitle plane (the
// stream's size, else the plane the box around its pictures is on, as for
// the overlay on screen). The overlay on screen and its
// bookkeeping are not touched. Returns the number of slots drawn (0 when
// nothing is current), -4 for bad arguments, -3 when libass fails, -5 when
// memory runs out.
int kova_subs_burn(kova_engine *engine, int64_t clock, uint8_t *rgba, int32_t width, int32_t height,
                   int32_t stride);

// ---------------------------------------------------------------------------
// External subtitles (external.cpp)
// ---------------------------------------------------------------------------

// Closes every external source; called after the streams are closed and
// before libass is released.
void kova_more_close(kova_engine *engine);

// Holds the sizes a parsed script asks libass for (its scale to the frame,
// fonts, scales, spacing, borders, shadows, blur, in its styles and its
// override tags; drawings; the length of an event) to what a frame_w x
// frame_h frame can show. Called on a track read from memory, before its
// first rendering, and again when libass reports new gaps.
// Code points for which libass found no font (gaps) are replaced by U+FFFD
// (dropped when that is a gap too), so that libass stops searching for them.
void kova_ass_limit_track(ASS_Track *track, int32_t frame_w, int32_t frame_h, const kova_glyph_gaps *gaps = nullptr);
