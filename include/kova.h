/*
 * kova: a media playback engine with a plain C interface.
 *
 * This is the library's public header. It compiles as C99 and as C++. It
 * includes kova_version.h, which the build writes from the project's version
 * and installs next to it.
 *
 * ---------------------------------------------------------------------------
 * Handles and threads
 *   One opened source is one engine handle (kova_engine *). The engine owns
 *   no threads, timers or locks: the host drives all work by calling
 *   kova_pump() on its own thread. One handle must be used by one thread at a
 *   time; different handles are independent. Every host callback (I/O,
 *   interrupt, backend slot) runs synchronously on the thread that called into
 *   the engine and must not call back into the engine for the same handle.
 *   The calls that would change or free the handle under the running work
 *   refuse such a call with KOVA_E_BUSY (the handle records the message
 *   "<function>: called from inside a callback of the same handle") and do
 *   nothing else: kova_close, kova_pump, kova_seek, kova_flush, kova_select,
 *   kova_install_backend, kova_install_fake_backend, kova_grab_frame,
 *   kova_grab_frame_at, kova_grab_frame_to_file, kova_grab_frame_to_file_at,
 *   kova_framemd5, kova_framemd5_ex, kova_add_external_subtitle and
 *   kova_add_external_subtitle_io. Other calls from a callback are not
 *   guarded and remain the host's mistake.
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
 *   answered with a fixed value: KOVA_E_ARG for operations, 0 or -1 for numeric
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

/* KOVA_VERSION_MAJOR, KOVA_VERSION_MINOR and KOVA_VERSION_PATCH: the version
 * of this header, the same as kova_version() of the library built with it. */
#include "kova_version.h"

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
#define KOVA_E_BUSY       -13  /* called from inside a callback of the same handle */

/* Ticks per second. */
#define KOVA_TICKS_PER_SECOND 10000000LL

/* Stream kinds. The "kind" text of a stream document names the same kind:
 * KOVA_KIND_OTHER "unknown" (attachments and whatever else FFmpeg reports),
 * KOVA_KIND_VIDEO "video", KOVA_KIND_AUDIO "audio", KOVA_KIND_SUBTITLE
 * "subtitle", KOVA_KIND_DATA "data". kova_select checks arguments against
 * these kinds. */
#define KOVA_KIND_OTHER    0
#define KOVA_KIND_VIDEO    1
#define KOVA_KIND_AUDIO    2
#define KOVA_KIND_SUBTITLE 3
#define KOVA_KIND_DATA     4

typedef struct kova_engine kova_engine;

/* ======================================================================== */
/* Version and errors                                                        */
/* ======================================================================== */

/* The library's version as the constant text "MAJOR.MINOR.PATCH" (static),
 * made of the three KOVA_VERSION_* numbers the library was built with. A host
 * compares them with the header's macros to detect a mismatched library. */
KOVA_API const char *kova_version(void) KOVA_NOEXCEPT;

/* 1 when engine is null or closed, else 0. */
KOVA_API int kova_is_closed(const kova_engine *engine) KOVA_NOEXCEPT;

/* Message of the last failure recorded on the handle; "" when none was
 * recorded or engine is null. Valid until the next failure is recorded on the
 * handle or the handle is closed. */
KOVA_API const char *kova_last_error(const kova_engine *engine) KOVA_NOEXCEPT;

/* Code of the last failure recorded on the handle, 0 when none; KOVA_E_ARG
 * for a null engine. */
KOVA_API int kova_last_error_code(const kova_engine *engine) KOVA_NOEXCEPT;

/* Message of the last open that failed after it had started working, on the
 * calling thread ("" on a thread that has had none). Per thread: an open that
 * fails on another thread never replaces it; a successful open leaves it as
 * it is. The text is thread-local storage of the library, at most 511
 * characters, valid until the thread's next failing open or its end. */
KOVA_API const char *kova_last_open_error(void) KOVA_NOEXCEPT;

