// What a source may make FFmpeg open on its behalf (see nested_open.h).
//
// FFmpeg's HLS reader opens playlists, segments and keys through the format
// context's io_open and hands every one of them the HTTP options of the
// first connection (headers included) but not its TLS settings; 5.1's DASH
// reader opens only its manifest there and its segments with connections
// of its own. The hook below is the one place where each open is decided.
// Such a DASH reader is held by its manifest, which the hook checks at the
// first open (see compat.h): to the source's origin when it has headers to
// send, to https from https.
#include "core/nested_open.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/av.h"
#include "core/config.h"
#include "core/dash_urls.h"
#include "core/ticks.h"
#include "core/url.h"

namespace {

constexpr const char *kFileProtocols = "file,crypto,data";
constexpr const char *kHttpProtocols = "http,https,tls,tcp,crypto,data";

// Demuxers an external subtitle may be read with: the subtitle formats,
// the containers subtitles come in, and the MPEG reader VobSub reads its
// pictures with. Playlists are not among them.
constexpr const char *kSubtitleFormats =
    "srt,ass,webvtt,subviewer,subviewer1,microdvd,mpl2,mpsub,jacosub,sami,realtext,stl,pjs,vplayer,aqtitle,lrc,scc,"
    "sup,dvbsub,vobsub,mpeg,matroska,mov";

// CA bundles tried, in this order, for https when no "ca_file" is set.
constexpr const char *kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem",
                                          "/etc/pki/tls/certs/ca-bundle.crt"};

const kova_cfg &config_of(const kova_net_guard *g)
{
    static const kova_cfg defaults = [] {
        kova_cfg c{};
        kova_cfg_defaults(&c);
        return c;
    }();
    return g->cfg ? *g->cfg : defaults;
}

const char *protocols_of(int32_t cls)
{
    switch (cls) {
    case KOVA_SOURCE_FILE: return kFileProtocols;
    case KOVA_SOURCE_HTTP: return kHttpProtocols;
    default: return nullptr;
    }
}

// "scheme://host:port" of an http or https URL with the port the scheme
// implies, in lower case; false for any other URL.
bool origin_of(const char *url, char *out, size_t size)
{
    char proto[16], host[256];
    int port = -1;
    av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, nullptr, 0, url);
    for (char *p = proto; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    for (char *p = host; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    const bool https = strcmp(proto, "https") == 0;
    if (!https && strcmp(proto, "http") != 0) return false;
    if (!host[0]) return false;
    if (port < 0) port = https ? 443 : 80;
    snprintf(out, size, "%s://%s:%d", proto, host, port);
    return true;
}

bool is_https(const char *url)
{
    return strncasecmp(url, "https:", 6) == 0;
}

bool is_http_url(const char *url)
{
    return strncasecmp(url, "http:", 5) == 0 || is_https(url);
}

// The URL an http(s) context ended at after the server's redirects; empty
// when it cannot say.
void final_location(AVIOContext *pb, char *out, size_t size)
{
    out[0] = '\0';
    uint8_t *loc = nullptr;
    if (av_opt_get(pb, "location", AV_OPT_SEARCH_CHILDREN, &loc) >= 0 && loc) {
        snprintf(out, size, "%s", reinterpret_cast<char *>(loc));
        av_free(loc);
    }
}

int refuse(kova_net_guard *g, const char *why, const char *url)
{
    // Only the scheme and host of the URL: a query may hold a secret.
    char proto[16] = "", host[256] = "";
    int port = -1;
    av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, nullptr, 0, url);
    if (host[0]) snprintf(g->refused, sizeof g->refused, "%s (%s://%s)", why, proto, host);
    else snprintf(g->refused, sizeof g->refused, "%s (%s)", why, proto[0] ? proto : "path");
    return AVERROR(EPERM);
}

