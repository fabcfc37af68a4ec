// Adaptive sources (HLS and DASH): what their manifests state beyond what
// FFmpeg's readers report, read once at the open through the source's
// guard: the variants with codecs, audio groups and languages, whether the
// presentation is live, and the WebVTT renditions, which FFmpeg's HLS reader
// leaves out and the engine adds as external subtitle streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/dash_live.h"

struct AVIOContext;
struct AVPacket;
struct kova_engine;

// One variant of the info document: an HLS variant (FFmpeg's program of the
// same number) or a DASH representation (one stream).
struct kova_variant {
    int32_t index = 0;
    std::string type;  // DASH: "video", "audio" or "text"; HLS: empty
    int64_t bandwidth = 0;
    int32_t width = 0, height = 0;
    double frame_rate = 0;
    std::string codecs;          // as the manifest states them; empty when it does not
    std::string audio_group;     // HLS AUDIO group; empty when none
    std::string audio_language;  // language of the audio that plays with it
    std::vector<int32_t> streams;  // FFmpeg stream indices of the variant
};

struct kova_adaptive {
    int32_t kind = 0;  // 0 none, 1 HLS, 2 DASH
    bool live = false;
    std::string media_url;  // HLS: the media playlist whose end tells a live one has ended
    int32_t stalled = 0;    // live: the playlist stopped growing (1) or cannot be fetched (2)
    // Live HLS: segment anchor_seq starts at anchor_ticks of the engine's
    // timeline (-1: not known); the window the last seek saw, as segment
    // starts in ticks, beginning at segment window_seq.
    int64_t anchor_seq = -1;
    int64_t anchor_ticks = 0;
    int64_t window_seq = 0;
    std::vector<int64_t> window_starts;
    // Live DASH: FFmpeg's reader plays static stretches of the manifest
    // (dash_live.h), each one from a fetch of its own through the guard.
    bool dash_stretches = false;
    kova_dash_live dash;            // the templates of the last manifest fetched
    std::string dash_text;          // that manifest
    AVIOContext *dash_pb = nullptr; // the stretch the reader plays (its custom I/O)
    AVIOContext *seek_pb = nullptr; // a fetch a seek's clamp made, for its reposition
    std::vector<int64_t> last_dts;  // per FFmpeg stream: the last packet given (AV_NOPTS_VALUE none)
    std::vector<int64_t> next_dts;  // and where the next one starts, in the stream's time base
    int64_t stretch_us = 0;         // media time the stretch starts at, for streams that gave nothing
    int64_t waiting_since_ns = 0;   // the stretch ended and the manifest has not grown since; 0 not waiting
    int64_t polled_ns = 0;          // the last fetch while waiting
    bool stall_reported = false;
    std::vector<kova_variant> variants;
    std::string manifest_error;  // why the manifest could not be read; empty when it was
};

// Reads the manifest of an HLS or DASH source just opened and probed (a
// no-op for any other source), and adds its WebVTT renditions. Never fails
// the open: what cannot be read is left out.
void kova_adaptive_probe(kova_engine *engine);
void kova_adaptive_release(kova_engine *engine);

// The source is a live presentation.
bool kova_live(const kova_engine *engine);

// A read of a live source ended: FFmpeg's HLS reader reports the end of
// the data when a refresh of the playlist fails, and a live playlist ends
// only with its end tag. Reads the playlist again; true (with the stall
// recorded as the last error) when it has not ended, false for a real end.
bool kova_live_stalled_at_end(kova_engine *engine);

// A read of a live source ran past its limit while FFmpeg waited for the
// playlist to grow: records the stall. Returns the error code recorded.
int kova_live_not_refreshed(kova_engine *engine, int32_t timeout_ms);

// A seek of a live HLS source whose reader refuses seeks (see
// compat::reader_refuses_seek): kova_live_seek_by_reopening says so;
// kova_live_clamp fetches the playlist and bounds t to its window,
// from its first segment's start to the live edge (the start of the third
// segment from its end); false when the window cannot be had (the last
// error says why). kova_live_reposition then opens the source again at the
// segment holding t (FFmpeg's "live_start_index") and takes over its
// streams: 0, or a negative code with the last error recorded.
bool kova_live_seek_by_reopening(const kova_engine *engine);
bool kova_live_clamp(kova_engine *engine, int64_t *t);
int kova_live_reposition(kova_engine *engine, int64_t t);

// A live DASH source whose stretch has ended (its reader gave the end of
// its data): fetches the manifest (at most every few hundred milliseconds)
// and goes on with the segments it added. 1 when it did, 0 while the
// manifest has not grown, negative when the stall has just been recorded
// (the manifest cannot be fetched, or it did not grow within the read
// limit), 2 when the source is no live DASH one or the presentation ended.
int kova_live_next_stretch(kova_engine *engine);

// A packet was read: a stall is over. False for a packet a live DASH
// source gives again after going on with a new stretch, which is dropped.
bool kova_live_note_packet(kova_engine *engine, const AVPacket *pkt);
