/*
 * kova: a media playback engine with a plain C interface.
 *
 * This is the library's only public header. It compiles as C99 and as C++.
 *
 * ---------------------------------------------------------------------------
 * Handles and threads
 *   One opened source is one engine handle (kova_engine *). The engine owns
 *   no threads, timers or locks: the host drives all work by calling
 *   kova_pump() on its own thread. One handle must be used by one thread at a
 *   time; different handles are independent. Every host callback (I/O,
 *   interrupt, backend slot) runs synchronously on the thread that called into
 *   the engine and must not call back into the engine for the same handle.
 *
 * Time
 *   Every time at this interface is in ticks: signed 64-bit counts of 100 ns
 *   (10,000,000 per second), relative to the source's start time unless a
 *   function says otherwise.
 *
 * Results
 *   0 is success. Pump-style operations return 0 (work done), 1 (nothing to
 *   do now) or 2 (finished). Lookups that find nothing return -1. Failures
 *   return one of the negative KOVA_E_* codes below. A failure that comes with
 *   a message stores code and message as the handle's last error
 *   (kova_last_error); a later success never clears it. A null handle is
 *   answered with a fixed value: -4 for operations, 0 or -1 for numeric
 *   getters, "{}" for documents and "" for texts. Only kova_select, kova_seek
 *   and kova_pump refuse a closed handle with KOVA_E_CLOSED.
 *
 * Texts returned by the engine
 *   Every returned text belongs to the engine; the host must copy a text it
 *   wants to keep. Unless a function says otherwise:
 *   - documents (info, stream, status, cue) live in the handle's document
 *     buffer and stay valid until the next call that writes a document on the
 *     same handle;
 *   - single values (chapter and attachment fields) and the configuration and
 *     buffer documents live in the handle's field buffer and stay valid until
 *     the next call that writes a field on the same handle;
 *   - all of them become invalid at kova_close;
 *   - the constant texts "{}" and "" returned for null handles are static.
 *
 * Ownership across the boundary
 *   Everything the engine passes to host callbacks is lent for the duration of
 *   the call. Records the host passes in (kova_io, configuration text) are
 *   copied or read during the call; the host need not keep them.
 * ---------------------------------------------------------------------------
 */
#ifndef KOVA_H
#define KOVA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KOVA_BUILDING)
#    define KOVA_API __declspec(dllexport)
#  else
#    define KOVA_API
#  endif
#elif defined(__GNUC__)
#  define KOVA_API __attribute__((visibility("default")))
#else
#  define KOVA_API
#endif

/* The functions never throw: in C++ they are declared noexcept. */
#if defined(__cplusplus)
#  define KOVA_NOEXCEPT noexcept
#else
#  define KOVA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================== */
/* Result codes                                                              */
/* ======================================================================== */

#define KOVA_OK             0
#define KOVA_E_OPEN        -2  /* a source, file or muxer cannot be opened or probed */
#define KOVA_E_CODEC       -3  /* a decoder, resampler or subtitle renderer failed */
#define KOVA_E_ARG         -4  /* null handle or argument, value out of its domain */
#define KOVA_E_NOMEM       -5  /* memory cannot be obtained, or a fixed table is full */
#define KOVA_E_RANGE       -6  /* an index is outside its table */
#define KOVA_E_SEEK        -7  /* the demuxer cannot seek */
#define KOVA_E_UNAVAILABLE -8  /* the component the call needs is not present */
#define KOVA_E_UNSUPPORTED -9  /* not offered by this build or this host */
#define KOVA_E_CLOSED     -10  /* the handle is closed */
#define KOVA_E_DEMUX      -11  /* reading or writing media data failed */
#define KOVA_E_BACKEND    -12  /* the host backend refused an audio format */

/* Ticks per second. */
#define KOVA_TICKS_PER_SECOND 10000000LL

/* Stream kinds as reported by the stream documents. */
#define KOVA_KIND_OTHER    0
#define KOVA_KIND_VIDEO    1
#define KOVA_KIND_AUDIO    2
#define KOVA_KIND_SUBTITLE 3
#define KOVA_KIND_DATA     4

typedef struct kova_engine kova_engine;

/* ======================================================================== */
/* Version and errors                                                        */
/* ======================================================================== */

/* The library version, the constant text "1.2.0" (static). */
KOVA_API const char *kova_version(void) KOVA_NOEXCEPT;

/* 1 when engine is null or closed, else 0. */
KOVA_API int kova_is_closed(const kova_engine *engine) KOVA_NOEXCEPT;

/* Message of the last failure recorded on the handle; "" when none was
 * recorded or engine is null. Valid until the next failure is recorded on the
 * handle or the handle is closed. */
KOVA_API const char *kova_last_error(const kova_engine *engine) KOVA_NOEXCEPT;

/* Code of the last failure recorded on the handle, 0 when none; -4 for a null
 * engine. */
KOVA_API int kova_last_error_code(const kova_engine *engine) KOVA_NOEXCEPT;

/* Message of the last open that failed after it had started working, in this
 * process ("" at load). Process-wide and unprotected: overwritten by the next
 * failing open of any thread; a successful open leaves it as it is. The text
 * is static storage of the library, at most 511 characters. */
KOVA_API const char *kova_last_open_error(void) KOVA_NOEXCEPT;

/* Code of that open failure (0 at load). */
KOVA_API int kova_last_open_error_code(void) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Opening and closing                                                       */
/* ======================================================================== */

/* A source the host reads itself. Copied by kova_open_io: the host's record
 * need not outlive the call, but opaque must stay valid until kova_close.
 * Callbacks run on the thread that called into the engine. */