// The options every open of this guard gets: the protocols its class may
// use, TLS settings, the read limit, and the headers for the source's own
// origin only.
int fill_options(const kova_net_guard *g, const char *url, const char *allowed, bool headers, AVDictionary **d)
{
    const kova_cfg &c = config_of(g);
    int r = 0;
    if (allowed) r = av_dict_set(d, "protocol_whitelist", allowed, 0);
    av_dict_set(d, "headers", nullptr, 0);
    const char *proto = avio_find_protocol_name(url);
    if (proto && strcmp(proto, "file") == 0) return r; // the file protocol takes none of the network options
    if (r >= 0 && c.ca_file[0]) {
        r = av_dict_set(d, "ca_file", c.ca_file, 0);
    } else if (r >= 0) {
        // Also for http: a redirect may lead to https.
        for (const char *path : kSystemBundles) {
            if (FILE *f = fopen(path, "rb")) {
                fclose(f);
                r = av_dict_set(d, "ca_file", path, 0);
                break;
            }
        }
    }
    if (r >= 0) r = av_dict_set(d, "tls_verify", c.tls_verify ? "1" : "0", 0);
    if (r >= 0 && headers && c.http_headers[0]) r = av_dict_set(d, "headers", c.http_headers, 0);
    return r;
}

bool same_origin(const kova_net_guard *g, const char *url)
{
    char o[sizeof g->origin];
    return g->origin[0] && origin_of(url, o, sizeof o) && strcmp(o, g->origin) == 0;
}

// --- nested fetches read whole ---------------------------------------------

constexpr int kWholeChunk = 64 * 1024;
constexpr int kServeBuffer = 32 * 1024; // FFmpeg's own I/O buffer size

// A nested fetch read whole: its bytes, and the connection for what lies
// beyond the limit.
struct whole_body {
    const AVClass *cls; // first: FFmpeg's option lookups on the context (cookies, location) reach the connection
    AVIOContext *inner;
    uint8_t *data;
    int64_t size;
    int64_t pos;
    int error;          // what ended the read before the end, 0 none
    bool complete;      // the body ended within the limit
};

void *whole_child_next(void *obj, void *prev)
{
    return prev ? nullptr : static_cast<whole_body *>(obj)->inner;
}

const AVClass *whole_class()
{
    static const AVClass c = [] {
        AVClass k{};
        k.class_name = "kova_fetch";
        k.item_name = av_default_item_name;
        k.version = LIBAVUTIL_VERSION_INT;
        k.child_next = whole_child_next;
        return k;
    }();
    return &c;
}

int whole_read(void *opaque, uint8_t *buf, int size)
{
    auto *w = static_cast<whole_body *>(opaque);
    if (w->pos < w->size) {
        const int n = static_cast<int>(w->size - w->pos < size ? w->size - w->pos : size);
        memcpy(buf, w->data + w->pos, static_cast<size_t>(n));
        w->pos += n;
        return n;
    }
    if (w->error) return w->error;
    if (w->complete) return AVERROR_EOF;
    const int n = avio_read_partial(w->inner, buf, size);
    return n == 0 ? AVERROR_EOF : n;
}

int64_t whole_seek(void *opaque, int64_t offset, int whence)
{
    auto *w = static_cast<whole_body *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return w->complete ? w->size : avio_size(w->inner);
    if (!w->complete) return AVERROR(ENOSYS);
    const int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? w->pos + offset : w->size + offset;
    if (to < 0 || to > w->size) return AVERROR(EINVAL);
    w->pos = to;
    return to;
}

bool is_playlist(const char *url)
{
    const char *end = url + strcspn(url, "?#");
    const size_t n = static_cast<size_t>(end - url);
    return (n >= 5 && strncasecmp(end - 5, ".m3u8", 5) == 0) || (n >= 4 && strncasecmp(end - 4, ".m3u", 4) == 0) ||
           (n >= 4 && strncasecmp(end - 4, ".mpd", 4) == 0);
}

bool is_dash_manifest(const char *url)
{
    const char *end = url + strcspn(url, "?#");
    return end - url >= 4 && strncasecmp(end - 4, ".mpd", 4) == 0;
}

void note_fetch(kova_net_guard *g, const char *url, int64_t bytes, int64_t ns)
{
    kova_fetch_stats &f = g->fetch;
    f.fetches++;
    f.bytes += bytes;
    // A key or a DASH initialization segment takes the time of a request,
    // not of its bytes: timed, it would say the network is slow.
    if (is_playlist(url) || bytes < KOVA_FETCH_TIMED_MIN) return;
    kova_fetch_add_timed(&f, bytes, ns);
}

