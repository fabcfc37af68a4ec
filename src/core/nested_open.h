// What a source may make FFmpeg open on its behalf. Every format context the
// engine makes carries one guard: its io_open hook sees the first open of a
// path or URL and every nested one (playlists, segments, keys, references)
// and decides by the class of the source which protocols it may reach, which
// TLS settings and limits the open gets, and whether the configured HTTP
// headers go with it.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct kova_cfg;

enum kova_source_class : int32_t {
    KOVA_SOURCE_FILE = 0,     // a local path: file, crypto, data
    KOVA_SOURCE_HTTP = 1,     // http(s): http, https, tls, tcp, crypto, data
    KOVA_SOURCE_NETWORK = 2,  // another protocol (rtmp, rtsp, srt, ftp, tcp...): its own open only
    KOVA_SOURCE_CALLBACK = 3, // host callbacks: no nested open unless "io_nested_open"
};

// Deadline of an open of a network source when the host set no
// "open_timeout_ms" of its own.
constexpr int32_t KOVA_NETWORK_OPEN_TIMEOUT_MS = 30000;

// What the nested fetches of a source (playlists, segments, keys over
// http(s)) cost. Each one is read whole as it opens and timed from its
// request to its last byte, so that its throughput is the network's and not
// the pace at which playback reads it.
constexpr int KOVA_FETCH_LOG = 8;
constexpr int64_t KOVA_FETCH_TIMED_MIN = 4096;                // smaller media fetches are not timed
constexpr int64_t KOVA_FETCH_WHOLE_LIMIT = 32 * 1024 * 1024; // larger bodies are read on as they are asked for

struct kova_fetch_stats {
    int64_t fetches;        // nested http(s) fetches
    int64_t bytes;          // bytes they brought
    int64_t segments;       // of them, media (no playlist) of KOVA_FETCH_TIMED_MIN bytes or more: these are timed
    int64_t segment_bytes;
    int64_t log_bytes[KOVA_FETCH_LOG]; // the last media fetches, newest at (segments - 1) % KOVA_FETCH_LOG
    int64_t log_ns[KOVA_FETCH_LOG];
};

// Logs a timed media fetch (or a like measurement) of bytes in ns.
void kova_fetch_add_timed(kova_fetch_stats *stats, int64_t bytes, int64_t ns);

// Bits per second over the last n media fetches (at most KOVA_FETCH_LOG);
// 0 while there are none.
int64_t kova_fetch_throughput(const kova_fetch_stats *stats, int n);

struct kova_net_guard {
    int32_t cls;          // kova_source_class
    int32_t subtitles;    // the context reads an external subtitle: subtitle demuxers only
    char origin[320];     // "scheme://host:port" of an http(s) source, lower case; empty otherwise
    const kova_cfg *cfg;  // TLS settings, headers and limits; null gives the defaults
    char refused[300];    // why the last open was refused; empty when none was
    char failed[600];     // the last nested open that failed and FFmpeg's reason; empty when none did
    // The first nested opens that succeeded, URLs as asked for: where an
    // HLS reader started its reading. kova_net_guard_forget_opens empties it.
    char opened[8][1024];
    int32_t nb_opened;
    kova_fetch_stats fetch;
    // Called while a segment (no playlist) is being read whole and data
    // arrives (a source that sends is not stalled); null for none.
    void (*progress)(void *opaque);
    void *progress_opaque;
    // Called with the source's own open when it is an http(s) URL whose
    // path ends in ".mpd", read whole (its bytes not counted in fetch): the
    // engine may serve FFmpeg's reader another body with
    // kova_fetched_replace. Null for none. FFmpeg would close that open
    // with avio_close, which cannot close a context read whole: the format
    // context takes it as its custom I/O, and the guard keeps it in
    // first_pb until kova_net_guard_close_first (after the context).
    void (*first_manifest)(void *opaque, AVIOContext *pb);
    void *first_manifest_opaque;
    AVIOContext *first_pb;
};

void kova_net_guard_close_first(kova_net_guard *guard);

void kova_net_guard_forget_opens(kova_net_guard *guard);

// A nested http(s) fetch of the hook is read whole: kova_fetched_body
// gives its bytes (false when pb is no such fetch or its body did not end
// within the limit), kova_fetched_replace has pb serve data instead from
// its start (pb not read from yet: 0, or a negative FFmpeg error), and
// kova_fetched_close closes a context the hook opened.
bool kova_fetched_body(AVIOContext *pb, const uint8_t **data, int64_t *size);
int kova_fetched_replace(AVIOContext *pb, const char *data, size_t size);
void kova_fetched_close(AVIOContext **pb);

// On a release whose DASH reader opens its segments itself (compat.h), for
// an http(s) source: checks the manifest text fetched from url (the
// source's own address) as the hook checks it at the first open. 0 when
// every URL it names stays on the source's origin (or nothing needs
// checking); else AVERROR(EPERM) with the refusal in guard->refused.
int kova_net_guard_check_dash(kova_net_guard *guard, const char *url, const char *text, size_t size);

// Classifies url (null for a host-callback source) and fills the guard.
void kova_net_guard_init(kova_net_guard *guard, const kova_cfg *cfg, const char *url);

// The reason an open of a context with this guard failed, for its message:
// what the guard refused, else the nested open (a key, a segment) that
// failed; null when neither happened.
const char *kova_net_guard_reason(const kova_net_guard *guard);

// "scheme://host:port" of an http or https URL, in lower case, with the
// port its scheme implies; false for any other URL.
bool kova_url_origin(const char *url, char *out, size_t size);

// True for a source FFmpeg reaches by another protocol than "file".
bool kova_url_is_network(const char *url);

// Installs the guard's hooks and whitelists on a format context made with
// avformat_alloc_context; the guard must outlive the context. 0, or a
// negative FFmpeg error when memory ran out.
int kova_net_guard_install(AVFormatContext *fmt, kova_net_guard *guard);

// The open deadline in milliseconds for a source of this class: the
// configured one when the host set one (0 = none), the network default for
// a network source otherwise, none for a local one.
int32_t kova_open_timeout_ms(const kova_cfg *cfg, bool network);

// A demuxer context whose guard it owns, for the tools that open files of
// their own: kova_guarded_open_input opens url in *fmt (a context from
// avformat_alloc_context, or null to have one made; the context and its
// guard are freed on failure) and kova_guarded_close closes both.
int kova_guarded_open_input(AVFormatContext **fmt, const kova_cfg *cfg, const char *url);
void kova_guarded_close(AVFormatContext **fmt);