typedef struct kova_io {
    void *opaque; /* first argument of every callback */
    /* Stores up to size bytes at buf; returns the count, 0 at the end of the
     * data, negative on error. Required. */
    int (*read)(void *opaque, uint8_t *buf, int size);
    /* Moves the read position (whence 0 = from the start, 1 = from the
     * current position, 2 = from the end); returns the new position, negative
     * on failure. Optional. */
    int64_t (*seek)(void *opaque, int64_t offset, int whence);
    /* Total size in bytes, negative when unknown. Optional. */
    int64_t (*size)(void *opaque);
    /* Non-zero asks the engine to stop waiting (open, probe or read). Optional. */
    int (*interrupt)(void *opaque);
    void *reserved[4]; /* copied, never used; set to null */
} kova_io;

/* Opens a file path or a URL (http, https, rtsp, rtmp, mms and whatever else
 * FFmpeg offers) and probes it. config_json is a configuration object (see
 * kova_set_config) or null; a text that cannot be read leaves the defaults.
 * Returns a new engine, or null: for a null or empty url and when memory runs
 * out before the container is opened nothing is recorded; otherwise the
 * process-wide open error (kova_last_open_error) says why:
 * "avformat_open_input: <FFmpeg's text>" or "probe failed". */
KOVA_API kova_engine *kova_open_path(const char *url, const char *config_json) KOVA_NOEXCEPT;

/* Opens a source read through the host's callbacks. name is given to FFmpeg
 * for format probing ("input" when null or empty; a file name with its
 * extension helps). Returns null for a null io or an io without read (nothing
 * recorded); a failed open records "avformat_open_input(io): <text>" or
 * "probe failed" as the process-wide open error. A host-I/O source counts as a
 * network source unless the configuration sets "remote". */
KOVA_API kova_engine *kova_open_io(const kova_io *io, const char *name, const char *config_json) KOVA_NOEXCEPT;

/* Releases the engine and everything it owns. Nothing for null. The handle
 * must not be used afterwards. */
KOVA_API void kova_close(kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Configuration                                                             */
/* ======================================================================== */

/* Applies a JSON object of configuration keys (names are case-sensitive; the
 * first member with a name wins; values of the wrong type are skipped):
 *   "read_size" (bytes of the host-I/O read buffer, 4096..4194304, open only),
 *   "drop_ms" (lateness beyond which a picture is dropped, >= 0),
 *   "clock_system" (bool), "clock" ("system" sets clock_system),
 *   "force_sw" (bool), "video_queue" (packets per stream queue, >= 8),
 *   "sub_render" (bool), "accurate_seek" (bool), "chapters_min" (>= 0),
 *   "open_timeout_ms", "read_timeout_ms" (>= 0, 0 = none / default),
 *   "passthrough" (text), "fonts_dir" (text), "ca_file" (text, open only),
 *   "tls_verify" (bool, open only), "http_headers" or "headers" (text, open
 *   only, never reported back), "remote" (bool, open only).
 * Returns 0 (a null or empty text changes nothing); -4 for a null engine or a
 * text that is not a JSON object, in which case nothing changes. */
KOVA_API int kova_set_config(kova_engine *engine, const char *json) KOVA_NOEXCEPT;

/* The configuration document, in the field buffer; "{}" for a null engine. */
KOVA_API const char *kova_get_config(kova_engine *engine) KOVA_NOEXCEPT;

/* Each argument that is 0 or more replaces its setting, a negative one leaves
 * it. Returns 0, or -4 for a null engine. */
KOVA_API int kova_set_timeouts(kova_engine *engine, int open_timeout_ms, int read_timeout_ms) KOVA_NOEXCEPT;

/* Stores the two timeouts through the pointers that are not null. Returns 0,
 * or -4 for a null engine. */
KOVA_API int kova_timeouts(const kova_engine *engine, int *out_open_ms, int *out_read_ms) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Colour and HDR description of a video stream                              */
/* ======================================================================== */

/* Filled from the codec parameters when the source is probed and completed
 * from decoded pictures; also handed to the backend's video_set_hdr.
 * Chromaticities are in units of 1/50000, luminances in units of 1/10000
 * cd/m2. */
typedef struct kova_hdr {
    int32_t present;        /* 1 when transfer != 0 or any metadata was found */
    int32_t transfer;       /* 0 other (SDR), 1 PQ, 2 HLG */
    int32_t primaries;      /* FFmpeg's colour primaries code */
    int32_t matrix;         /* FFmpeg's matrix coefficients code */
    int32_t full_range;     /* 1 for full (JPEG) range */
    int32_t has_mastering;
    int32_t prim_x[3];      /* red, green, blue (display primaries 0, 1, 2) */
    int32_t prim_y[3];
    int32_t wp_x;
    int32_t wp_y;
    int64_t min_lum;
    int64_t max_lum;
    int32_t has_cll;
    int32_t max_cll;
    int32_t max_fall;
    int32_t has_dovi;
    int32_t dovi_profile;
    int32_t dovi_level;
    int32_t bl_compatibility_id;
    int32_t rpu_present;
} kova_hdr;

/* ======================================================================== */
/* Description                                                               */
/* ======================================================================== */

/* Number of stream records (at most 64); 0 for a null engine. */
KOVA_API int kova_nb_streams(const kova_engine *engine) KOVA_NOEXCEPT;

/* Duration and start time of the source in ticks (the start time is
 * absolute, the one every other time is relative to); 0 when unknown or for a
 * null engine. */
KOVA_API int64_t kova_duration_ticks(const kova_engine *engine) KOVA_NOEXCEPT;
KOVA_API int64_t kova_start_time_ticks(const kova_engine *engine) KOVA_NOEXCEPT;

/* Bytes delivered by the host read callback since open (0 for path sources
 * and null engines). */
KOVA_API int64_t kova_bytes_read(const kova_engine *engine) KOVA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KOVA_H */