// Reads the body of the opened *pb whole (up to the limit), times it from
// started_ns, and puts a context serving it in *pb. 0, or a negative code
// with *pb closed.
int read_whole(kova_net_guard *g, AVIOContext **pb, const char *url, int64_t started_ns, bool counted = true)
{
    auto *w = static_cast<whole_body *>(av_mallocz(sizeof(whole_body)));
    auto *buffer = static_cast<uint8_t *>(av_malloc(kServeBuffer));
    if (!w || !buffer) {
        av_free(w);
        av_free(buffer);
        avio_closep(pb);
        return AVERROR(ENOMEM);
    }
    w->cls = whole_class();
    w->inner = *pb;
    int64_t cap = 0;
    // A playlist that keeps being fetched is no progress of the media: a
    // live playlist that stopped growing must still run into the limit.
    const bool media = !is_playlist(url);
    while (w->size < KOVA_FETCH_WHOLE_LIMIT) {
        if (cap - w->size < kWholeChunk) {
            const int64_t grown = cap ? cap * 2 : 4 * kWholeChunk;
            auto *data = static_cast<uint8_t *>(av_realloc(w->data, static_cast<size_t>(grown)));
            if (!data) {
                w->error = AVERROR(ENOMEM);
                break;
            }
            w->data = data;
            cap = grown;
        }
        const int n = avio_read(w->inner, w->data + w->size, kWholeChunk);
        if (n == AVERROR_EOF || n == 0) {
            w->complete = true;
            break;
        }
        if (n < 0) {
            w->error = n;
            break;
        }
        w->size += n;
        if (media && g->progress) g->progress(g->progress_opaque);
    }
    if (counted) note_fetch(g, url, w->size, kova_now_ns() - started_ns);
    if (w->error && w->size == 0) {
        const int r = w->error;
        avio_closep(&w->inner);
        av_free(w->data);
        av_free(w);
        av_free(buffer);
        *pb = nullptr;
        return r;
    }
    AVIOContext *outer = avio_alloc_context(buffer, kServeBuffer, 0, w, whole_read, nullptr, whole_seek);
    if (!outer) {
        avio_closep(&w->inner);
        av_free(w->data);
        av_free(w);
        av_free(buffer);
        *pb = nullptr;
        return AVERROR(ENOMEM);
    }
    outer->av_class = w->inner->av_class;
    outer->seekable = w->complete ? AVIO_SEEKABLE_NORMAL : 0;
    *pb = outer;
    return 0;
}