/* Code of that open failure (0 on a thread that has had none). */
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
 * calling thread's open error (kova_last_open_error) says why:
 * "avformat_open_input: <FFmpeg's text>" or "probe failed"; an open the
 * engine refused names what it refused first ("avformat_open_input: redirect
 * from https to http refused (http://host): <text>").
 * What a source may make FFmpeg open on its behalf (playlists, segments,
 * keys, references, redirects) depends on the source: a local path reaches
 * only the file, crypto and data protocols; an http or https URL only http,
 * https, tls, tcp, crypto and data; another network URL (rtmp, rtsp, srt,
 * ftp, tcp...) opens nothing beyond itself. Every open gets the source's
 * "ca_file" and "tls_verify", the configured "http_headers" go only to
 * the source's own origin (scheme, host and port; a redirect to another
 * origin is followed without them), and a redirect from https to http is
 * refused. A DASH manifest over http(s) is the exception on FFmpeg 5.1,
 * whose DASH reader fetches its segments itself: the manifest is checked at
 * the open instead, and every URL it names (BaseURL at every level,
 * SegmentTemplate media and initialization, SegmentURL media, Initialization
 * sourceURL) must be http(s) (https from an https manifest), and on the
 * manifest's own origin when "http_headers" are set (the reader sends them
 * with every segment), or the open fails with "... DASH manifest URL not over
 * http(s) refused (file)", "... DASH manifest URL over http from an https
 * source refused (http://host:port)" or "... DASH manifest URL on another
 * origin refused (http://host:port)". Its segment fetches get FFmpeg's TLS
 * defaults, not "ca_file" and "tls_verify"; a live manifest's refreshes are
 * checked the same way. Every source whose protocol
 * is not "file" is a network source (remote); its open and probe are limited
 * to 30000 ms unless the configuration sets "open_timeout_ms" (0 set
 * explicitly: no limit). */
KOVA_API kova_engine *kova_open_path(const char *url, const char *config_json) KOVA_NOEXCEPT;

/* Opens a source read through the host's callbacks. name is given to FFmpeg
 * for format probing ("input" when null or empty; a file name with its
 * extension helps). Returns null for a null io or an io without read (nothing
 * recorded); a failed open records "avformat_open_input(io): <text>" or
 * "probe failed" as the thread's open error. A host-I/O source counts as a
 * network source unless the configuration sets "remote". Its content cannot
 * make FFmpeg open anything else (a playlist of file:// or http:// segments
 * fails to open) unless the configuration sets "io_nested_open"; then only
 * http, https, tls, tcp, crypto and data, with the TLS settings, and no
 * headers. Its open deadline is "open_timeout_ms" alone (0: none). */
KOVA_API kova_engine *kova_open_io(const kova_io *io, const char *name, const char *config_json) KOVA_NOEXCEPT;

/* Releases the engine and everything it owns and returns 0 (also for null,
 * which releases nothing). The handle must not be used afterwards. Called
 * from inside one of the handle's own callbacks (a read, seek or interrupt
 * of its kova_io, a backend slot) it releases nothing and returns
 * KOVA_E_BUSY: close the handle after the call into the engine returned. */
KOVA_API int kova_close(kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Configuration                                                             */
/* ======================================================================== */

/* Applies a JSON object of configuration keys. Names are case-sensitive; the
 * first member with a name wins; a member of the wrong type is skipped.
 * Numbers are JSON integers of which the low 32 bits count (true and false
 * read as 1 and 0); out-of-range numbers are brought to the nearest end of
 * their range rather than refused. Booleans also take integers (non-zero is
 * true). Keys, with their defaults:
 *   "read_size"       65536    bytes of the host-I/O read buffer,
 *                              4096..4194304; used when opening only
 *   "drop_ms"         120      a picture more than this far behind the clock
 *                              is dropped; >= 0
 *   "clock_system"    false    time playback by the system clock even when
 *                              the host reports an audio clock; "clock":
 *                              "system" sets it too
 *   "force_sw"        false    never decode video on the host
 *   "video_queue"     64       packets per stream queue, 8..4096; a queue's
 *                              capacity is fixed when the source is opened,
 *                              later changes move only the pump's reading
 *                              threshold
 *   "sub_render"      true     draw text cues (libass); false shows only
 *                              picture cues
 *   "accurate_seek"   true     kept and reported; kova_seek's fast argument
 *                              decides
 *   "chapters_min"    2        fewer chapters than this count as none
 *                              (kova_chapter_count); >= 0
 *   "open_timeout_ms" 0        limit of the open and probe, 0 none; >= 0.
 *                              Unset, a network source gets 30000 (see
 *                              kova_open_path); set to 0, none
 *   "read_timeout_ms" 0        limit of one packet read, 0 means 5000; >= 0
 *   "passthrough"     ""       the codecs "ac3", "dts", "eac3", "truehd" or
 *                              "all" to pass through as bitstream, separated
 *                              by commas or blanks, names in lower case; at
 *                              most 63 bytes
 *   "fonts_dir"       ""       a directory of font files (.ttf, .otf, .ttc,
 *                              .otc) that text cues may use, before the
 *                              system's fonts; at most 511 bytes; read once,
 *                              when text is first drawn: up to 24 files and
 *                              16 MiB in all, three levels of subdirectories;
 *                              links to directories are not followed and only
 *                              regular files are read (see the README's
 *                              "Security")
 *   "sub_style"      (below)   an object: how text cues without styling of
 *                              their own (SRT, WebVTT, MP4 text...) are drawn.
 *                              The default is FFmpeg's look: white Arial text
 *                              16/288 of the picture height with a black
 *                              outline of 1/288, 10/288 above the bottom.
 *                              Members (others are ignored):
 *       "scale_percent"   100  text size, percent of the default; 10..1000
 *       "font"            ""   font family ("" is Arial); at most 127 bytes
 *       "color"     "#FFFFFF"  text colour, "#RRGGBB" or "#RRGGBBAA" (AA the
 *                              opacity, FF opaque)
 *       "outline_color" "#000000"
 *       "outline_percent" 100  outline width, percent of the default; 0..1000
 *       "box"           false  an opaque box of "box_color" behind each line
 *                              instead of the outline (the outline width is
 *                              its padding)
 *       "box_color" "#000000"
 *       "margin_permille" -1   distance from the picture's edge in 1/1000 of
 *                              its height, 0..450; -1 the default (10/288)
 *       "position"   "bottom"  "bottom", "top" or "middle"
 *       "force"         false  apply all of it over the styles of ASS/SSA
 *                              scripts too (sizes relative to each style's)
 *                              The document reports colours as "#RRGGBBAA".
 *   "ca_file"         ""       CA bundle for https (the system's bundle when
 *                              empty); at most 511 bytes; open only; not
 *                              applied to DASH segments on FFmpeg 5.1
 *                              (see kova_open_path)
 *   "tls_verify"      true     verify TLS peers; open only; as "ca_file"
 *   "http_headers"    ""       (or "headers") extra HTTP request headers,
 *                              at most 1023 bytes; open only, never reported
 *                              back (the document says "http_headers_set")
 *   "io_nested_open"  false    a kova_open_io source may make FFmpeg open
 *                              http(s) URLs it names (playlist segments);
 *                              open only
 *   "remote"          unset    true or false overrides whether the source
 *                              counts as remote (network URLs and host I/O
 *                              do by default); open only
 *   "max_pixels"      67108864 largest picture (width x height) any decoder
 *                              of the handle may make, 4096..2147483647; the
 *                              default, 8192 x 8192, covers every 8K format.
 *                              Applied to every decoder context the engine
 *                              opens (playback, the probe's and FFmpeg's own
 *                              stream-info decoders, external subtitles, the
 *                              grab, framemd5); a picture over it fails to
 *                              decode instead of being allocated. Read when
 *                              a decoder opens
 *   "queue_bytes"     67108864 payload bytes one packet queue may hold beside
 *                              its packet count ("video_queue"),
 *                              65536..1073741824; an empty queue still takes
 *                              one larger packet. Fixed at open like the
 *                              count. Queues of the tools hold 64 MiB
 *   "audio_tempo"     false    PCM written at a rate (kova_set_rate) other
 *                              than 1 is time-stretched to it with the pitch
 *                              kept (FFmpeg's atempo, two or more in a chain
 *                              below 0.5), to be played at its own sample
 *                              rate. Each audio_write's pts stays the media
 *                              time of its first sample, but its frames
 *                              cover rate x their own duration of media: a
 *                              host that counts samples reports as
 *                              audio_clock pts + played / sample_rate x rate
 *                              (in ticks), with the rate in force when the
 *                              chunk was written. A seek or flush drops what
 *                              the stretch holds; back at 1 its tail is
 *                              written first. Bitstream (passthrough) output
 *                              cannot be stretched: at a rate other than 1
 *                              the stream plays as PCM ("audio_out_reason"
 *                              "rate not 1") and goes back at 1
 *   "max_height"      0        an adaptive source (HLS master playlist, DASH
 *                              video representations) plays
 *                              no variant whose picture is taller than this
 *                              (0 no cap); when every variant is, the
 *                              lowest. Read at every choice, so it acts at
 *                              once during playback (see kova_select_variant)
 *   "max_bitrate"     0        nor a variant that declares more bits per
 *                              second than this (0 no cap)
 *   "sw_threads"      1        threads of each software video decoder, with
 *                              frame and slice threading: 1 decodes on the
 *                              calling thread, 0 gives one per core; 0..16
 *                              (a negative count means 1); read when a
 *                              decoder opens. FFmpeg's decoding threads never
 *                              call the host: every callback still runs on
 *                              the thread that called into the engine.
 *   "audio_lang"      ""       ISO 639 codes of the audio languages wanted,
 *                              most wanted first, separated by commas
 *                              ("fr,en"); two-letter codes and both
 *                              three-letter forms ("fr", "fre", "fra") name
 *                              the same language, case and a region after
 *                              '-' or '_' do not count ("en-US"); at most 63
 *                              bytes; the default selection at open reads it
 *                              (see kova_select)
 *   "sub_lang"        ""       the same for subtitles: a subtitle stream in
 *                              one of these languages is selected at open
 * "open only" keys can be set later but act only in kova_open_path or
 * kova_open_io. Returns 0 (a null or empty text changes nothing);
 * KOVA_E_ARG for a null engine or a text that is not a JSON object,
 * KOVA_E_NOMEM when memory runs out while reading it; on failure nothing
 * changes. */
KOVA_API int kova_set_config(kova_engine *engine, const char *json) KOVA_NOEXCEPT;

/* The configuration document, in the field buffer; "{}" for a null engine. */
KOVA_API const char *kova_get_config(kova_engine *engine) KOVA_NOEXCEPT;

/* Checks a configuration text without applying it: returns the number of
 * its members that no key reads (0 when all are keys, and for a null or
 * empty text), KOVA_E_ARG when the text is not a JSON object (which
 * kova_set_config refuses and kova_open_path ignores), KOVA_E_NOMEM when
 * memory runs out. Members of "sub_style" count as "sub_style.<name>". When
 * names is not null and cap > 0, the unknown members' names are written
 * there separated by commas, cut to cap - 1 bytes and NUL-terminated (""
 * when there are none). The keys known are exactly those kova_set_config
 * reads. */
KOVA_API int kova_config_check(const char *json, char *names, int cap) KOVA_NOEXCEPT;

/* Each argument that is 0 or more replaces its setting, a negative one leaves
 * it. Returns 0, or KOVA_E_ARG for a null engine. */
KOVA_API int kova_set_timeouts(kova_engine *engine, int open_timeout_ms, int read_timeout_ms) KOVA_NOEXCEPT;

/* Stores the two timeouts through the pointers that are not null. Returns 0,
 * or KOVA_E_ARG for a null engine. */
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

/* Stream records are addressed by their table position 0 .. nb_streams-1
 * everywhere in the interface: the container's streams in container order,
 * then records added for external subtitle files. Returns i when it is such a
 * position, else -1 (also for a null engine). */
KOVA_API int kova_stream_index_at(const kova_engine *engine, int i) KOVA_NOEXCEPT;

/* The stream object of record index, a JSON object without blanks, in the
 * document buffer. Members, in this order:
 *   "index", "kind" ("video", "audio", "subtitle", "data" or "unknown"),
 *   "codec" (FFmpeg's codec name, "unknown" when it has none), "profile",
 *   "level", "bit_rate" (0 when unknown), "language", "title" ("" when
 *   absent), "disposition" (FFmpeg's disposition bits), "forced" (0 or 1);
 * subtitles then: "external" (0 or 1), "file" (the external file's name or
 *   ""), "image_subtitle" (1 for picture streams: PGS, DVB, DVD (VobSub),
 *   XSUB, 0 otherwise), "plane_w", "plane_h" (the subtitle plane a picture
 *   stream's cues are placed on: the size its decoder reported for the first
 *   picture (a DVB display definition, the PGS presentation size, the VobSub
 *   size) once cues were read, before that the stream's declared size, else
 *   the format's standard plane (720 x 576 for DVB and DVD, 1920 x 1080 for
 *   PGS); 0 for text streams), "cues_dropped" (cues the store's limits
 *   refused, 0 normally; see the cue store below);
 * audio: "sample_rate", "channels", "sample_fmt" (FFmpeg's number),
 *   "layout" (FFmpeg's description, e.g. "5.1(side)");
 * video: "width", "height", "pix_fmt" (FFmpeg's number), "sar" (the
 *   container's sample aspect ratio) and "fps" (texts "num/den"),
 *   "bit_depth", "coded_sar" (the bitstream's sample aspect ratio as the
 *   probe read it, "num/den"), "hdr" (null for SDR without metadata,
 *   else {"transfer":"sdr"|"pq"|"hlg","transfer_code","primaries","matrix",
 *   "full_range", optional "mastering":{"prim_x":[r,g,b],"prim_y":[r,g,b],
 *   "wp_x","wp_y","min_lum","max_lum"}, optional "cll":{"max_cll",
 *   "max_fall"}, optional "dovi":{"profile","level","bl_compatibility_id",
 *   "rpu_present"}} in the units of kova_hdr), "hdr10plus_present" (0 or 1);
 * every kind then: "profile_name" (FFmpeg's name of the profile, "" when it
 *   has none), and for audio "sample_fmt_name", for video "pix_fmt_name"
 *   (FFmpeg's names of the numbers, "" when the format is unknown).
 * Numbers that are FFmpeg's own, meaningful only with FFmpeg's headers of
 * the same major version: "profile" (FFmpeg's FF_PROFILE_* numbering, -99
 * unknown), "disposition" (AV_DISPOSITION_* bits), "sample_fmt"
 * (AVSampleFormat) and "pix_fmt" (AVPixelFormat), -1 when unknown; the
 * *_name members carry the same information as text. "level" is the
 * codec's own level number as FFmpeg reports it (H.264 level 3.1 is 31);
 * the HDR codes follow ITU-T H.273.
 * Texts from the file are valid UTF-8 in the document: bytes that are not
 * become U+FFFD. Returns the constant "{}" for a null engine, an index
 * outside the table (the document buffer is emptied all the same) or when
 * memory runs out. */
KOVA_API const char *kova_stream_json(kova_engine *engine, int index) KOVA_NOEXCEPT;

/* The info document, a JSON object without blanks, in the document buffer:
 *   {"format":{"format_name","title","duration_ticks","bitrate",
 *   "start_time_ticks","nb_streams","probe_score","live" (true for an HLS
 *   playlist that has no end yet (no EXT-X-ENDLIST) or a DASH manifest of
 *   type "dynamic"; its "duration_ticks" is then 0, unknown, as
 *   kova_duration_ticks says)},
 *   "chapters":[{"title","start_ticks","end_ticks"}...] (every chapter,
 *   whatever "chapters_min" says),
 *   "attachments":[{"index" (table position),"filename","mimetype",
 *   "bytes"}...],
 *   "streams":[the stream object of every record],
 *   "selected":{"video","audio","sub_primary","sub_secondary"} (-1 for none),
 *   "bytes_read",
 *   and for an adaptive source (HLS or DASH) only:
 *   "variants":[{"index" (0, 1, ... in the manifest's order: an HLS
 *   variant is FFmpeg's program of that number; a DASH representation is
 *   one stream, numbered in stream order),"type" (DASH only: "video",
 *   "audio" or "text"),"bandwidth" (bits per second the manifest states; 0
 *   for a media playlist opened alone),"width","height" (as stated, else of
 *   the variant's first video stream; 0 without video),"frame_rate" (as
 *   stated, else the video stream's average rate; 0 without video; three
 *   decimals),"codecs" (the manifest's codec text, "avc1.64000c,mp4a.40.2";
 *   "" when it states none),"audio_group" (the HLS AUDIO group; ""),
 *   "audio_language" (the language of the group's default rendition, else
 *   of its first, else of the variant's audio stream; for DASH the audio
 *   representation's set's language; ""),"playing" (true for the variant
 *   that plays, see kova_select_variant)}...].
 *   The manifest is read once at the open, through the same rules as every
 *   nested open (TLS settings, headers to the source's origin only); a
 *   host-I/O source, whose nested opens are refused, lists what FFmpeg
 *   reports (bandwidth, size, rate) without codecs or audio groups.
 * The chapter and attachment arrays are built at the first call and kept
 * until kova_close. Returns the constant "{}" for a null engine or when
 * memory runs out. */
KOVA_API const char *kova_info_json(kova_engine *engine) KOVA_NOEXCEPT;

/* Number of chapters the source offers: the container's count when it is at
 * least the configuration's "chapters_min" (default 2), else 0. 0 for a null
 * engine. */
KOVA_API int kova_chapter_count(const kova_engine *engine) KOVA_NOEXCEPT;

/* One value of chapter index (0 .. kova_chapter_count-1) as text, in the field
 * buffer. key (exact, case-sensitive): "title" ("" when the chapter has none),
 * "start_ticks", "end_ticks" (relative to the source's start time), "id" (the
 * container's chapter id). Returns the constant "" for a null engine or key,
 * an index outside the table or any other key. */
KOVA_API const char *kova_chapter_field(kova_engine *engine, int index, const char *key) KOVA_NOEXCEPT;

/* Attachments (fonts and cover files of Matroska, for example) are the stream
 * records of FFmpeg's attachment type; the next three functions number them
 * 0, 1, 2 ... in table order among attachments only. Returns their number; 0
 * for a null engine. */
KOVA_API int kova_attachment_count(const kova_engine *engine) KOVA_NOEXCEPT;

/* One value of attachment n as text, in the field buffer. key: "filename",
 * "mimetype" ("" when absent), "bytes" (size of its data), "stream" (the
 * container's stream index). Returns the constant "" for a null engine or
 * key, no such attachment or any other key. */
KOVA_API const char *kova_attachment_field(kova_engine *engine, int n, const char *key) KOVA_NOEXCEPT;

/* Size in bytes of attachment n's data (0 when it has none). When dst is not
 * null, the size is positive and cap is at least the size, the data is also
 * copied to dst; a null dst asks for the size only and a smaller cap copies
 * nothing. Returns KOVA_E_RANGE for a null engine or no such
 * attachment. Records no error. */
KOVA_API int64_t kova_attachment_data(const kova_engine *engine, int n, void *dst, size_t cap) KOVA_NOEXCEPT;

/* Duration and start time of the source in ticks (the start time is
 * absolute, the one every other time is relative to); 0 when unknown (a live
 * source: "live" in the info document) or for a null engine.
 * A live HLS playlist starts three segments before its end, as FFmpeg
 * starts it. A live DASH manifest starts at the same place, the start of
 * the third segment from the end of its first video representation (the
 * start time is that segment's): FFmpeg 5.1's DASH reader, left to itself
 * in a live manifest, starts at its window's beginning and on each refresh
 * repeats or skips segments, or asks the server ever further ahead of what
 * it has, so the engine hands it the manifest as a static one over the
 * segments listed at each fetch. That holds for manifests of one period
 * whose representations use SegmentTemplate with $Number$ or $Time$, with
 * a SegmentTimeline (without r="-1") or a duration (placed by the
 * availabilityStartTime and this machine's clock: a segment counts as
 * written half its duration, at least 500 ms, after its end), over http(s)
 * with a URL whose path ends in ".mpd" (its first fetch is then served to
 * FFmpeg as a stretch already, which keeps the reader from asking for
 * segments not yet written); any other live manifest plays as FFmpeg's
 * reader plays it, and its seeks fail with KOVA_E_SEEK. FFmpeg 5.1's DASH reader fetches segments with connections
 * of its own, not through the engine's nested-open rules: they keep to the
 * protocols the source's class allows and carry the headers of the
 * manifest's connection whatever their origin, but not "ca_file" or
 * "tls_verify"; the manifest fetches are the engine's and follow every
 * rule. Each stretch opens every representation again: FFmpeg fetches the
 * first segment of a representation that does not play too. */
KOVA_API int64_t kova_duration_ticks(const kova_engine *engine) KOVA_NOEXCEPT;
KOVA_API int64_t kova_start_time_ticks(const kova_engine *engine) KOVA_NOEXCEPT;

/* Bytes delivered by the host read callback since open (0 for path sources
 * and null engines). */
KOVA_API int64_t kova_bytes_read(const kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Host backend                                                              */
/* ======================================================================== */

/* The host backend: a table of callbacks through which the host may decode
 * video, shows pictures, plays audio (PCM or IEC 61937 bitstream), reports
 * its audio clock and shows subtitle bitmaps. The engine draws, plays and
 * shows nothing itself.
 *
 * Threads and re-entry: every slot is called synchronously on the thread
 * that is inside the engine call which caused it (kova_pump, kova_seek,
 * kova_flush, kova_select, kova_play, kova_pause, kova_clock_now,
 * kova_codec_supported, kova_close and the tools), one slot at a time. A slot
 * must not call any function of this library for the same handle. A host
 * that feeds its display or audio device from other threads protects its own
 * state.
 *
 * Lifetimes, at a glance:
 *   - the table itself: kept by pointer, not copied; the host keeps it alive
 *     and unchanged for as long as it is installed (until another table is
 *     installed or the handle is closed);
 *   - kova_hw_desc, kova_video_frame, packet bytes, audio buffers, layout and
 *     codec texts, overlay bitmaps: lent for the duration of the one call
 *     that receives them; copy what you keep;
 *   - a host decoder handle: from a non-null hw_open to its hw_close;
 *   - a host picture (kova_hw_frame.frame): from hw_receive answering 0 to
 *     the one matching hw_frame_free, which may come after hw_close of the
 *     decoder that made it.
 * The engine always calls through the table installed at that moment, also
 * for decoders and pictures obtained through an earlier table. */

#define KOVA_BACKEND_ABI_MIN 1
#define KOVA_BACKEND_ABI_MAX 2

/* Why a video stream left (or never used) the host decoder, as reported in
 * the status document. */
#define KOVA_FALLBACK_PROBE  1 /* hw_probe answered 0 */
#define KOVA_FALLBACK_OPEN   2 /* no hw_open, or it returned no handle */
#define KOVA_FALLBACK_DECODE 3 /* hw_submit or hw_receive failed while playing */

struct AVCodecParameters;

/* One stream described to hw_probe and hw_open. Built by the engine for the
 * duration of one call; every pointer in it is borrowed for that call. */
typedef struct kova_hw_desc {
    const char *codec_name;   /* FFmpeg's codec descriptor name ("h264", "hevc",
                               * "av1", "vp9", ...), at most 63 characters;
                               * "unknown" when FFmpeg has no descriptor */
    const uint8_t *extradata; /* codec extra data, may be null */
    int32_t extradata_size;
    int32_t width;            /* coded size */
    int32_t height;
    int32_t profile;          /* FFmpeg numbering */
    int32_t level;
    int32_t format;           /* FFmpeg pixel format number */
    int32_t bits_per_sample;  /* bits per raw sample, 8 when the stream says less than 1 */
    int32_t sample_rate;      /* 0 for video */
    int32_t channels;         /* 0 for video */
    int32_t color_primaries;  /* FFmpeg numbering (ITU-T H.273) */
    int32_t color_trc;
    int32_t color_space;
    int32_t color_range;      /* 0 unspecified, 1 limited, 2 full */
    int32_t time_base_num;    /* stream time base: the unit of the packet times */
    int32_t time_base_den;    /* given to hw_submit */
    int32_t reserved;         /* 0 */
    /* The stream's FFmpeg codec parameters, for hosts that decode with FFmpeg
     * themselves; null in the descriptor of kova_codec_supported, which has
     * every field zero except codec_name. The record's layout belongs to
     * FFmpeg: it is meaningful only to a host built against the same FFmpeg
     * major version as the library (libavcodec's major); any other host uses
     * the plain fields above. */
    const struct AVCodecParameters *codecpar;
} kova_hw_desc;

/* One picture decoded by the host. The host fills it in hw_receive; the
 * engine keeps it until it presents or discards the picture, then hands it
 * to hw_frame_free exactly once. */
typedef struct kova_hw_frame {
    void *frame;     /* the host's picture; the engine never looks inside */
    int32_t width;   /* for the host's own use; not read by the engine */
    int32_t height;
    int32_t format;
    /* In hw_receive: ticks on the stream's own timeline (the stream time
     * stamp times the time base times 10,000,000; do not subtract the source
     * start). The engine rewrites it relative to the source start, so
     * video_present and hw_frame_free see the interface's timeline. */
    int64_t pts;
    uint64_t reserved; /* set to 0 by the host; the engine only copies it */
} kova_hw_frame;

/* One picture decoded by the engine, handed to video_present. Built on the
 * engine's stack; the planes belong to the engine's decoded frame and are
 * valid only during the call. */
typedef struct kova_video_frame {
    int32_t width;
    int32_t height;
    int32_t format;           /* FFmpeg pixel format as decoded, unconverted */
    int32_t reserved;         /* 0 */
    const uint8_t *data[4];   /* planes 0..3, null for planes the format lacks */
    int32_t linesize[4];      /* bytes per row of each plane */
} kova_video_frame;

/* The callback table. Every slot gets ctx as its first argument and may be
 * null unless said otherwise. Slots whose result is "ignored" may return 0.
 * A version 1 table may end right after subtitle_clear: the engine reads
 * audio_configure_ex and audio_discontinuity only when abi is 2 and never
 * reads the reserved slots (fill them with null). */
typedef struct kova_backend {
    int32_t abi;      /* 1 or 2 */
    const char *name; /* for reports (kova_backend_name, status); may be null */
    void *ctx;        /* passed back unchanged */

    /* Host video decoding. hw_submit and hw_receive must be present whenever
     * hw_probe can answer yes and hw_open can return a decoder. */

    /* Non-zero: the host will decode this stream. Zero: the engine decodes in
     * software. Null: the engine never decodes on the host. */
    int32_t (*hw_probe)(void *ctx, const kova_hw_desc *desc);
    /* Called right after a non-zero hw_probe with the same descriptor. The
     * handle stays with the stream until hw_close; null means software. */
    void *(*hw_open)(void *ctx, const kova_hw_desc *desc);
    /* One compressed packet as demultiplexed (data valid during the call);
     * pts and dts in stream time base units, INT64_MIN when absent; keyframe
     * 1 for a key frame. Negative: the engine closes the decoder (hw_close),
     * logs a KOVA_FALLBACK_DECODE fallback and goes on in software. That
     * costs pictures: the failed packet is gone and the software decoder
     * starts with the next one, so nothing is shown until the next key frame
     * (up to one key-frame interval of video). */
    int32_t (*hw_submit)(void *ctx, void *dec, const uint8_t *data, int32_t size,
                         int64_t pts, int64_t dts, int32_t keyframe);
    /* 0: a picture was written to *out. Positive: none now. Negative: error
     * (close and software, as for hw_submit, with the same cost). After
     * end-of-input hw_flush, any non-zero answer ends the stream (hw_close
     * follows). The engine never calls it while it holds a picture of that
     * stream. */
    int32_t (*hw_receive)(void *ctx, void *dec, kova_hw_frame *out);
    /* Result ignored. Two meanings, by where it is called:
     *   - inside kova_pump, once when the input has ended (the source is
     *     exhausted and the stream's queue empty): drain. Give out the
     *     pictures still held; hw_receive is called until it answers
     *     non-zero, then the decoder is closed. Likewise before the first
     *     packet of another setup, when an adaptive source switches to a
     *     variant of another picture size or codec setup: after the drain
     *     the decoder is closed and hw_probe and hw_open are called again
     *     with the new variant's descriptor (its extradata, size, profile;
     *     packet times stay in the selected stream's time base); without
     *     hw_flush it is closed and opened afresh at once;
     *   - inside kova_seek and kova_flush: discard everything pending (the
     *     engine frees its own held picture with hw_frame_free). The decoder
     *     stays open and new packets follow: after a seek from a key frame,
     *     after a flush from wherever the demuxer is (not necessarily a key
     *     frame). */
    int32_t (*hw_flush)(void *ctx, void *dec);
    /* The handle is never used again afterwards. */
    void (*hw_close)(void *ctx, void *dec);
    /* Releases the picture behind frame->frame; called exactly once per
     * picture delivered by hw_receive (after presentation, when dropped, or
     * when a seek, flush or close discards it). frame points to the engine's
     * record or a copy of it, valid during the call. */
    void (*hw_frame_free)(void *ctx, kova_hw_frame *frame);

    /* Video output. */

    /* Result ignored. Exactly one of hw and sw is non-null; both records are
     * valid only during the call. pts in ticks relative to the source start,
     * duration_ticks how long the picture stays. */
    int32_t (*video_present)(void *ctx, const kova_hw_frame *hw, const kova_video_frame *sw,
                             int64_t pts, int64_t duration_ticks);
    /* Result ignored. Colour and HDR metadata of the video stream, updated
     * from a software-decoded picture with side data: called for every such
     * picture, changed or not, when it is decoded (before it is presented or
     * dropped); not for host-decoded pictures nor for the picture a seek
     * decodes to land on. Valid during the call. */
    int32_t (*video_set_hdr)(void *ctx, const kova_hdr *hdr);

    /* Audio output. PCM is interleaved 32-bit float (sample format 3);
     * bitstream audio is IEC 61937 bursts in 16-bit little-endian words. */

    /* Announces PCM: the stream's own rate and channel count (0 when the
     * stream gives none; the PCM then arrives at 48000 Hz and in 2 channels),
     * sample_format 3, and FFmpeg's description of the channel layout (at
     * most 127 characters, valid during the call). Called by the audio step of
     * kova_pump until the stream's first frame has been converted for
     * audio_write: usually once per audio stream, more often when frames are
     * slow to come (every pump pass until then, and on every pass when the
     * table has no audio_write). Not called again after seeks, flushes or a
     * change of the decoded format. The answer is ignored for PCM: PCM is
     * written whatever it says (0 is the polite answer). */
    int32_t (*audio_configure)(void *ctx, int32_t sample_rate, int32_t channels,
                               int32_t sample_format, const char *layout);
    /* Result ignored. planes points to one plane pointer; *bytes is the
     * buffer size (PCM: the capacity, of which frames x channels x 4 bytes are
     * used; bitstream: exactly frames x channels x 2). pts: ticks relative to
     * the source start of the first frame, -1 when unknown. PCM frames carry
     * their own times. Bitstream bursts are timed from the first delivery
     * with a time, counting the transport frames sent since (muxers that
     * hold data back, as TrueHD's, do not shift them); a packet that does
     * not follow on from the one before (a gap of more than half its
     * length, or a time before the previous one) starts that count afresh
     * at its own time. -1 until a time is known. Valid during the call. */
    int32_t (*audio_write)(void *ctx, const uint8_t *const *planes, const int32_t *bytes,
                           int32_t frames, int64_t pts);
    /* Media time (ticks, on the timeline of audio_write's pts) of what the
     * listener hears now, negative when not known yet. Called several times
     * per pump step: cheap and free of side effects. Null: the engine times
     * everything by the system clock. */
    int64_t (*audio_clock)(void *ctx);
    /* Result ignored. Drop all queued audio; audio_clock answers negative
     * until audio written afterwards plays. */
    int32_t (*audio_flush)(void *ctx);

    /* Subtitles. */

    /* Result ignored. Replaces the overlay shown: RGBA bytes with straight
     * alpha, stride bytes per row (owned by the engine, valid during the
     * call), top-left corner at x, y; start_ticks includes the subtitle
     * delay. x, y, width and height are pixels of the rendering frame, the
     * selected video stream's size (1280 x 720 without one), for every
     * overlay: pictures are scaled there from their subtitle plane. */
    int32_t (*subtitle_overlay)(void *ctx, const uint8_t *rgba, int32_t width, int32_t height,
                                int32_t stride, int32_t x, int32_t y,
                                int64_t start_ticks, int64_t duration_ticks);
    /* Result ignored. Removes the overlay. */
    int32_t (*subtitle_clear)(void *ctx);

    /* A version 1 table may end here. */
    void (*reserved_a[3])(void);

    /* Version 2 only. */

    /* Bitstream output: transport rate and channels, mode 1 (IEC 61937),
     * the source's layout text, codec "ac3", "dts", "eac3" or "truehd", and
     * its extra data (valid during the call). Transport: AC-3 at the stream
     * rate, 2 channels; E-AC-3 at 4 x the stream rate, 2 channels; DTS at its
     * core's rate, 2 channels (only the core of DTS-HD is sent); TrueHD at
     * 192000 Hz (176400 Hz for the 44.1 kHz family), 8 channels, whatever
     * its own rate. 0 accepts; anything else keeps the stream on PCM. */
    int32_t (*audio_configure_ex)(void *ctx, int32_t rate, int32_t channels, int32_t mode,
                                  const char *layout, const char *codec,
                                  const uint8_t *extradata, int32_t extradata_size);
    /* Result ignored. Audio restarts around position_ticks; called right
     * after audio_flush on seek (the seek's target) and flush (the clock).
     * The audio written next need not start there: after a seek it comes from
     * wherever the demuxer landed, often before the target (host-decoded
     * video, fast seeks, the key frame before it), and after a flush from
     * where the demuxer was, after the clock. Take the time of what is played
     * from audio_write's pts. */
    int32_t (*audio_discontinuity)(void *ctx, int64_t position_ticks);

    void (*reserved_b[8])(void);
} kova_backend;

/* Installs the host's table on the handle, replacing any earlier one; calls
 * no slot. Returns 0; KOVA_E_ARG for a null engine or table;
 * KOVA_E_UNSUPPORTED for an abi outside 1..2 (last error "backend abi %d not
 * in 1..2"), the earlier table staying installed. There is no way to
 * remove a table. */
KOVA_API int kova_install_backend(kova_engine *engine, const kova_backend *table) KOVA_NOEXCEPT;

/* The installed table's name; "" for a null engine, without a table or when
 * the name is null. The text belongs to the host. */
KOVA_API const char *kova_backend_name(const kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Playback: selection, decoders, clock and transport                        */
/* ======================================================================== */

/* The default selection, made when a source is opened:
 *   video: the first video stream FFmpeg can decode, else the first video
 *     stream;
 *   audio: among the audio streams, those FFmpeg can decode before the
 *     others; among those, the first (in table order) whose language comes
 *     earliest in the configuration's "audio_lang", else the first; the
 *     default flag is not looked at;
 *   primary subtitle: among the subtitle streams FFmpeg can decode (before
 *     those it cannot), the first in the earliest language of "sub_lang",
 *     preferring within one language a stream flagged forced
 *     (AV_DISPOSITION_FORCED), then one flagged default
 *     (AV_DISPOSITION_DEFAULT); else the first stream flagged forced (with
 *     or without default), else the first flagged default; none when no
 *     stream qualifies (the file's subtitles stay off);
 *   secondary subtitle: none.
 * External subtitle files added later are never selected by themselves.
 * kova_selected tells what was chosen; kova_select changes it. */

/* Selects the streams to play by stream index; for each argument a value >= 0
 * selects that stream, -2 clears the selection, any other negative value
 * leaves it. The stream must be of the kind the argument asks for. Decoders
 * open later, on first use. Also removes the subtitle overlay
 * (subtitle_clear). Returns 0; KOVA_E_ARG for a null engine; KOVA_E_CLOSED
 * for a closed one; KOVA_E_RANGE "stream index out of range" when an
 * argument is at least kova_nb_streams; KOVA_E_ARG "stream %d is not video"
 * (or "... not audio", "... not a subtitle") for the wrong kind. A failure
 * changes no selection. */
KOVA_API int kova_select(kova_engine *engine, int video, int audio, int sub_primary, int sub_secondary) KOVA_NOEXCEPT;

/* Chooses the variant of an adaptive source (an HLS master playlist) by its
 * "index" in the info document's "variants", or -1 for the automatic choice,
 * which is the default. The automatic choice measures every segment fetch
 * (its bytes over the time from its request to its last byte; fetches are
 * read whole as they open) and, after each, takes the variant of highest
 * declared bandwidth within 70 % of the measured throughput (85 % while the
 * media read reaches 2 s or more past the clock), the throughput being the
 * lower of the newest fetch and the last three: a step down at once, a step
 * up once the variant that plays has been fetched twice since its switch.
 * It starts with the variant the opening's own fetches (the first segment of
 * every variant) allow, not the highest. "max_height" and "max_bitrate" cap
 * both choices; a variant of other codecs than the first one is never taken.
 *
 * The selected video and audio streams stay the ones selected: a switch
 * gives them the new variant's packets. Before anything was read the chosen
 * variant's streams become the selection and play from the start. During
 * playback the switch happens at a segment boundary without a seek the host
 * can see: the new variant's pictures follow from its first key frame after
 * the last picture given (each picture once, in order; a change of picture
 * size drains the decoder first and comes with the pictures), its audio from
 * where the old audio ends, and the epoch stays. A switch costs two segments
 * that do not play in full: the new variant's segment the switch falls in,
 * and the old variant's next one (FFmpeg's reader needs its first bytes to
 * give the old variant's last picture). The status
 * document reports "variant", "throughput_bps" and "variant_switches".
 * Returns 0; KOVA_E_ARG for a null engine or an index below -1;
 * KOVA_E_CLOSED; KOVA_E_UNAVAILABLE "kova_select_variant: the source has no
 * variants"; KOVA_E_RANGE "kova_select_variant: no variant %d";
 * KOVA_E_UNSUPPORTED "kova_select_variant: variant %d has other codecs".
 *
 * A DASH manifest's variants are its video representations (their "index"
 * as in the info document; the audio plays as selected) and adapt the same
 * way, with these differences. FFmpeg 5.1's DASH reader opens with the
 * initialization segments alone and fetches its segments itself, past the
 * source's nested-open guard: the engine then times its reads instead (the
 * packet bytes over the time spent reading, from one key frame of the video
 * that plays to the next; not the first such stretch, which the opening's
 * probe fetched). Nothing being measured at the open, playback starts at the
 * lowest representation within the caps, and the first measurement may take
 * it up at once. The opening reads the first segment of
 * every representation; after it, only the representation that plays is
 * fetched, and during a switch also the new one. A switch falls at a segment
 * start where both representations have a key frame: the pictures of the
 * old one up to it, the new one's from it, each once; it costs the same two
 * segments as an HLS switch. Bad index: KOVA_E_RANGE as above (an audio
 * representation is no variant). */
KOVA_API int kova_select_variant(kova_engine *engine, int32_t index) KOVA_NOEXCEPT;

/* The selected stream index for which = 0 video, 1 audio, 2 primary
 * subtitle, 3 secondary subtitle; -1 for none, a null engine or another
 * which. */
KOVA_API int kova_selected(const kova_engine *engine, int which) KOVA_NOEXCEPT;

/* 0 when nothing here decodes the codec (FFmpeg codec descriptor or decoder
 * name), 1 when the engine has a software decoder, 2 when the installed
 * backend's hw_probe accepts it. engine may be null (software answer only). */
KOVA_API int kova_codec_supported(kova_engine *engine, const char *codec) KOVA_NOEXCEPT;

/* The playback clock in ticks: the host's audio clock minus the audio delay
 * while an audio stream is selected and the backend reports one (its last
 * answer once it has answered, until a seek or flush); the end of the last
 * presented picture when only video is selected; otherwise the monotonic
 * system clock scaled by the rate. The configuration "clock_system" forces
 * the last. Once the audio has run out (all of it written and the source
 * holds no more of it: read to its end, or read on 64 MiB past the other
 * queues without finding any) and the host's clock has reached the end of
 * what was written, the clock goes on with the system clock from there until
 * a seek or flush, so pictures after the audio are shown on time. 0 for a
 * null engine. May call audio_clock. */
KOVA_API int64_t kova_clock_now(kova_engine *engine) KOVA_NOEXCEPT;

/* Play and pause re-anchor the clock (time spent paused does not count) and
 * set the playing flag; a second play or pause changes nothing. The engine
 * does not stop itself while paused: the host stops its audio and pumping.
 * Return 0, or KOVA_E_ARG for a null engine. */
KOVA_API int kova_play(kova_engine *engine) KOVA_NOEXCEPT;
KOVA_API int kova_pause(kova_engine *engine) KOVA_NOEXCEPT;

/* 1 after kova_play, 0 after kova_pause and at open; 0 for a null engine. */
KOVA_API int kova_is_playing(const kova_engine *engine) KOVA_NOEXCEPT;

/* 1 once the demuxer reached the end of the source or a demultiplexing
 * guard tripped (a seek clears it); 0 for a null engine. */
KOVA_API int kova_eof(const kova_engine *engine) KOVA_NOEXCEPT;

/* 1 once the selected audio stream has run out: everything decoded has been
 * written with audio_write, nothing of it is queued, and the source holds no
 * more of it (the source was read to its end, or the pump read on 64 MiB
 * past the other streams without finding any). A host driven by its audio
 * clock needs no timeout to notice the end of the audio: once this is 1 and
 * its device has played what it was given, it may answer -1 from
 * audio_clock, and the clock goes on with the system clock from its last
 * answer (it does so by itself when audio_clock reaches the end of what was
 * written). Back to 0 with new audio, a seek or a flush. 0 with no audio
 * playing and for a null engine. Also the status document's "audio_ended". */
KOVA_API int kova_audio_ended(kova_engine *engine) KOVA_NOEXCEPT;

/* Speed of the system clock, 0 < rate <= 8.0 (1.0 at open); the host plays
 * its audio at the speed it wants, unless "audio_tempo" is on: then the PCM
 * written at any rate but 1 is already time-stretched to it with its pitch
 * kept (see kova_set_config), taking effect within one audio chunk. Returns
 * 0, or KOVA_E_ARG for a null engine or a rate outside the range (nothing
 * changes, no message). */
KOVA_API int kova_set_rate(kova_engine *engine, double rate) KOVA_NOEXCEPT;

/* Ticks subtracted from every audio-clock reading, any sign: a positive delay
 * shows video and subtitles later. Returns 0, or KOVA_E_ARG for a null
 * engine. */
KOVA_API int kova_set_audio_delay(kova_engine *engine, int64_t ticks) KOVA_NOEXCEPT;

/* Does the playback work; call it again and again on the host's thread.
 * Each call runs at most 128 passes. A pass reads at most one packet into the
 * queue of the selected video or audio stream (while fewer than
 * "video_queue" packets, plus 32 when audio plays, are buffered; while the
 * audio has nothing queued, reading goes on past full queues of the other
 * streams until audio comes, the source ends or the queues hold 64 MiB, so
 * no interleaving and no stream length stalls playback), reads the
 * clock once, then decodes and writes audio while what was written reaches
 * no further than 0.3 s past the clock, presents the picture that is due and
 * shows due subtitles. A picture is presented from one frame period before
 * its time on and dropped when it is more than "drop_ms" behind the clock.
 * budget_ms <= 0: the call returns at the first pass that finds nothing to
 * do. budget_ms > 0: passes that find nothing to do are followed by naps of
 * at most 5 ms until the budget is spent (a pass already begun may end past
 * it). Returns 0 when some work was done, 1 when nothing could be done, 2
 * when nothing was done, the source is exhausted and every packet queue is
 * empty; the first failure of the audio, video or subtitle step (negative,
 * with the last error) ends the call at once.
 *
 * 2 does not mean every picture has been shown: the picture waiting for its
 * time, and those its decoder still holds, are still due. They are presented
 * by later calls as the clock reaches them (a later call answers 0 again), so
 * a host that wants the last pictures keeps pumping after 2 while
 * kova_clock_now is short of kova_duration_ticks, with a bound of its own
 * (the clock stops where the audio stops when the host's audio clock
 * drives it). With only video selected and no "clock_system", pictures are
 * due at once and 2 comes after the last one. After the audio has run out
 * (see kova_clock_now) a picture more than 10 s ahead of the clock moves the
 * clock to it instead of being waited for (streams whose times lie apart,
 * such as video that starts an hour after the audio).
 *
 * With nothing to play (no video, audio or subtitle stream selected, or the
 * selected ones cannot be decoded) the call answers 2 at once and reads
 * nothing; kova_eof stays as it was. Subtitles selected without video and
 * audio are read paced by the clock: a subtitle packet is taken 1 s before
 * its time (a remote source stores its cue then), and 2 comes once the
 * source is read to its end and the clock has passed the end of the last
 * subtitle packet.
 *
 * How far one call moves: at most 128 passes, each presenting at most one
 * picture and decoding and writing at most one audio frame (feeding the
 * audio decoder at most 8 packets) and reading at most one packet; a video
 * step also drops late pictures and feeds its decoder, 32 such steps at
 * most. Pictures are presented only when due, so with an audio or system
 * clock a call advances the media no further than the clock (plus one frame
 * period; audio up to 0.3 s beyond); with the video-driven clock (only video
 * selected) the clock follows the pictures and one call may present up to
 * 128 of them, as fast as they decode. Failures of reading are not returned:
 * they are recorded as the last error (KOVA_E_DEMUX, "av_read_frame: <FFmpeg's
 * text>") and reading is tried again in the next pass. Three guards end
 * reading as the end of the source does (kova_eof turns 1), recording
 * KOVA_E_DEMUX with one of these messages:
 *   "demux guard tripped: read %lld bytes of a %lld byte source (the
 *   container is looping)" (a host-I/O source with a size callback was read
 *   beyond 16 times its size, at least 64 MiB),
 *   "demux guard tripped: av_read_frame exceeded %lld ms (the container is
 *   looping at its end)" (one read ran past "read_timeout_ms", 5000 when 0,
 *   or the host's interrupt callback stopped it),
 *   "demux guard tripped: 100000 consecutive packets matched no selected
 *   stream (the container is looping)".
 * A live source (HLS without an end tag) whose playlist stops is reported,
 * never waited on for longer than one read's limit: a read that waits past
 * "read_timeout_ms" for the playlist to grow records "live playlist not
 * refreshed within %lld ms (the source stalled)" and the next call reads
 * again; when FFmpeg's reader runs out of data the playlist is fetched once
 * more: with its end tag the source has ended as any other, else kova_eof
 * turns 1 with "live playlist not refreshed: no new segment and no end (the
 * source stalled)" or, when the fetch fails, "live playlist refresh failed:
 * <FFmpeg's text>". Both set "live_stalled" in the status document.
 * A live DASH manifest (type "dynamic") is read the same way: when the
 * segments fetched so far are played out, the manifest is fetched again
 * (every quarter of its minimumUpdatePeriod, within 50..500 ms; 250 ms when
 * it states none) and reading goes on with the segments it added, each
 * packet once; meanwhile the call returns 0 and reads nothing. A manifest
 * that adds none for the read limit ("read_timeout_ms", 10000 when 0, and
 * at least two of its longest segments) makes the call return KOVA_E_DEMUX
 * once with "live manifest not refreshed within %lld ms (the source
 * stalled)" ("live_stalled" 1; segments a manifest places by the clock
 * that cannot be fetched count as none added); one that cannot be fetched,
 * "live manifest refresh failed: <FFmpeg's text>" ("live_stalled" 2). Later calls go on
 * fetching it and return 0; a manifest that grows again plays on, one made
 * static ends the source once its segments are played.
 * KOVA_E_ARG for a null engine, KOVA_E_CLOSED for a closed one. */
KOVA_API int kova_pump(kova_engine *engine, int32_t budget_ms) KOVA_NOEXCEPT;

/* When the pump has work again, for a host that sleeps until then instead of
 * polling: after a kova_pump, the playback-clock time (ticks, the timeline of
 * kova_clock_now) at which the next picture, audio write or subtitle change
 * is due, by the pump's own rules: the waiting picture from one frame period
 * before its pts on; audio when what was written reaches no more than 0.3 s
 * past the clock; a subtitle cue starting or ending (with the subtitle delay),
 * every 10 ms while an animated text shows; a subtitle packet 1 s before its
 * time while subtitles alone pace the reading. Work that is due already (the
 * pump's budget or passes ran out, packets wait to be decoded, a landing
 * picture, a picture dropped as late, the video-driven clock of video alone)
 * is reported as due at the clock's reading or earlier, and a read that
 * failed as due 5 ms later. Times before the source's start are reported as
 * 0. -1 when nothing is due: nothing plays, everything has been presented and
 * written, or the handle is paused (kova_pause, or not yet kova_play) with
 * no seek or step landing picture waiting (that one is due at once). The
 * answer is for the state now: a seek, flush, selection, rate or delay
 * change, or the host's audio clock running otherwise than expected, makes
 * it stale; ask again after the next pump. Also the status document's
 * "next_due_ticks". May call audio_clock. -1 for a null or closed engine. */
KOVA_API int64_t kova_next_due_ticks(kova_engine *engine) KOVA_NOEXCEPT;

/* The same moment as monotonic time: nanoseconds of CLOCK_MONOTONIC
 * (clock_gettime), to sleep until with clock_nanosleep(CLOCK_MONOTONIC,
 * TIMER_ABSTIME, ...). On the system clock (no audio, "clock_system", a host
 * without audio_clock, or once the audio ran out) it is the first nanosecond
 * at which kova_clock_now reaches kova_next_due_ticks at the rate set with
 * kova_set_rate; with the host's audio clock it assumes that clock runs at
 * the rate too. A moment already reached is reported as now. -1 when nothing
 * is due (see kova_next_due_ticks). */
KOVA_API int64_t kova_next_due_ns(kova_engine *engine) KOVA_NOEXCEPT;

/* Moves playback to target_ticks: a negative target seeks to 0, one past a
 * known duration to the duration. The demuxer goes to the key frame at or
 * before the target; every queue, decoder and held picture is emptied, the
 * host is told (hw_flush and hw_frame_free per stream, then audio_flush,
 * audio_discontinuity with the target, subtitle_clear), the end of the
 * source is forgotten (kova_eof turns 0), the clock is anchored at the
 * landing time and the epoch counts one more. With a software-decoded video
 * stream the engine then decodes forward and holds the first picture to show
 * for the next pump: fast = 0 (accurate) takes the first picture whose time
 * is no more than half a frame period before the target; any other fast
 * value takes the first picture decoded. An accurate seek asks the demuxer
 * for half a frame period after the target (a key frame there is the picture
 * to show) and, when the demuxer lands after that window, starts up to four
 * times earlier: one key-frame interval before the target (the largest gap
 * between two key packets read in a row so far; 1 s while none was), then
 * two, four and eight. Video packets before the first key packet after a
 * reposition are not decoded once the stream has shown flagged key packets.
 * The landing is bounded by work: at most 20,000 steps (a packet read or a
 * picture looked at), or four key-frame intervals counted in packets read
 * when that is more; a wall-clock limit of 60 s on the engine's clock is only
 * an outer guard. Without such a picture (no video, host decoding, failure,
 * end of the source, a limit reached) the seek lands on the clamped target.
 * The next kova_pump presents the landing picture at once, whatever the
 * clock says (never dropped as late, never waiting): a paused host pumps
 * until it is presented (kova_step does exactly that) and stops.
 * Returns 0; KOVA_E_ARG for a null engine or one without a source;
 * KOVA_E_CLOSED for a closed one; KOVA_E_SEEK when the demuxer refuses, with
 * the last error "av_seek_frame: <FFmpeg's text>", in which case nothing has
 * changed and playback goes on from where it was. A failure while landing
 * does not fail the seek (its message stays as the last error).
 * A live HLS source (FFmpeg's reader seeks in no live playlist): the
 * playlist is fetched and the target bounded to its window, from the start
 * of its first segment to the live edge (the start of the third segment
 * from its end); the source is then opened again at the segment holding
 * the target and its streams take the old ones' places, so selections,
 * decoders and times go on. Segment times come from the segments'
 * durations, counted from the segment playback started with (time 0).
 * KOVA_E_SEEK "live seek: ..." when the playlist cannot be fetched or its
 * streams changed; nothing has changed then.
 * A live DASH source the same: the manifest is fetched, the target bounded
 * to its window (from the start of the first segment of the first video
 * representation to the start of its third segment from the end; segment
 * times are the manifest's own, on the same timeline as the pictures) and
 * the source opened again at the segments holding the target. */
KOVA_API int kova_seek(kova_engine *engine, int64_t target_ticks, int32_t fast) KOVA_NOEXCEPT;

/* Frame step, for a paused host: presents exactly one picture at once,
 * whatever the clock. direction >= 0: the next picture (after a seek, the
 * landing picture); direction < 0: the picture before the one presented
 * last, by an accurate seek to it. The clock is then anchored at the
 * picture's time, so kova_play goes on from there; with audio selected, a
 * forward step also tells the host (audio_flush, audio_discontinuity at the
 * picture's time) and the audio written next starts at the picture (a step
 * writes no audio while it looks for its picture, and drops the audio read
 * meanwhile that ends before the picture on screen, so that any number of
 * steps reach the last picture).
 * kova_pump itself does not look at the paused state: while paused the
 * system clock still moves, so a paused host presents pictures with seeks
 * and steps only and otherwise does not pump. Returns 0 when a picture was
 * presented; 1 when there is none (the end of the stream going forward, the
 * first picture going back; nothing changes); KOVA_E_UNAVAILABLE with the
 * message "kova_step: no video stream plays"; the failures of kova_seek and
 * kova_pump; KOVA_E_ARG for a null engine, KOVA_E_CLOSED for a closed one.
 * Gives up (1) after 3 s without a picture. */
KOVA_API int kova_step(kova_engine *engine, int32_t direction) KOVA_NOEXCEPT;

/* Drops everything buffered without moving the source: queues, decoders,
 * held pictures (hw_flush, hw_frame_free), the host's audio (audio_flush,
 * then audio_discontinuity with the current clock). The end-of-source state,
 * the clock and the subtitles stay as they are; the epoch counts one more.
 * Returns 0, or KOVA_E_ARG for a null engine. */
KOVA_API int kova_flush(kova_engine *engine) KOVA_NOEXCEPT;

/* Media time in ticks where the last successful seek landed (see
 * kova_seek); 0 before any seek and for a null engine. */
KOVA_API int64_t kova_last_seek_landed_ticks(const kova_engine *engine) KOVA_NOEXCEPT;

/* Number of seeks and flushes since the source was opened (a refused seek
 * does not count); 0 for a null engine. */
KOVA_API uint32_t kova_source_epoch(const kova_engine *engine) KOVA_NOEXCEPT;

/* The status document, a JSON object without blanks, in the document buffer:
 *   {"playing","eof","rate" (three decimals),"clock_ticks" (one clock
 *   reading),"audio_delay_ticks","duration_ticks","presented","dropped",
 *   "repeated" (always 0),"hw_frames","sw_frames","max_drift_ms",
 *   "mean_abs_drift_ms" (three decimals: the largest and the mean distance,
 *   in ms, between the clock read right after each video_present and that
 *   picture's pts, over every presentation since open, seeks included; the
 *   mean is taken in whole ticks),
 *   "last_seek_landed_ticks","bytes_read","demux_guard_tripped","remote",
 *   "subs_scanned","backend" (the backend's name, "" without one),
 *   "selected":{"video","audio","sub_primary","sub_secondary"} (-1 for none),
 *   "fallbacks":[{"stream","reason","at_ticks"}...] (the logged fallbacks in
 *   order, at most 16; reason a KOVA_FALLBACK_* code; at_ticks the playback
 *   clock, kova_clock_now, when the stream left or skipped the host decoder:
 *   at its first use for KOVA_FALLBACK_PROBE and _OPEN, mid-play for
 *   _DECODE),
 *   "audio_out" ("pcm", or "bitstream:<codec>" followed by
 *   "audio_transport":{"rate","channels","bursts","bytes"} while the selected
 *   audio goes out as IEC 61937; "pcm" is followed by "audio_out_reason"
 *   once the selected stream has been decided as PCM: "not configured",
 *   "codec not in list", "no backend", "version 1 table", "no
 *   audio_configure_ex" (a version 2 table whose slot is null), "host
 *   declined", "muxer failed", "write failed" or "rate not 1" (a codec the
 *   list and the host's table would take as bitstream, while "audio_tempo" is
 *   on at a rate other than 1: bitstream cannot be stretched, so it plays as
 *   PCM and goes back to bitstream at rate 1, with audio_configure_ex asked
 *   again, once the stretched sound's tail has been written); a stream
 *   decided once keeps its decision until it is selected again, when it is
 *   decided afresh),
 *   "backend_abi" (0 without backend),
 *   "decoders":[{"index","software","open","fallback_reason"}...] (every
 *   video and audio stream in table order; "open" 1 while a decoder, host or
 *   software as "software" says, is open for the stream: 0 before its first
 *   use (decoders open lazily), and again after a host decoder ended at the
 *   end of the stream; software decoders stay open until kova_close;
 *   "fallback_reason" the last KOVA_FALLBACK_* code, 0 none),
 *   "tls_verify" (false when TLS peers are not verified),
 *   "audio_ended" (kova_audio_ended),
 *   "cut_short" (1 when the end of the source was read more than 1 s and
 *   more than 5 % of kova_duration_ticks before that duration: a file cut
 *   off, say; 0 otherwise, and until the end is read),
 *   "read_end_ticks" (the latest end, in ticks, of any packet read since the
 *   open or the last seek),
 *   "live_stalled" (a live source, "live" in the info document, whose
 *   playlist stopped: 1 when it stopped growing (a read waited past
 *   "read_timeout_ms" for a refresh, or the reader ran out of segments of a
 *   playlist without an end), 2 when it can no longer be fetched; the last
 *   error says which, see kova_pump; 0 otherwise, and again once a packet
 *   is read; for DASH the manifest, see kova_pump),
 *   "variant" (the "index" of the variant of an adaptive source that plays,
 *   as in the info document's "variants"; -1 for a source without variants),
 *   "variant_chosen" (the variant kova_select_variant fixed, -1 automatic),
 *   "throughput_bps" (bits per second of the segment fetches the last choice
 *   was made on: the lower of the newest fetch and the last three, of the
 *   timed reads for a DASH reader that fetches past the guard; 0 before
 *   any), "variant_switches" (switches from one variant to another
 *   completed), "fetched_bytes" (bytes of the playlists, segments and keys
 *   the source made the engine fetch after its own first open; of a DASH
 *   source on FFmpeg 5.1, whose reader fetches its segments itself, the
 *   manifest's alone),
 *   "next_due_ticks" (kova_next_due_ticks: -1 when nothing is due)}.
 * May call audio_clock. The text stays valid until the next call that writes
 * a document on the handle; the constant "{}" for a null engine or when
 * memory runs out. */
KOVA_API const char *kova_status_json(kova_engine *engine) KOVA_NOEXCEPT;

/* The buffer document, a JSON object without blanks, in the field buffer:
 *   {"video_packets","video_capacity","audio_packets","audio_capacity"
 *   (queue depth and capacity of the selected streams, 0 without one),
 *   "ahead_ticks" (how far the newest queued video packet lies past the
 *   clock, 0 when it does not or has no time),"bytes_read","source_size",
 *   "eof","demux_guard_tripped","epoch"}.
 * May call audio_clock. The text stays valid until the next call that writes
 * a field on the handle (kova_get_config among them); the constant "{}" for
 * a null engine or when memory runs out. */
KOVA_API const char *kova_buffer_status(kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Subtitles                                                                 */
/* ======================================================================== */

/* Every subtitle stream keeps all its cues in memory, in decoding order. The
 * embedded streams of a local source get theirs from one scan of the whole
 * source, made by the first call that needs cues (marked "may scan" below,
 * and the first subtitle rendering); it decodes only subtitle packets and
 * reads at most 200,000 of them. A path source is scanned through a second
 * demuxer opened on the same file: playback is not disturbed at all (no
 * audio_flush, discontinuity or epoch step). A host-I/O source is scanned
 * through playback's own reading, under a read deadline of 4 s: when
 * playback had already begun, the scan ends with an accurate seek to the
 * clock (the epoch counts it), otherwise it leaves the source at its start
 * with every queue empty; a scan the deadline cut off keeps its cues, and
 * the next call marked "may scan" goes on from where it stopped (the first
 * rendering does not). The embedded streams of a remote source are never
 * scanned: their cues arrive as the pump reads the packets of the selected
 * subtitle streams, also those a seek's landing reads past (a packet met
 * again after a seek is not stored twice: a cue with the same start, end
 * and text is found among all the stream's cues). A cue starts at its
 * packet's time plus the subtitle's own start delay; a cue of a picture
 * stream (PGS, DVB, DVD, XSUB; external .sup and VobSub files too) ends no
 * later than the stream's next cue starts, nor after the source's duration
 * (PGS events have no end of their own). Picture cues keep their packets,
 * not pixels: a picture is decoded when it is shown or drawn. A display set
 * may hold several pictures (two PGS objects, DVB regions): a cue holds them
 * all. A packet declaring a plane or picture of more pixels than
 * configuration "max_pixels", or a picture outside its plane, is not kept;
 * the handle's last error says so (-6, "subtitle stream N: ..."). The kept
 * packets count against the stream's byte limit.
 * Text that is not valid UTF-8 is read cue by cue as Windows-1252 (Latin-1
 * where that has no character); valid UTF-8 stays as it is, and the cue's
 * payload ("text") is kept as read.
 *
 * Limits of one stream's store: 65,536 subtitles (the empty cues that clear
 * a picture do not count; a stream holds at most twice as many entries),
 * 65,536 bytes of payload or event text per cue, and 64 MiB for all its
 * cues. A cue over a limit is dropped and counted in the stream document's
 * "cues_dropped"; the scan and the ingest record that as the last error
 * (-5 "subtitle stream N: K cues dropped at the store's limits (...)"),
 * although the call that triggered them succeeds. An external add over a
 * limit fails instead (see kova_add_external_subtitle).
 *
 * Times: every time reported here is the stored cue time plus the subtitle
 * delay; a cue is current while start <= clock - delay < end. Global cue
 * numbers count the cues of all subtitle streams in stream-table order. A
 * stream argument that is negative means the selected primary subtitle
 * stream. Apart from the limits above, none of these calls records a last
 * error of its own. */

/* Brings the subtitle overlay up to date for clock (ticks; the pump calls it
 * with the playback clock, a host may call it too). A slot (primary,
 * secondary) shows the cue current at clock minus the subtitle delay:
 * picture cues decoded and scaled from their subtitle plane (the stream's
 * "plane_w" x "plane_h") onto the rendering frame, text cues rendered with
 * libass for the rendering frame (the selected video's size, 1280 x 720
 * without one; only while configuration "sub_render" is on; scripts without
 * a header of their own are drawn in the "sub_style" look). Every overlay is
 * in the rendering frame's pixels. Whenever what either slot shows changes,
 * subtitle_overlay receives one overlay holding both (primary on top, in the
 * box around both):
 * straight-alpha RGBA, stride width * 4, lent for the call; start_ticks and
 * duration_ticks say for how long it holds. Text overlays (alone or with a
 * picture) are cut to the box holding their visible pixels and placed with x
 * and y on the frame they were rendered for, never the whole frame.
 * When neither slot shows anything any more, subtitle_clear is called.
 * Returns 0 when an overlay was presented, 1 when nothing new; -4 for a null
 * engine. Rendering failures (-3 with a message such as "libass rejected the
 * script") leave the slot empty and are not returned. */
KOVA_API int kova_render_subtitle(kova_engine *engine, int64_t clock_ticks) KOVA_NOEXCEPT;

/* Sets the subtitle delay in ticks, clamped to -6,000,000,000 ..
 * 6,000,000,000 (ten minutes); a positive delay shows subtitles later. The
 * next rendering presents the current cue again (an overlay on screen is
 * cleared when the backend has subtitle_clear). Returns 0, -4 for a null
 * engine. */
KOVA_API int kova_set_subtitle_delay(kova_engine *engine, int64_t delay_ticks) KOVA_NOEXCEPT;

/* The subtitle delay in ticks; 0 for a null engine. */
KOVA_API int64_t kova_subtitle_delay(const kova_engine *engine) KOVA_NOEXCEPT;

/* Number of cues over all subtitle streams; may scan. 0 for a null engine. */
KOVA_API int32_t kova_sub_count(kova_engine *engine) KOVA_NOEXCEPT;

/* Stream-table index of the stream holding global cue n; -1 for a null
 * engine, a negative n or one past the last cue. Never scans. */
KOVA_API int32_t kova_sub_index_at(const kova_engine *engine, int32_t n) KOVA_NOEXCEPT;

/* The document of global cue n, a JSON object without blanks, in the
 * document buffer: {"stream","start_ticks","end_ticks","kind" ("text" or
 * "image"),"w","h","x","y" (the box around the cue's pictures and its place
 * on the subtitle plane, 0 for text),"plane_w","plane_h" (that plane, 0 for
 * text),"rects" (pictures in the box, 0 for text),"text" (the packet's
 * payload),"ass" (the decoder's event line or text)}; may scan. The text stays valid until the next call
 * that writes a document on the handle; the constant "{}" for a null engine,
 * a negative n or one past the last cue. */
KOVA_API const char *kova_sub_json(kova_engine *engine, int32_t n) KOVA_NOEXCEPT;

/* The text of global cue n: its payload, else (no payload, or one that
 * starts with a NUL byte as MP4 text samples do) the decoder's text; may
 * scan.
 * Belongs to the cue and stays valid until the handle closes; the constant
 * "" for a null engine, a negative n, one past the last cue or a cue without
 * text (a picture). */
KOVA_API const char *kova_sub_text(kova_engine *engine, int32_t n) KOVA_NOEXCEPT;

/* Writes the text cues of stream that are current at some time of
 * from_ticks .. to_ticks (start <= to and end > from) into out as a JSON
 * array without blanks, sorted by start (equal starts in stored order):
 * [{"stream","ordinal" (index in the stream),"start_ms","end_ms",
 * "start_ticks","end_ticks","text" (the dialogue text with override tags
 * {...} removed, \N and \n as line feeds, \h as a blank, carriage returns
 * dropped),"ass" (the dialogue text as stored),"override" (only when the
 * host set one)}...]; "[]" when none. Never scans. Returns the number of
 * cues written; -4 when to_ticks < from_ticks, for a null engine, a null
 * out or out_len <= 0, and when the document and its NUL do not fit in
 * out_len bytes (out then holds ""); -6 when the stream is not a subtitle
 * stream (or none is selected); -5 when memory runs out. */
KOVA_API int32_t kova_sub_peek_window(kova_engine *engine, int32_t stream, int64_t from_ticks, int64_t to_ticks,
                                      char *out, int32_t out_len) KOVA_NOEXCEPT;

/* Writes the next cue of stream into out, one per call in stored order and
 * whatever the clock: {"stream","start_ticks","end_ticks","kind","text",
 * "ass"}. The first call after open starts at the first cue; the first call
 * after a seek starts at the first cue that ends after the landing time; may
 * scan. Returns 0 when a cue was written, 2 when there is no further cue; -4
 * for a null engine, a null out, out_len <= 0, or a document that does not
 * fit in out_len bytes with its NUL (out is left alone and the same cue comes
 * next time); -6 when the stream is not a subtitle stream. */
KOVA_API int kova_next_subtitle(kova_engine *engine, int32_t stream, char *out, int32_t out_len) KOVA_NOEXCEPT;

/* Replaces the text shown for cue ordinal of stream with text (UTF-8, at most
 * 8192 bytes; carriage returns are dropped and line feeds become ASS line
 * breaks); null removes the replacement. The text is copied. The slot showing
 * the stream presents it again at the next rendering. Returns 0; -4 for a
 * null engine or a text longer than 8192 bytes; -6 for a stream that is not
 * a subtitle stream or an ordinal out of range; -9 for a picture cue; -5
 * when memory runs out. */
KOVA_API int kova_sub_set_cue_override(kova_engine *engine, int32_t stream, int32_t ordinal,
                                       const char *text) KOVA_NOEXCEPT;

/* Removes the replacement texts of stream (every subtitle stream when
 * negative). Returns the number removed; -4 for a null engine; -6 when
 * stream is not a subtitle stream. */
KOVA_API int32_t kova_sub_clear_overrides(kova_engine *engine, int32_t stream) KOVA_NOEXCEPT;

/* Forced-only display for a rendering slot (0 primary, 1 secondary, -1
 * both): while on is non-zero the slot shows only forced cues, on screen and
 * burnt in. A cue is forced when its decoder marks it so (the forced flag of
 * PGS composition objects and of VobSub's forced display command) or when
 * its stream's disposition is forced (a text stream's cues are all forced or
 * none). The next rendering presents the slot afresh. Returns 0, or -4 for a
 * null engine or another slot. */
KOVA_API int kova_set_subtitle_forced_only(kova_engine *engine, int32_t slot, int32_t on) KOVA_NOEXCEPT;

/* 1 when the slot (0 or 1) shows forced cues only, else 0 (also for a null
 * engine or another slot). */
KOVA_API int32_t kova_subtitle_forced_only(const kova_engine *engine, int32_t slot) KOVA_NOEXCEPT;

/* The cue a subtitle-by-subtitle seek goes to from at_ticks (usually
 * kova_clock_now): with direction > 0 the first cue starting after at_ticks;
 * with direction < 0 the last one starting before it, or, while cues are
 * showing at at_ticks, the last one starting before the earliest of them (so
 * that stepping back leaves the cue on screen). Only cues that show
 * something count (not the empty cues that clear a picture); times are
 * delayed as everywhere here, and equal starts go in stored order. Writes
 * {"stream","ordinal","start_ticks","end_ticks","kind","forced","text"}
 * into out; a host then seeks to start_ticks. May scan. Returns 0 when a cue
 * was written, 2 when there is none in that direction; -4 for a null engine
 * or out, out_len <= 0, direction 0 or a document that does not fit; -6 when
 * the stream is not a subtitle stream. */
KOVA_API int kova_sub_step(kova_engine *engine, int32_t stream, int64_t at_ticks, int32_t direction, char *out,
                           int32_t out_len) KOVA_NOEXCEPT;

/* Adds a subtitle file (path or URL) as one more stream of the table: its
 * best subtitle stream is decoded completely now, and the new record is a
 * subtitle stream with "external" 1 and "file" the path's last component.
 * An URL is read under the open timeout (10 s when none is configured), a
 * path under the open timeout when one is configured. Text that is not valid
 * UTF-8 is read cue by cue as Windows-1252 (Latin-1 where that has no
 * character), so no cue is lost. A cue without a length of its own (none,
 * zero, or an end before its start) lasts 3 s. At most 8 files per handle.
 * The whole file or nothing: an add whose reading the deadline cuts off, or
 * that would read more than 64 MiB, or whose cues go past a limit of the
 * store, fails and keeps none of the cues read. Returns the new stream
 * index, or: -4 null engine or empty path; -5 "external subtitle: 8 already
 * added", "external subtitle: stream table full", "external subtitle: more
 * than 64 MiB to read", "external subtitle: cues beyond the store's limits
 * (...)" or out of memory; -11 "external subtitle: reading cut off at the
 * deadline (N ms)"; -2 "external subtitle open: ...", "external subtitle:
 * no stream info", "external subtitle: no subtitle stream"; -3 "external
 * subtitle: no decoder", "external subtitle: decoder open failed". A failed
 * add changes nothing but the last error.
 * Only subtitle formats are read (SubRip, ASS, WebVTT and FFmpeg's other
 * subtitle readers, .sup, VobSub, Matroska and MP4 with subtitle streams):
 * a playlist is refused whatever its name. What the file may reach follows
 * the rules of kova_open_path, with the engine's TLS settings.
 * The WebVTT subtitle renditions of an HLS master playlist (EXT-X-MEDIA
 * TYPE=SUBTITLES, which FFmpeg's HLS reader leaves out) are added this way
 * at the open, one stream each in the playlist's order after FFmpeg's
 * streams (they count against the 8): their media playlists and segments
 * are fetched under the source's rules and joined into one WebVTT text,
 * each segment's times moved by its X-TIMESTAMP-MAP (LOCAL is the MPEG-TS
 * time MPEGTS; without a map the times count from the source's start); the
 * stream's "file" is the rendition's NAME with ".vtt", its "language" and
 * "title" the rendition's LANGUAGE and NAME. A rendition that cannot be
 * read whole (a fetch fails, a segment is no WebVTT, more than 20,000
 * segments, a limit above) is left out without failing the open or leaving
 * an error. A live rendition holds the cues of the window read at the open. */
KOVA_API int kova_add_external_subtitle(kova_engine *engine, const char *path) KOVA_NOEXCEPT;

/* The same through the host's callbacks (read required, seek and size
 * optional; interrupt is asked between reads). The callbacks are called only
 * during this call. name guides the format probing ("sub.srt" when null or
 * empty) and is the stream's "file" ("external" when null). A read that
 * fails keeps the cues decoded before it (the host said the data ends); the
 * deadline (the open timeout, when configured) and the limits hold as above.
 * Results as above; a failed open is -2 "external subtitle (io) open: ...". */
KOVA_API int kova_add_external_subtitle_io(kova_engine *engine, const kova_io *io, const char *name) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Media tools                                                               */
/* ======================================================================== */

/* Grabs one picture of the selected video stream as RGBA: 4 bytes per pixel
 * (red, green, blue, alpha), rows packed without gaps (stride width x 4),
 * top row first. at_ticks is the media time; a negative one means the
 * engine clock (kova_clock_now). width or height below 1 take the stream's
 * own; a different size is scaled bilinearly. YUV pictures are read with
 * their own colour matrix and range.
 * The grab decodes with a private software decoder (with the threads of
 * "sw_threads", as playback's decoders) from the handle's own demultiplexer
 * and picks the first picture at or after at_ticks, landing as an accurate
 * kova_seek does: when the demuxer's seek lands after the key frame before
 * the time (MPEG-TS and MPEG-PS land on a later packet), it seeks again one
 * key-frame interval earlier (1 s while none was seen) and then twice, four
 * and eight times that, so that the picture is the one decoding from the
 * start gives for that time. The landing has the limits of the seek's:
 * work (20,000 steps or four key-frame intervals), with 60 s of wall-clock
 * time only as an outer guard. A source untouched since the open (nothing played, sought
 * or scanned) is decoded from its first packet, with what the probe read
 * ahead, when at_ticks is 0 or the source cannot seek (a pipe, host I/O
 * without seek); such a source that playback has read cannot go back:
 * KOVA_E_SEEK "grab: the source cannot seek back to the picture".
 * Afterwards playback is moved back to its clock as by an accurate kova_seek
 * to kova_clock_now (the host sees that seek's calls; everything buffered is
 * read again), on success and on failure alike once decoding was tried; a
 * failure of that seek leaves the grab's own result and message.
 * Returns the byte count width x 4 x height on success. When out is null or
 * out_size is below that count, returns the count and does nothing else (a
 * size query). Failures: KOVA_E_ARG for a null engine or one without a
 * source; KOVA_E_RANGE with "grab: no video stream" without a selected video
 * stream, and with "grab: WxH is too large (more than 2147483647 bytes of
 * RGBA)" when the count exceeds INT32_MAX (nothing is decoded or sought);
 * KOVA_E_OPEN when neither the arguments nor the stream give a size;
 * KOVA_E_CODEC with "grab: no software decoder", "grab: decoder open failed"
 * or "grab: swscale", and KOVA_E_CODEC without a message when no picture was
 * found (a time past the last picture); KOVA_E_SEEK with "grab: seek
 * failed"; KOVA_E_NOMEM when memory runs out. The handle's closed state is
 * not consulted. */
KOVA_API int kova_grab_frame(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height, void *out,
                             int32_t out_size) KOVA_NOEXCEPT;

/* kova_grab_frame that also reports the time of the picture it wrote (ticks
 * from the source start, at or after at_ticks) in *picture_ticks when it
 * succeeds; picture_ticks may be null. */
KOVA_API int kova_grab_frame_at(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height, void *out,
                                int32_t out_size, int64_t *picture_ticks) KOVA_NOEXCEPT;

/* Grabs as kova_grab_frame does and writes the picture to the file path as
 * kova_write_picture does: the name chooses the kind (".ppm" PPM,
 * ".jpg"/".jpeg" JPEG at quality 90, anything else PNG). path follows the
 * output rules of kova_combine_ex without "any_output": a plain file, new or
 * existing, not through a symbolic link, FFmpeg's "file" protocol (a
 * "file:" prefix is removed), and never the handle's own source (compared
 * by device and inode; a host-I/O source has no name to compare). The
 * picture is written into a hidden file beside it and renamed to path when
 * complete: a failed write leaves no file and an existing one unchanged.
 * Returns 1 for a PNG file, 2 for a PPM file, 3 for a JPEG file; the
 * failures of kova_grab_frame (KOVA_E_ARG also for a null path),
 * KOVA_E_NOMEM; KOVA_E_ARG with "grab: output is an input: <path>", "grab:
 * output is not a file: <path>", "grab: output is not a plain file: <path>",
 * "grab: output is a symbolic link: <path>" or "grab: output name too long:
 * <path>" (nothing decoded or sought); KOVA_E_CODEC with "grab: FFmpeg has
 * no PNG encoder" (or JPEG) or "grab: the PNG encoder refused the WxH
 * picture: <FFmpeg's text>" (FFmpeg's PNG encoder refuses pictures above
 * about 16k x 16k; no other kind is written instead and the file is left as
 * it was); KOVA_E_DEMUX with "grab: cannot write <path>" when the file
 * cannot be created or not all of it could be written. */
KOVA_API int kova_grab_frame_to_file(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height,
                                     const char *path) KOVA_NOEXCEPT;

/* kova_grab_frame_to_file with a JPEG quality (1 coarsest to 100 finest;
 * below 1 the default 90; ignored for PNG and PPM) and the picture's time
 * in *picture_ticks (may be null) as kova_grab_frame_at reports it. */
KOVA_API int kova_grab_frame_to_file_at(kova_engine *engine, int64_t at_ticks, int32_t width, int32_t height,
                                        const char *path, int32_t quality, int64_t *picture_ticks) KOVA_NOEXCEPT;

/* Writes an RGBA picture (width x height, rows width x 4 bytes apart) to the
 * file path as the grab does (the same output rules, written beside and
 * renamed into place): ".ppm" a binary PPM ("P6\n<width>
 * <height>\n255\n" and the red, green and blue bytes of every pixel), ".jpg"
 * or ".jpeg" a JPEG (full-range 4:2:0, quality 1-100, below 1 the default
 * 90), any other name a PNG made by FFmpeg's PNG encoder: RGB (24 bits a
 * pixel) when every pixel is opaque, RGBA otherwise. Needs no handle.
 * Returns 1 (PNG), 2 (PPM) or 3 (JPEG); KOVA_E_ARG for a null picture or
 * path, a size below 1 or above 2 GiB, or a path the output rules refuse;
 * KOVA_E_CODEC when FFmpeg has no
 * encoder for the kind or refuses the picture (nothing is written);
 * KOVA_E_NOMEM; KOVA_E_DEMUX when the file cannot be created or written
 * whole. */
KOVA_API int kova_write_picture(const void *rgba, int32_t width, int32_t height, const char *path,
                                int32_t quality) KOVA_NOEXCEPT;

/* Makes the file out_path from the best video stream of video_path and the
 * best audio stream of audio_path (FFmpeg's choice), copied packet by packet
 * without decoding and interleaved by decoding time (video first on equal
 * times). Every time of a track is moved by its input's start time (the
 * earliest of that file's streams), so that tracks of inputs that start
 * later (MPEG-TS) start at 0 and two tracks of one file keep their
 * distance. Video packets without any time (raw H.264 and HEVC) are
 * numbered at the stream's frame rate (25 fps when it has none), the first
 * ones before 0 by the decoder's reordering delay, with pts equal to dts, as
 * FFmpeg's stream copy numbers them. The output has exactly two streams,
 * video first. Inputs are file names or URLs as FFmpeg opens them, under
 * the rules of kova_open_path with the default configuration (TLS peers
 * verified against the system's bundle). format_name is an FFmpeg muxer name;
 * null, or a name FFmpeg does not know, lets the output name choose. Needs
 * no engine handle. The same as kova_combine_ex with no options, no
 * interrupt and no byte count: each input's open and probe is limited to
 * 15 s and each packet read to 5 s. */
KOVA_API int kova_combine(const char *video_path, const char *audio_path, const char *out_path,
                          const char *format_name) KOVA_NOEXCEPT;

/* kova_combine with options, an interrupt and the size written.
 * options_json is a JSON object or null (the defaults), with the keys:
 *   "open_timeout_ms"  15000  limit of each input's open and probe; 0 none
 *   "read_timeout_ms"  5000   limit of each packet read; 0 none
 *   "any_output"       false  true lets the output be something other than a
 *                             plain file (another protocol such as http, a
 *                             device, a FIFO, a symbolic link) and allows
 *                             muxers that write files of their own (image2,
 *                             segment, hls, dash, tee, ...); such outputs are
 *                             written where they are named.
 * interrupt (optional) is asked, with opaque, while an input is opened or
 * read; non-zero stops the combine ("interrupted"). It runs on the calling
 * thread. out_bytes (optional) receives the size of the file written, -1
 * when none was (on failure, and for a muxer that writes no file: "null").
 * The output: only FFmpeg's "file" protocol is written (a "file:" prefix is
 * allowed), and only a plain file, new or existing, not reached through a
 * symbolic link. An output that is an input (the same device and inode,
 * also when either is named with "file:" or inside cache:, async:,
 * subfile or concat:) is refused even with "any_output". The file is
 * written as a new hidden file in the output's folder
 * (".<name>.<8 hex digits>.part") and renamed to out_path only when all of
 * it was written: after a failure no file is left and an existing out_path
 * is unchanged.
 * Returns 0 when the whole file was written. Failures, with the text of
 * kova_combine_last_error (paths and URLs in messages are shown without
 * user, password, query and fragment):
 *   KOVA_E_ARG "null path"; "options: not a JSON object"; "output is an
 *   input: <out>", "output is not a file: <out>", "output is not a plain
 *   file: <out>", "output is a symbolic link: <out>", "output name too long:
 *   <out>", "the <muxer> muxer writes other files than <out>" (nothing is
 *   opened);
 *   KOVA_E_OPEN "open <path>: <reason>" (an input cannot be opened or probed;
 *   the reason is FFmpeg's text, "timed out" or "interrupted");
 *   KOVA_E_RANGE "no video in <video_path>" or "no audio in <audio_path>";
 *   KOVA_E_OPEN "no muxer for <out>"; KOVA_E_OPEN "write_header: the <muxer>
 *   muxer cannot store <codec> (video|audio of <path>)" or "write_header:
 *   <FFmpeg's text>"; KOVA_E_NOMEM "stream copy" or "av_packet_alloc";
 *   KOVA_E_DEMUX "read video|audio of <path>: <reason>" (a read that fails
 *   before the input's end: a cut connection, a read error, the read limit,
 *   the interrupt; only the end of the data ends an input), "write_frame
 *   (video|audio of <path>): <text>", "write_trailer: <text>", "cannot write
 *   <out>: <text>" (the file cannot be created, written, closed or renamed
 *   into place). */
KOVA_API int kova_combine_ex(const char *video_path, const char *audio_path, const char *out_path,
                             const char *format_name, const char *options_json, int (*interrupt)(void *opaque),
                             void *opaque, int64_t *out_bytes) KOVA_NOEXCEPT;

/* The message of the last failed kova_combine or kova_combine_ex on the
 * calling thread, "" after a success or before any call on that thread. Per
 * thread (thread-local storage): combines on other threads never replace it.
 * It stays valid until the thread's next combine or its end. */
KOVA_API const char *kova_combine_last_error(void) KOVA_NOEXCEPT;

/* Decodes the video stream stream_index (a position in the stream table)
 * from the first packet of the source to its end in software and lists an
 * MD5 of every picture in the layout of FFmpeg's framemd5 output, version 2:
 * ten header lines (the "#software" line always reads "Lavf63.1.102"; "#tb"
 * is the inverted average frame rate, else the stream's time base; "#sar"
 * the container's sample aspect ratio, else the bitstream's, 1/1 when
 * neither states one), then per picture
 *   "0, <time>, <time>, 1, <size>, <md5>" (times right-aligned in 10
 *   characters, duration and size in 8)
 * where time is the picture's time in that time base (rounded to the
 * nearest) and the MD5 covers its planes packed without row gaps. pix_fmt
 * names an FFmpeg pixel format to convert every picture to first (bilinear,
 * same size, YUV read with the picture's own matrix and range and a YUV or
 * gray target written with that same matrix, as FFmpeg's own conversion
 * does); null or "" hashes the decoder's own format. A host decoder of the
 * stream is closed (hw_close) and the stream stays on the software decoder;
 * its queue and the pending packet are dropped. Afterwards the source stands
 * at its end: seek before playing on.
 * Agreement with `ffmpeg -i SOURCE -map 0:v:0 -f framemd5 -`: from the fifth
 * line on, the "#dimensions" and "#sar" lines and every picture's size and
 * hash always; the "#tb" line and the times only for a source whose
 * pictures start at 0 and come at a constant rate (not MPEG-TS, MPEG-PS or
 * FLV, whose times start later, nor variable-rate files). With
 * KOVA_FRAMEMD5_FFMPEG_TIMES (kova_framemd5_ex) the times are FFmpeg's too:
 * shifted by the source's start time, in the time base of FFmpeg's guessed
 * frame rate, and made to rise as FFmpeg's variable-rate output does (a
 * picture less than 0.6 of a frame after the previous one takes the next
 * tick; one further back, such as a picture before the start, is left out).
 * A source untouched since the open (nothing played, sought or scanned) is
 * read from where the open left it, with the packets the probe read ahead;
 * any other is rewound to its start first, and when that is not possible
 * (a pipe or host I/O without seek that was read, or a refused seek) the
 * result is KOVA_E_SEEK with "framemd5: cannot rewind the source: ...".
 * The run has a budget of 200,000 steps, one step being a packet of the
 * stream or a listed picture (packets of other streams cost none); when it
 * runs out before the source ends the result is KOVA_E_RANGE with
 * "framemd5: the budget of 200000 steps ran out after N pictures: the
 * listing is cut short" (the listing holds those pictures).
 * Returns 0 when at least one picture was listed, 2 when none was;
 * KOVA_E_ARG for a null engine, a stream that is not video, a pix_fmt
 * FFmpeg does not know or cannot convert to, or unknown flags; KOVA_E_RANGE
 * for an index out of range (these leave the last listing, without a
 * message); the failure of opening the software decoder; KOVA_E_NOMEM;
 * KOVA_E_SEEK and the budget's KOVA_E_RANGE as above; KOVA_E_DEMUX with
 * "framemd5: av_read_frame: <FFmpeg's text>" when reading failed before the
 * end of the source (the listing holds the pictures up to there). A decoder
 * or conversion failure ends the listing early (0 or 2). */
KOVA_API int kova_framemd5(kova_engine *engine, int stream_index, const char *pix_fmt) KOVA_NOEXCEPT;

/* Flags of kova_framemd5_ex. */
#define KOVA_FRAMEMD5_FFMPEG_TIMES 1 /* "#tb" and times as FFmpeg's command line lists them */

/* kova_framemd5 with flags (0 or KOVA_FRAMEMD5_FFMPEG_TIMES). */
KOVA_API int kova_framemd5_ex(kova_engine *engine, int stream_index, const char *pix_fmt,
                              int32_t flags) KOVA_NOEXCEPT;

/* The listing of the last kova_framemd5 on the handle; "" for a null engine
 * or before any run. The text stays valid until the next kova_framemd5 on
 * the handle or kova_close. */
KOVA_API const char *kova_framemd5_text(kova_engine *engine) KOVA_NOEXCEPT;

/* ======================================================================== */
/* Fake backend                                                              */
/* ======================================================================== */

/* A backend built into the library that plays the host's part, so that the
 * whole pipeline runs and can be observed without a host: it decodes video
 * with FFmpeg behind the host-decoder slots as if in hardware, keeps a
 * simulated audio clock (the end of the audio written so far, at 48000 Hz
 * for PCM and at the transport rate for bitstream audio; it answers -1 before
 * the first write and after audio_flush), accepts bitstream audio for chosen
 * codecs, and records what it is asked to present. Each handle has its own
 * fake state and its own copy of the table; nothing is shared between
 * handles. The state lives until the next kova_install_fake_backend on the
 * handle or kova_close, even when another table is installed meanwhile. */

/* Creates a fake state from options, attaches it to the handle (releasing a
 * state attached earlier, whose log and counters are lost) and installs the
 * fake table ("fake", abi 2) as the handle's backend. options is a JSON
 * object or null; it is read during the call. A text that is not a JSON
 * object leaves every default, as does a member of the wrong type. Members
 * (exact names; the first member with a name counts):
 *   "hw" (text): codecs the fake host decoder accepts, comma separated,
 *     leading blanks of each name skipped: "h264", "hevc", "av1", "vp9",
 *     "mpeg2video" (or "mpeg2"), "all"; none by default;
 *   "hw_fail_frame" (integer N): the N-th hw_receive call of the state fails
 *     once (N > 0), making the engine go on in software;
 *   "spdif" (text): codecs accepted as bitstream audio, separated by commas
 *     or blanks, "all" for any; none by default;
 *   "abi" (integer): 1 installs the table as version 1, without its two
 *     version 2 slots.
 * Returns the result of kova_install_backend (0); KOVA_E_ARG for a null
 * engine; KOVA_E_NOMEM when memory runs out, in which case the handle keeps
 * its earlier fake state and backend. */
KOVA_API int kova_install_fake_backend(kova_engine *engine, const char *options) KOVA_NOEXCEPT;

/* The fake's log, a JSON object without blanks:
 *   {"presented","audio_writes","frames":[pts of every presented picture, in
 *   ticks relative to the source start, in order],"hw":[1 for a host
 *   picture, 0 for a software one, per entry of "frames"],
 *   "subtitles":[{"pts" (start ticks),"w","h"} per overlay],
 *   "audio":{"spdif" (the codec accepted as bitstream, "" while the audio is
 *   PCM),"transport_rate","transport_channels","configure_ex","refused",
 *   "pcm_configures","bursts","burst_bytes","preamble_ok","preamble_bad",
 *   "discontinuities"}}.
 * The text belongs to the fake state and stays valid until the next call of
 * this function for the handle, the next kova_install_fake_backend or
 * kova_close. Returns the constant "{}" for a null engine or one without
 * fake state. */
KOVA_API const char *kova_fake_log_json(kova_engine *engine) KOVA_NOEXCEPT;

/* Stores the last overlay's width, height, position and hash (32-bit FNV-1a
 * over the first width x 4 bytes of every row; 2166136261 for an empty or
 * null bitmap) through the pointers that are not null; all five are 0 before
 * the first overlay. Returns 0; KOVA_E_UNAVAILABLE for a null engine or
 * one without fake state, writing nothing. */
KOVA_API int kova_fake_last_overlay(const kova_engine *engine, int32_t *width, int32_t *height, int32_t *x,
                                    int32_t *y, uint32_t *hash) KOVA_NOEXCEPT;

/* Number of video_present calls the fake received; 0 for a null engine or
 * one without fake state. */
KOVA_API int kova_fake_video_frames(const kova_engine *engine) KOVA_NOEXCEPT;

/* Stores, through the pointers that are not null: calls, the video_present
 * plus audio_write calls; dropped and repeated, always 0 (the engine's own
 * counts are in the status document); overlays, the subtitle_overlay calls.
 * Returns 0; KOVA_E_UNAVAILABLE for a null engine or one without fake
 * state, writing nothing. */
KOVA_API int kova_fake_counters(const kova_engine *engine, int32_t *calls, int32_t *dropped, int32_t *repeated,
                                int32_t *overlays) KOVA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KOVA_H */
