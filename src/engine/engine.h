// The engine handle and the stream records. Plain records: the handle is
// allocated zero-filled and every field below is valid when zero unless its
// comment says otherwise. Each subsystem keeps its state in one record of its
// own, declared in its own header and embedded here as one member; the
// handle's own helpers (errors, source-relative times) are the only functions
// declared here.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/rational.h>
}

#include "kova.h"
#include "core/buf.h"
#include "core/config.h"
#include "core/nested_open.h"
#include "core/queue.h"
#include "core/ticks.h"
#include "passthrough/passthrough.h"
#include "pipeline/variants.h"
#include "subtitles/subtitles.h"
#include "tools/tools.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct kova_fake;

constexpr int KOVA_MAX_STREAMS = 64;
constexpr int KOVA_ERR_MAX = 1023;       // characters kept of a message
constexpr int KOVA_OPEN_ERR_SIZE = 512;  // bytes of a thread's open error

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
    int32_t dec_failed;       // the software decoder cannot be opened: not tried again
    SwrContext *swr;          // PCM resampler, owned
    int32_t swr_rate;         // output rate, input sample format and output
    int32_t swr_in_format;    // channel count swr was built for
    int32_t swr_channels;
    int32_t swr_in_rate;      // input rate and layout swr was built for: a
    AVChannelLayout swr_in_layout; // change of either rebuilds it (owned copy)
    uint8_t *pcm_buf;         // resampler output handed to audio_write, owned, reused
    unsigned int pcm_cap;     // its size in bytes
    struct kova_tempo *tempo; // "audio_tempo" time-stretch of the PCM, owned, null while unused
    AVFrame *spare_frame;     // decoded-frame record kept for reuse, owned
    AVFrame *held_frame;      // decoded software picture waiting for its time, owned
    int64_t held_pts;         // ticks of the held picture (software or host)
    int64_t held_duration;
    kova_hw_frame hw_frame;   // last picture filled by hw_receive
    int32_t hw_frame_held;    // hw_frame holds a picture not yet presented or freed

    // key frames the demuxer has shown (video; sizes the seek landing's
    // back-off and its work limit): the largest gap between two key packets
    // read one after the other, and the most packets (of every stream) read
    // between two
    int64_t key_gap_max_ticks;  // 0 while no two were read in a row
    int64_t key_gap_reads;
    int64_t last_key_ticks;     // the last key packet read since the last reposition,
    int64_t reads_since_key;    // the packets read since then,
    int32_t key_since_seek;     // and whether there was one
    int32_t keys_shown;         // a key packet of the stream was read: the demuxer flags them

    // HDR
    kova_hdr hdr;
    int32_t hdr10plus_present;

    // cues (in decoding order) and external subtitle identity
    kova_cue *cues;           // owned array of cues_cap entries, nb_cues in use
    int32_t nb_cues;          // entries in use, at most 2 x KOVA_MAX_CUES
    int32_t cues_cap;         // 0, then 64, doubled whenever full
    int32_t *cue_order;       // owned, cues_cap entries: indices of the cues sorted by start
    int32_t nb_subtitles;     // stored cues that show something (empty clearing cues not counted)
    int64_t cue_bytes;        // memory the stored cues hold, against KOVA_MAX_STREAM_CUE_BYTES
    int32_t cues_dropped;     // cues refused by a limit (count, bytes, text length)
    int32_t external;         // record of an external subtitle source
    char file[256];           // display name of the external source; empty otherwise

    // passthrough
    kova_pt pt;               // passthrough state (passthrough/passthrough.h)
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
    int32_t audio_clock_done;   // the audio ran out and the clock reached its end: the
                                // system clock goes on from there until a seek or flush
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
    // Pump passes that found nothing to do: the moments a paced host's
    // device plays on (the fake backend's clock moves only then).
    int64_t idle_passes;

    // player state: reading paced by subtitles alone (no video or audio
    // plays): the end of the last subtitle packet read, until a seek
    int64_t subs_read_until;
    // player state: the latest end of any packet read since the open or the
    // last seek (ticks), and whether the source ended well before its
    // stated duration (set when the end of the source is read)
    int64_t read_end_ticks;
    int32_t cut_short;
    // player state: the next picture is presented at once whatever the
    // clock (the landing of a seek, a step), and the time of the picture
    // presented last (-1 none since the open or the last seek)
    int32_t present_next;
    int32_t stepping;  // inside kova_step
    int64_t shown_pts;
    // What the last kova_pump left for the next-due query: it stopped with
    // work still to do (its budget or its passes ran out), or its last pass
    // tried a read that gave nothing (a read failure, retried)
    int32_t pump_cut;
    int32_t read_failed;

    // player state: seek results
    int64_t last_seek_landed_ticks; // where the last seek landed; 0 before any
    int64_t landing_packets;        // video packets the last landing handed its decoder
    // After an accurate seek with video: host-decoded pictures before
    // landing_floor_ticks are released unseen (floor_video, until one at or
    // after it comes) and audio ending before the landing is not written
    // (floor_audio, until a chunk reaches past it).
    int64_t landing_floor_ticks;
    int64_t landing_audio_ticks;
    int32_t floor_video;
    int32_t floor_audio;
    uint32_t epoch;                 // seeks plus flushes since open

    // subtitles: cue store, delivery and overlay (subtitles/subtitles.h)
    kova_subs subs;

    kova_buf field_buf;
    int32_t demux_eof;
    kova_buf doc_buf;

    // tools: grab, combine, checksums (tools/tools.h)
    kova_tools tools;

    // last error
    kova_buf err_buf;
    int32_t err_code;

    int32_t remote;
    kova_net_guard net_guard;  // what the source may make FFmpeg open (core/nested_open.h)
    struct kova_adaptive *adaptive;  // HLS/DASH manifest facts (engine/adaptive.h); null for other sources
    kova_variants variants;    // an adaptive source's variants (pipeline/variants.h)

    // Host callbacks running now (their nesting depth): while one runs, the
    // host's calls into this handle that would change or free it are
    // refused with KOVA_E_BUSY. Counted where the callbacks are called.
    mutable int32_t in_callback;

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
// Records and returns KOVA_E_BUSY for the exported function what, called
// from inside one of the handle's own callbacks.
int kova_refuse_busy(kova_engine *engine, const char *what);

// ---------------------------------------------------------------------------
// Times relative to the source's start
// ---------------------------------------------------------------------------
// A stream time in ticks relative to the source's start (the engine's start
// time; none for a null engine).
int64_t kova_pts(const kova_engine *engine, AVRational time_base, int64_t ts);
// Ticks minus the source's start.
int64_t kova_pts_ticks(const kova_engine *engine, int64_t ticks);

// Forgets a read error and the end-of-data state of the demuxer's I/O
// context, so that the next read asks the source again.
void kova_io_clear_error(kova_engine *engine);

// The handle is inside one of the host's callbacks (see in_callback).
inline bool kova_busy(const kova_engine *engine)
{
    return engine && engine->in_callback > 0;
}

// Counts one host callback in progress for its lifetime.
class kova_callback_scope {
public:
    explicit kova_callback_scope(const kova_engine *engine) : e_(engine)
    {
        if (e_) e_->in_callback++;
    }
    ~kova_callback_scope()
    {
        if (e_) e_->in_callback--;
    }
    kova_callback_scope(const kova_callback_scope &) = delete;
    kova_callback_scope &operator=(const kova_callback_scope &) = delete;

private:
    const kova_engine *e_;
};

// Wraps the body of an exported function: the interface never lets an
// exception out.
#define KOVA_EXPORT extern "C" KOVA_API