void close_whole(AVIOContext *pb)
{
    auto *w = static_cast<whole_body *>(pb->opaque);
    avio_closep(&w->inner);
    av_free(w->data);
    av_free(w);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

// The first open of an http(s) source whose reader turns out to be DASH's,
// on a release where that reader opens its segments itself: the manifest is
// read whole and refused when a URL in it leaves the source's origin; else
// the context is handed on rewound, its bytes in its buffer (as FFmpeg's
// probe leaves one). FFmpeg closes the first context with avio_close, so it
// stays the protocol's own. 0, or a negative code with *pb closed and the
// refusal recorded.
int check_dash_manifest(kova_net_guard *g, AVFormatContext *s, AVIOContext **pb, const char *url)
{
    const AVInputFormat *fmt = s->iformat;
    // The same probe as FFmpeg's next (same data, rewound into the context's
    // buffer), so both agree on the reader.
    if (!fmt && av_probe_input_buffer2(*pb, &fmt, url, s, 0, s->format_probesize) < 0) return 0;
    if (!fmt || strcmp(fmt->name, "dash") != 0) return 0;
    if (avio_seek(*pb, 0, SEEK_SET) != 0) return 0; // FFmpeg cannot read it from the start either
    uint8_t *data = nullptr;
    int64_t size = 0, cap = 0;
    int r = 0;
    while (size <= KOVA_FETCH_WHOLE_LIMIT) {
        if (cap - size < kWholeChunk) {
            auto *grown = static_cast<uint8_t *>(av_realloc(data, static_cast<size_t>(cap ? cap * 2 : 4 * kWholeChunk)));
            if (!grown) {
                r = AVERROR(ENOMEM);
                break;
            }
            data = grown;
            cap = cap ? cap * 2 : 4 * kWholeChunk;
        }
        const int n = avio_read(*pb, data + size, kWholeChunk);
        if (n == AVERROR_EOF || n == 0) break;
        if (n < 0) {
            r = n;
            break;
        }
        size += n;
    }
    if (r < 0) {
        // The read failed as FFmpeg's own would have.
    } else if (size > KOVA_FETCH_WHOLE_LIMIT) {
        snprintf(g->refused, sizeof g->refused, "DASH manifest too large to check refused");
        r = AVERROR(EPERM);
    } else {
        r = kova_net_guard_check_dash(g, url, reinterpret_cast<const char *>(data), static_cast<size_t>(size));
    }
    if (r < 0) {
        av_free(data);
        avio_closep(pb);
        return r;
    }
    // The whole body becomes the context's buffer, read from its start.
    AVIOContext *c = *pb;
    av_free(c->buffer);
    c->buffer = c->buf_ptr = data;
    c->buffer_size = static_cast<int>(cap);
    c->buf_end = data + size;
    c->pos = size;
    c->eof_reached = 0;
    return 0;
}

int guard_io_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options)
{
    auto *g = static_cast<kova_net_guard *>(s->opaque);
    if (!g || !url) return AVERROR(EPERM);
    if (flags & AVIO_FLAG_WRITE) return refuse(g, "writing refused", url);
    const kova_cfg &c = config_of(g);

    const char *allowed = protocols_of(g->cls);
    if (g->cls == KOVA_SOURCE_CALLBACK) {
        if (!c.io_nested_open) return refuse(g, "nested open of a callback source refused", url);
        allowed = kHttpProtocols;
    }
    const char *proto = avio_find_protocol_name(url);
    if (!proto) return refuse(g, "unknown protocol", url);
    // A network source of another protocol opens itself; nothing it names
    // is opened for it.
    if (g->cls == KOVA_SOURCE_NETWORK && s->pb) return refuse(g, "nested open refused", url);
    if (allowed && av_match_list(proto, allowed, ',') <= 0) return refuse(g, "protocol not allowed for this source", url);

    // An encrypted HLS segment is "crypto+URL": the URL decides.
    const size_t skip = strncasecmp(url, "crypto+", 7) == 0 || strncasecmp(url, "crypto:", 7) == 0 ? 7 : 0;
    const char *inner = url + skip;
    const char *target = url;
    const int64_t started_ns = kova_now_ns();
    // Decided before the open: the first open's pb is the context's own,
    // filled in below.
    const bool nested = s->pb != nullptr;
    char moved[2048];
    char rebuilt[2048 + 8];
    const bool headers = c.http_headers[0] && g->cls == KOVA_SOURCE_HTTP && is_http_url(inner) && same_origin(g, inner);
    bool moved_headers = headers;
    if (headers) {
        // FFmpeg follows redirects itself and sends the headers on every
        // hop: a request without them finds out where the server sends the
        // reader first, and the headers go only where that is the source's
        // own origin.
        AVDictionary *probe_opts = nullptr;
        if (!skip) av_dict_copy(&probe_opts, options ? *options : nullptr, 0);
        int r = fill_options(g, inner, allowed, false, &probe_opts);
        AVIOContext *probe = nullptr;
        if (r >= 0) r = avio_open2(&probe, inner, flags, &s->interrupt_callback, &probe_opts);
        av_dict_free(&probe_opts);
        if (r >= 0) {
            final_location(probe, moved, sizeof moved);
            avio_closep(&probe);
            if (moved[0] && strcmp(moved, inner) != 0) {
                if (is_https(inner) && !is_https(moved)) return refuse(g, "redirect from https to http refused", moved);
                moved_headers = same_origin(g, moved);
                snprintf(rebuilt, sizeof rebuilt, "%.*s%s", static_cast<int>(skip), url, moved);
                target = rebuilt;
            }
        } else if (r == AVERROR_EXIT) {
            return r;
        }
    }

    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options ? *options : nullptr, 0);
    int r = fill_options(g, target, allowed, moved_headers, &opts);
    if (r >= 0) r = avio_open2(pb, target, flags, &s->interrupt_callback, &opts);
    // What the guard added and the protocols did not take is not the
    // caller's to see (nor to free: a caller without options would not).
    for (const char *key : {"protocol_whitelist", "ca_file", "tls_verify", "headers"}) av_dict_set(&opts, key, nullptr, 0);
    if (options) {
        av_dict_free(options);
        *options = opts;
    } else {
        av_dict_free(&opts);
    }
    if (r < 0) {
        // The first open reports itself; a nested one (a key, a segment) is
        // named, without what its URL may carry.
        if (s->pb) {
            char shown[400], text[AV_ERROR_MAX_STRING_SIZE] = {};
            kova_url_display(inner, shown, sizeof shown);
            av_strerror(r, text, sizeof text);
            snprintf(g->failed, sizeof g->failed, "cannot open %s (%s)", shown, text);
        }
        return r;
    }
    if (is_https(target)) {
        final_location(*pb, moved, sizeof moved);
        if (moved[0] && !is_https(moved)) {
            avio_closep(pb);
            return refuse(g, "redirect from https to http refused", moved);
        }
    }
    if (!nested && kova::compat::dash_reader_opens_segments_itself && g->cls == KOVA_SOURCE_HTTP && !skip &&
        is_http_url(inner)) {
        r = check_dash_manifest(g, s, pb, url);
        if (r < 0) return r;
    }
    if (s->pb && g->nb_opened < 8 && strlen(inner) < sizeof g->opened[0])
        snprintf(g->opened[g->nb_opened++], sizeof g->opened[0], "%s", inner);
    // A nested fetch over the network is read whole at once: its time is
    // the network's, and the reader then takes it at its own pace.
    if (nested && is_http_url(inner)) return read_whole(g, pb, inner, started_ns);
    if (!nested && g->first_manifest && !g->first_pb && is_http_url(inner) && is_dash_manifest(inner)) {
        r = read_whole(g, pb, inner, started_ns, false);
        if (r >= 0) {
            s->flags |= AVFMT_FLAG_CUSTOM_IO;
            g->first_pb = *pb;
            g->first_manifest(g->first_manifest_opaque, *pb);
        }
    }
    return r;
}

