// Bitmap subtitles kept compressed: every packet of a picture stream is kept
// as it came (its bytes), an image cue names the packets that make its
// picture, and the picture is decoded again when it is shown or asked for.
// Pictures are placed on their subtitle plane and scaled from it onto the
// frame the overlay covers.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVPacket;
struct AVSubtitle;
struct kova_cue;
struct kova_engine;
struct kova_stream;

// One kept packet of a picture stream.
struct kova_bitmap_packet {
    uint8_t *data;  // owned (C allocator), size bytes
    int32_t size;
    int32_t key;    // decoding may start here: the decoder forgets what came before
    int64_t pts;    // in the stream's time base, AV_NOPTS_VALUE when none
};

// The kept packets of one stream, in reading order.
struct kova_bitmap_log {
    kova_bitmap_packet *items; // owned array of cap entries, count in use
    int32_t count, cap;
    // Index of the latest key packet; a negative value -(n + 1) says that
    // none came since reading jumped before packet n.
    int32_t last_key;
    int64_t bytes;             // payload bytes kept
};

// A decoder kept positioned inside one stream's log, so that showing the
// pictures in order decodes each packet once.
struct kova_bitmap_decoder {
    AVCodecContext *dec;  // owned; null when none
    int32_t stream;       // stream-table index it decodes
    int32_t next;         // index of the next packet it would be given
};

// Decoder of a subtitle stream opened the way every subtitle decoder of the
// engine is: the stream's parameters, its packet time base, the handle's
// pixel bound ("max_pixels", which also bounds a picture stream's plane).
// Null when the codec has no decoder or it does not open.
AVCodecContext *kova_bitmap_open_decoder(const kova_engine *engine, const kova_stream *stream);

// Keeps a packet of the picture stream. Its index in the stream's log; -1
// when memory runs out; -2 when the packet is refused and must not be
// decoded: it declares a plane or picture past the handle's "max_pixels"
// (the handle's last error says so), or the stream's cues and packets would
// pass KOVA_MAX_STREAM_CUE_BYTES (counted in the stream's cues_dropped).
int32_t kova_bitmap_keep(kova_engine *engine, kova_stream *stream, const AVPacket *pkt);

// The reading of the stream's packets jumped (a seek): the next picture's
// packets start at the next kept packet at the earliest.
void kova_bitmap_break(kova_engine *engine, int32_t stream);

// Fills the picture part of an image cue from the subtitle the decoder gave
// for kept packet `packet`: the box around all its pictures on the plane,
// their count, the plane (the decoder's size, else the format's standard
// plane) and the packets to decode again. 1 filled; 0 the subtitle shows no
// picture (an event that clears the screen); -6 a picture lies outside its
// plane (the cue must be dropped; the last error says so).
int kova_bitmap_cue(kova_engine *engine, const kova_stream *stream, const AVCodecContext *dec,
                    const AVSubtitle *sub, int32_t packet, kova_cue *cue);

// The plane a picture stream's cues are placed on: that of its first image
// cue, else the stream's declared size, else the format's standard plane
// (720 x 576 for DVB and DVD, 1920 x 1080 for PGS); 0 x 0 for text streams.
void kova_bitmap_stream_plane(const kova_engine *engine, const kova_stream *stream, int32_t *w, int32_t *h);

// The frame box (in pixels of a frame_w x frame_h frame) that the cue's
// pictures cover once scaled from their plane; false when it is empty.
bool kova_bitmap_frame_box(const kova_cue *cue, int32_t frame_w, int32_t frame_h, int32_t *x, int32_t *y,
                           int32_t *w, int32_t *h);

// Draws the pictures of an image cue, scaled from their plane onto a
// frame_w x frame_h frame, "over" the straight-alpha RGBA canvas: canvas_w x
// canvas_h pixels (rows of canvas_w * 4 bytes) showing the frame from
// (origin_x, origin_y). Decodes the cue's packets with the decoder kept for
// `user` (0 and 1 the rendering slots, 2 burning into pictures). 0, -5 when
// memory runs out or the cue has no picture, -3 when its packets do not
// decode into one.
int kova_bitmap_draw(kova_engine *engine, const kova_stream *stream, const kova_cue *cue, int user,
                     uint8_t *canvas, int32_t canvas_w, int32_t canvas_h, int32_t origin_x, int32_t origin_y,
                     int32_t frame_w, int32_t frame_h);

// Frees every kept packet and decoder of the handle.
void kova_bitmaps_release(kova_engine *engine);

// Bytes of packets kept for the stream (reported in the stream's memory).
int64_t kova_bitmap_bytes(const kova_engine *engine, int32_t stream);

// Ends a picture stream's cue no later than the source: the open end FFmpeg
// gives PGS (49.7 days) and DVB's late time-outs stop at the source's
// duration (a cue starting at or after it keeps one second). Nothing
// changes for text streams or a source of unknown duration.
void kova_bitmap_clamp_end(const kova_engine *engine, const kova_stream *stream, kova_cue *cue);

// Frees the kept packets of one stream record (a failed external add).
void kova_bitmap_forget(kova_engine *engine, int32_t stream);
