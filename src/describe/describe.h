// Media description: stream objects with their HDR records, the info
// document, chapters and attachments.
#pragma once

#include <cstring>

#include "core/av.h"
#include "engine/engine.h"

// Room the JSON string writer can need for text: every byte may become a
// six-character \u escape, plus the quotes.
inline size_t kova_describe_json_room(const char *text)
{
    return (text ? strlen(text) : 0) * 6 + 2;
}

// Appends the stream object of record index to buf. Returns 0; -6 for a null
// engine or buf or an index outside the table; -5 when the buffer cannot hold
// the object. Nothing is written unless the result is 0.
int kova_stream_json_into(kova_engine *engine, kova_buf *buf, int index);

// Builds the cached chapter and attachment arrays of the info document when
// either is missing. Returns 0, or -5 when memory ran out (both stay null
// and are tried again by the next call).
int kova_describe_build_caches(kova_engine *engine);

// Frees the cached chapter and attachment arrays; called by kova_close.
void kova_describe_release(kova_engine *engine);

// Makes sure buf can take n more characters without growing: afterwards no
// append of at most n characters can fail half-way. Returns false when the
// memory cannot be had; the text is unchanged either way.
bool kova_describe_reserve(kova_buf *buf, size_t n);

// HDR record of a stream from its codec parameters (replacing what it held).
void kova_hdr_from_params(kova_stream *stream);

// Completes the stream's HDR record (and its HDR10+ flag) from one decoded
// frame's side data; tells nobody. True when the frame carried side data and
// the record was updated from it, changed or not: the host is told about
// every such frame (the video pump does that). False for a null stream or
// frame and for a frame without side data.
bool kova_hdr_from_frame(kova_stream *stream, const AVFrame *frame);

// At open, for each PQ or HLG video record without static metadata: decodes
// its first picture (at most 64 packets read) to complete the record, then
// moves the demuxer back to the start. Failures leave the record as the
// codec parameters gave it.
void kova_hdr_probe_frames(kova_engine *engine);