int guard_io_close(AVFormatContext *, AVIOContext *pb)
{
    if (pb && pb->read_packet == whole_read) {
        close_whole(pb);
        return 0;
    }
    return avio_close(pb);
}

} // namespace

bool kova_url_origin(const char *url, char *out, size_t size)
{
    return url && out && size && origin_of(url, out, size);
}

void kova_fetch_add_timed(kova_fetch_stats *f, int64_t bytes, int64_t ns)
{
    const int slot = static_cast<int>(f->segments % KOVA_FETCH_LOG);
    f->log_bytes[slot] = bytes;
    f->log_ns[slot] = ns > 0 ? ns : 1;
    f->segments++;
    f->segment_bytes += bytes;
}

int64_t kova_fetch_throughput(const kova_fetch_stats *f, int n)
{
    if (!f || n <= 0) return 0;
    if (n > KOVA_FETCH_LOG) n = KOVA_FETCH_LOG;
    if (n > f->segments) n = static_cast<int>(f->segments);
    int64_t bytes = 0, ns = 0;
    for (int i = 0; i < n; i++) {
        const int slot = static_cast<int>((f->segments - 1 - i) % KOVA_FETCH_LOG);
        bytes += f->log_bytes[slot];
        ns += f->log_ns[slot];
    }
    if (ns <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(bytes) * 8.0 * 1e9 / static_cast<double>(ns));
}

bool kova_fetched_body(AVIOContext *pb, const uint8_t **data, int64_t *size)
{
    if (!pb || pb->read_packet != whole_read) return false;
    const auto *w = static_cast<const whole_body *>(pb->opaque);
    if (!w->complete) return false;
    *data = w->data;
    *size = w->size;
    return true;
}

int kova_fetched_replace(AVIOContext *pb, const char *data, size_t size)
{
    if (!pb || pb->read_packet != whole_read || pb->buf_ptr != pb->buffer || pb->buf_end != pb->buffer)
        return AVERROR(EINVAL);
    auto *w = static_cast<whole_body *>(pb->opaque);
    auto *copy = static_cast<uint8_t *>(av_malloc(size ? size : 1));
    if (!copy) return AVERROR(ENOMEM);
    memcpy(copy, data, size);
    av_free(w->data);
    w->data = copy;
    w->size = static_cast<int64_t>(size);
    w->pos = 0;
    w->complete = true;
    w->error = 0;
    return 0;
}

void kova_fetched_close(AVIOContext **pb)
{
    if (!pb || !*pb) return;
    guard_io_close(nullptr, *pb);
    *pb = nullptr;
}

void kova_net_guard_close_first(kova_net_guard *g)
{
    if (g) kova_fetched_close(&g->first_pb);
}

