// The engine handle and the stream records. Plain records: the handle is
// allocated zero-filled and every field below is valid when zero unless its
// comment says otherwise.
#pragma once

#include <cstdint>

#include "kova.h"
#include "core/av.h"
#include "core/buf.h"

constexpr int KOVA_MAX_STREAMS = 64;
constexpr int KOVA_ERR_MAX = 1023;       // characters kept of a message
constexpr int KOVA_OPEN_ERR_SIZE = 512;  // bytes of the process-wide open error

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
struct kova_cfg {
    int32_t read_size;
    int32_t drop_ms;
    int32_t clock_system;
    int32_t force_sw;
    int32_t video_queue;
    char fonts_dir[512];
    char ca_file[512];
    int32_t tls_verify;
    int32_t sub_render;
    int32_t accurate_seek;
    int32_t chapters_min;
    int32_t open_timeout_ms;
    int32_t read_timeout_ms;
    char passthrough[64];
    char http_headers[1024];
    int32_t remote;
};

void kova_cfg_defaults(kova_cfg *cfg);
int kova_cfg_parse(kova_cfg *cfg, const char *json);
void kova_cfg_json(const kova_cfg *cfg, kova_buf *out);

// ---------------------------------------------------------------------------
// Packet queue: a bounded FIFO of packet references
// ---------------------------------------------------------------------------
struct kova_q {
    AVPacket **items;
    int32_t tail;
    int32_t capacity;
    int32_t head;
};

void kova_q_init(kova_q *q, int32_t capacity);
int32_t kova_q_depth(const kova_q *q);
int32_t kova_q_push(kova_q *q, const AVPacket *pkt);
AVPacket *kova_q_pop(kova_q *q);
void kova_q_clear(kova_q *q);
void kova_q_free(kova_q *q);

// ---------------------------------------------------------------------------
// Stream record
// ---------------------------------------------------------------------------
struct kova_stream {
    // identity
    int32_t index;
    kova_kind kind;
    AVStream *st;

    // packet queue
    kova_q queue;

    // decoders (host and software), resampler

    // HDR
    kova_hdr hdr;
    int32_t hdr10plus_present;

    // cues, external subtitle identity, passthrough
};

// ---------------------------------------------------------------------------
// Engine handle
// ---------------------------------------------------------------------------
struct kova_engine {
    int32_t closed;
    kova_cfg cfg;

    // source and I/O
    kova_io io;
    AVIOContext *avio;
    AVFormatContext *fmt;
    uint8_t *io_buffer;
    int64_t bytes_read;
    int64_t read_deadline_ns;
    int64_t open_deadline_ns;
    int64_t source_size;
    int64_t byte_limit;
    int32_t guard_tripped;
    int64_t unmatched_packets;
    AVPacket *pending_packet;
    int64_t eof_pos;
    int32_t eof_latched;

    // stream table and selection
    kova_stream streams[KOVA_MAX_STREAMS];
    int32_t nb_streams;
    int32_t sel_video;
    int32_t sel_audio;
    int32_t sel_sub_primary;
    int32_t sel_sub_secondary;

    // source timing
    int64_t duration_ticks;
    int64_t start_time_ticks;
    int64_t start_time_us;

    // description caches
    char *chapters_json;
    char *attachments_json;

    // backend
    const struct kova_backend *backend;

    // player state: clock and transport
    double rate;

    kova_buf field_buf;
    int32_t demux_eof;
    kova_buf doc_buf;
    kova_buf checksum_text;

    // last error
    kova_buf err_buf;
    int32_t err_code;

    int32_t remote;
};

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
int kova_set_err(kova_engine *engine, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
int kova_set_err_av(kova_engine *engine, int code, int error, const char *what);
void kova_set_open_err(int code, int error, const char *what);

// ---------------------------------------------------------------------------
// Open, probe, close
// ---------------------------------------------------------------------------
int kova_probe(kova_engine *engine);
void kova_close_streams(kova_engine *engine);

// HDR record of a stream, from its codec parameters and from decoded frames.
void kova_hdr_from_params(kova_stream *stream);
void kova_hdr_from_frame(kova_engine *engine, kova_stream *stream, const AVFrame *frame);

// Wraps the body of an exported function: the interface never lets an
// exception out.
#define KOVA_EXPORT extern "C" KOVA_API
