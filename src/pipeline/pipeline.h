// Internal operations of the playback pipeline shared between its parts
// (selection, decoders, clock) and with the pumps, seek and tools.
#pragma once

#include "core/engine.h"

// Opens the stream's decoder unless one is open: on the host when allowed
// (force_software 0, a backend with hw_probe, configuration force_sw off),
// else in software. 0 or a negative code with the last error recorded.
int kova_decoder_open(kova_engine *engine, kova_stream *stream, int force_software);

// Leaves the host decoder for good (closing it when open), logs reason and
// reopens in software; 0 or the software open's failure.
int kova_use_fallback(kova_engine *engine, kova_stream *stream, int reason);

// Appends {stream, reason, clock} while fewer than 16 entries are logged.
void kova_fallback_record(kova_engine *engine, int32_t stream_index, int32_t reason);

// Receive step of the software video decoder: 0 frame, 1 needs input,
// 2 drained, -8 when the stream is on the host decoder, other negative codes
// for failures.
int kova_decode_video_frame(kova_engine *engine, kova_stream *stream, AVFrame *frame);

// Releases the stream's held pictures (host and software), host decoder,
// software decoder and resampler; the stream can be opened again afterwards.
void kova_stream_release_decoders(kova_engine *engine, kova_stream *stream);

// The monotonic time the clock runs on (ns).
int64_t kova_clock_ns(const kova_engine *engine);