int kova_net_guard_check_dash(kova_net_guard *g, const char *url, const char *text, size_t size)
{
    if (!kova::compat::dash_reader_opens_segments_itself || !g || g->cls != KOVA_SOURCE_HTTP || !url) return 0;
    // The reader sends the source's headers with every segment: with headers
    // configured it is held to their origin. Without, another host learns
    // nothing it should not (FFmpeg's HTTP client keeps cookies to their
    // domains), and only a step down from https is refused.
    char any_host[16];
    const char *origin = g->origin;
    if (!config_of(g).http_headers[0]) {
        snprintf(any_host, sizeof any_host, "%s://*", is_https(url) ? "https" : "http");
        origin = any_host;
    }
    kova_dash_check check{};
    if (kova_dash_urls_allowed(url, origin, text, size, &check)) return 0;
    snprintf(g->refused, sizeof g->refused, "%.80s (%.199s)", check.why, check.shown);
    return AVERROR(EPERM);
}

void kova_net_guard_forget_opens(kova_net_guard *g)
{
    if (g) g->nb_opened = 0;
}

const char *kova_net_guard_reason(const kova_net_guard *g)
{
    if (!g) return nullptr;
    if (g->refused[0]) return g->refused;
    return g->failed[0] ? g->failed : nullptr;
}

bool kova_url_is_network(const char *url)
{
    if (!url) return false;
    // "subfile," and "crypto:" name another URL: what they read decides.
    if (strncasecmp(url, "subfile,", 8) == 0) return true;
    const char *proto = avio_find_protocol_name(url);
    if (proto) return strcmp(proto, "file") != 0;
    // A scheme FFmpeg does not know: not a local path either.
    size_t n = 0;
    while (isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' || url[n] == '-' || url[n] == '.') n++;
    return n > 0 && strncmp(url + n, "://", 3) == 0;
}

void kova_net_guard_init(kova_net_guard *g, const kova_cfg *cfg, const char *url)
{
    *g = kova_net_guard{};
    g->cfg = cfg;
    if (!url) {
        g->cls = KOVA_SOURCE_CALLBACK;
    } else if (origin_of(url, g->origin, sizeof g->origin)) {
        g->cls = KOVA_SOURCE_HTTP;
    } else {
        g->origin[0] = '\0';
        g->cls = kova_url_is_network(url) ? KOVA_SOURCE_NETWORK : KOVA_SOURCE_FILE;
    }
}

int kova_net_guard_install(AVFormatContext *fmt, kova_net_guard *g)
{
    fmt->opaque = g;
    fmt->io_open = guard_io_open;
    fmt->io_close2 = guard_io_close;
    // Readers that make contexts of their own (concat, VobSub) copy these
    // lists but not the hook.
    const char *allowed = g->cls == KOVA_SOURCE_CALLBACK
                              ? (g->cfg && g->cfg->io_nested_open ? kHttpProtocols : "none")
                              : protocols_of(g->cls);
    if (allowed) {
        av_freep(&fmt->protocol_whitelist);
        fmt->protocol_whitelist = av_strdup(allowed);
        if (!fmt->protocol_whitelist) return AVERROR(ENOMEM);
    }
    if (g->subtitles) {
        av_freep(&fmt->format_whitelist);
        fmt->format_whitelist = av_strdup(kSubtitleFormats);
        if (!fmt->format_whitelist) return AVERROR(ENOMEM);
    }
    return 0;
}

int32_t kova_open_timeout_ms(const kova_cfg *cfg, bool network)
{
    if (cfg && cfg->open_timeout_set) return cfg->open_timeout_ms;
    if (cfg && cfg->open_timeout_ms > 0) return cfg->open_timeout_ms;
    return network ? KOVA_NETWORK_OPEN_TIMEOUT_MS : 0;
}

int kova_guarded_open_input(AVFormatContext **fmt, const kova_cfg *cfg, const char *url)
{
    auto *g = static_cast<kova_net_guard *>(av_mallocz(sizeof(kova_net_guard)));
    if (!*fmt) *fmt = avformat_alloc_context();
    if (!g || !*fmt) {
        avformat_free_context(*fmt);
        *fmt = nullptr;
        av_free(g);
        return AVERROR(ENOMEM);
    }
    kova_net_guard_init(g, cfg, url);
    int r = kova_net_guard_install(*fmt, g);
    if (r < 0) {
        avformat_free_context(*fmt);
        *fmt = nullptr;
        av_free(g);
        return r;
    }
    r = avformat_open_input(fmt, url, nullptr, nullptr); // frees the context on failure
    if (r < 0) av_free(g);
    return r;
}

void kova_guarded_close(AVFormatContext **fmt)
{
    if (!fmt || !*fmt) return;
    void *g = (*fmt)->opaque;
    avformat_close_input(fmt);
    av_free(g);
}
