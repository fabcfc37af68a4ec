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

// Largest accepted "video_queue": larger values would let the pump read
// the whole source into memory.
constexpr int32_t KOVA_QUEUE_MAX = 4096;

void kova_cfg_defaults(kova_cfg *cfg);
// 0, -1 for a text that is no JSON object, -2 when memory ran out; the
// record is changed only on success.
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
// Decoder fallback log entry
// ---------------------------------------------------------------------------
constexpr int KOVA_FALLBACK_LOG = 16;

struct kova_fallback {
    int32_t stream;    // stream index
    int32_t reason;    // KOVA_FALLBACK_*
    int64_t at_ticks;  // clock reading when it happened
};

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
    AVCodecContext *dec;      // software decoder, owned
    int32_t dec_open;         // a decoder (host or software) is open
    int32_t dec_software;     // the open (or next) decoder is the software one
    int32_t fallback_reason;  // last KOVA_FALLBACK_*, 0 none
    void *hw_dec;             // host decoder handle from hw_open
    int32_t dec_ended;        // host decoder drained and closed: stream finished
    int32_t input_drained;    // end of input signalled to the decoder
    SwrContext *swr;          // PCM resampler, owned
    int32_t swr_rate;         // output rate, input sample format and output
    int32_t swr_in_format;    // channel count swr was built for
    int32_t swr_channels;
    int32_t swr_in_rate;      // input rate and layout swr was built for: a
    AVChannelLayout swr_in_layout; // change of either rebuilds it (owned copy)
    uint8_t *pcm_buf;         // resampler output handed to audio_write, owned, reused
    unsigned int pcm_cap;     // its size in bytes
    AVFrame *spare_frame;     // decoded-frame record kept for reuse, owned
    AVFrame *held_frame;      // decoded software picture waiting for its time, owned
    int64_t held_pts;         // ticks of the held picture (software or host)
    int64_t held_duration;
    kova_hw_frame hw_frame;   // last picture filled by hw_receive
    int32_t hw_frame_held;    // hw_frame holds a picture not yet presented or freed

    // HDR
    kova_hdr hdr;
    int32_t hdr10plus_present;

    // cues, external subtitle identity, passthrough
    int32_t external;         // record of an external subtitle source
    int32_t pt_mode;          // KOVA_PT_*: 0 undecided, 1 PCM, 2 bitstream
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
    int32_t playing;            // reported only; the clock does not look at it
    double rate;                // speed of the system clock, 0 < rate <= 8
    int64_t audio_delay_ticks;  // subtracted from every audio-clock reading
    int64_t clock_base_ticks;   // media time at the anchor instant
    int64_t clock_base_ns;      // monotonic time of the anchor instant
    int64_t last_audio_clock;   // last non-negative audio_clock answer
    int32_t audio_clock_seen;   // audio_clock answered since the last seek or flush
    // Monotonic time source of the clock (ns); null means kova_now_ns. Tests
    // put a hand-driven time here.
    int64_t (*clock_ns)(void *opaque);
    void *clock_ns_opaque;

    // player state: decoder fallbacks (only the first 16 are logged)
    kova_fallback fallback_log[KOVA_FALLBACK_LOG];
    int32_t fallback_count;

    // player state: presentation statistics, never reset while the source is open
    int64_t presented;          // pictures handed to video_present (or due without one)
    int64_t dropped;            // pictures discarded as late
    int64_t repeated;           // always 0: no picture is shown twice
    int64_t sw_frames;
    int64_t hw_frames;
    int64_t max_drift_ticks;    // |clock - pts| right after a presentation
    int64_t drift_sum_ticks;
    int64_t drift_count;

    // player state: audio output
    int64_t audio_written_until; // end of the last chunk written with a known time, ticks

    // player state: seek results
    int64_t last_seek_landed_ticks; // where the last seek landed; 0 before any
    uint32_t epoch;                 // seeks plus flushes since open

    // subtitles: cue store
    int32_t subs_scanned;       // the one-time scan has started; blocks ingestion

    // player state: subtitle overlay bookkeeping, reset by selection and seek
    int32_t overlay_visible;    // the host shows an overlay given by subtitle_overlay
    int32_t last_cue[2];        // per rendering slot: cue presented last, -1 none
    int64_t last_cue_time[2];   // render time of that presentation

    kova_buf field_buf;
    int32_t demux_eof;
    kova_buf doc_buf;
    kova_buf checksum_text;

    // last error
    kova_buf err_buf;
    int32_t err_code;

    int32_t remote;

    // fake backend
    struct kova_fake *fake_state;  // attached fake state, owned; null when none
    kova_backend fake_table;       // this handle's copy of the fake table, ctx = fake_state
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
// Forgets a read error and the end-of-data state of the demuxer's I/O
// context, so that the next read asks the source again.
inline void kova_io_clear_error(kova_engine *e)
{
    if (e->fmt && e->fmt->pb) {
        e->fmt->pb->error = 0;
        e->fmt->pb->eof_reached = 0;
    }
}
// Releases the attached fake state (nothing when none); the last step of
// kova_close before the handle's memory goes.
void kova_fake_release(kova_engine *engine);

// HDR record of a stream, from its codec parameters and from decoded frames.
void kova_hdr_from_params(kova_stream *stream);
void kova_hdr_from_frame(kova_engine *engine, kova_stream *stream, const AVFrame *frame);

// Wraps the body of an exported function: the interface never lets an
// exception out.
#define KOVA_EXPORT extern "C" KOVA_API
