// Opening, probing and closing a source, and the host I/O adapter.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/av_ptr.h"
#include "core/decode.h"
#include "describe/describe.h"
#include "core/av.h"
#include "engine/adaptive.h"
#include "engine/engine.h"
#include "engine/lifecycle.h"
#include "pipeline/pipeline.h"

namespace {

int interrupt_cb(void *opaque)
{
    auto *e = static_cast<kova_engine *>(opaque);
    if (!e) return 0;
    if (e->open_deadline_ns && kova_now_ns() > e->open_deadline_ns) return 1;
    // The limit of one packet read holds for network sources FFmpeg reads
    // itself too: a server that stops sending must not block a pump or a
    // seek without end. (Host-I/O reads are limited by the read adapter;
    // local files do not stall, and their subtitle scan has no limit.)
    if (e->remote && !e->avio && e->read_deadline_ns && kova_now_ns() > e->read_deadline_ns) return 1;
    const kova_callback_scope busy(e);
    if (e->io.interrupt && e->io.interrupt(e->io.opaque)) return 1;
    return 0;
}

// Position the host's source is at, or negative when it cannot say.
int64_t host_tell(kova_engine *e)
{
    const kova_callback_scope busy(e);
    return e->io.seek ? e->io.seek(e->io.opaque, 0, SEEK_CUR) : -1;
}

int io_read_shim(void *opaque, uint8_t *buf, int size)
{
    auto *e = static_cast<kova_engine *>(opaque);
    if (!e || !e->io.read) return AVERROR_EOF;
    const kova_callback_scope busy(e);
    if (e->io.interrupt && e->io.interrupt(e->io.opaque)) return AVERROR_EXIT;
    if (e->read_deadline_ns && kova_now_ns() > e->read_deadline_ns) return AVERROR_EXIT;
    // libavformat does not consult the interrupt callback between reads of a
    // custom I/O context, so the open deadline is enforced here as well: a
    // host that trickles its data cannot stretch the open past its limit.
    if (e->open_deadline_ns && kova_now_ns() > e->open_deadline_ns) return AVERROR_EXIT;
    if (e->eof_latched) {
        // Once the host said the data ended, it is not asked again until the
        // position moves back before that end.
        if (!e->io.seek) return AVERROR_EOF;
        int64_t pos = host_tell(e);
        if (pos < 0 || pos >= e->eof_pos) return AVERROR_EOF;
        e->eof_latched = 0;
    }
    int n = e->io.read(e->io.opaque, buf, size);
    // A read error reaches the demuxer in the middle of whatever it was
    // parsing, and what it parsed is lost; a transient one is asked again
    // once at once instead.
    if (n < 0) n = e->io.read(e->io.opaque, buf, size);
    if (n < 0) return AVERROR(EIO);
    if (n > 0) {
        // A host that claims more than it was asked for gets no more than the
        // buffer holds: the extra bytes cannot have been stored.
        if (n > size) n = size;
        e->bytes_read += n;
        return n;
    }
    if (e->io.seek) {
        int64_t pos = host_tell(e);
        if (pos >= 0) {
            e->eof_latched = 1;
            e->eof_pos = pos;
        }
    }
    return kova::compat::io_end_of_data;
}

int64_t io_seek_shim(void *opaque, int64_t offset, int whence)
{
    auto *e = static_cast<kova_engine *>(opaque);
    if (!e || !e->io.seek) return -1;
    const kova_callback_scope busy(e);
    if (whence == AVSEEK_SIZE) return e->io.size ? e->io.size(e->io.opaque) : -1;
    int64_t r = e->io.seek(e->io.opaque, offset, whence & ~AVSEEK_FORCE);
    if (r >= 0 && e->eof_latched && r < e->eof_pos) e->eof_latched = 0;
    return r;
}

kova_engine *engine_new(const char *config_json)
{
    auto *e = static_cast<kova_engine *>(calloc(1, sizeof(kova_engine)));
    if (!e) return nullptr;
    kova_cfg_defaults(&e->cfg);
    e->sel_video = e->sel_audio = e->sel_sub_primary = e->sel_sub_secondary = -1;
    e->rate = 1.0;
    e->source_size = -1;
    kova_cfg_parse(&e->cfg, config_json);
    return e;
}

// A nested fetch read whole is receiving data: the source is not stalled,
// and the read limit starts again.
void fetch_progress(void *opaque)
{
    auto *e = static_cast<kova_engine *>(opaque);
    if (e->read_deadline_ns) kova_arm_read_deadline(e);
}

// Every segment of a playlist is a fetch of its own through the guard,
// which reads and measures it whole; none is requested before it is needed.
void one_fetch_per_segment(kova::dict *opts)
{
    opts->set("http_persistent", "0");
    opts->set("http_multiple", "0");
}

void arm_open_deadline(kova_engine *e, bool network)
{
    const int32_t ms = kova_open_timeout_ms(&e->cfg, network);
    if (ms > 0) e->open_deadline_ns = kova_now_ns() + kova_ns_from_ms(ms);
}

// A copy of url with its scheme in lower case when the scheme has capitals
// (RFC 3986 allows them, FFmpeg's protocol lookup does not); null when there
// is nothing to change or no memory, and the url is used as it is.
char *lower_scheme(const char *url)
{
    size_t n = 0;
    bool upper = false;
    while (url[n] && (isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' || url[n] == '-' || url[n] == '.')) {
        if (isupper(static_cast<unsigned char>(url[n]))) upper = true;
        n++;
    }
    if (!upper || n == 0 || strncmp(url + n, "://", 3) != 0) return nullptr;
    char *copy = strdup(url);
    if (!copy) return nullptr;
    for (size_t i = 0; i < n; i++) copy[i] = static_cast<char>(tolower(static_cast<unsigned char>(copy[i])));
    return copy;
}

// Opens the container and probes it; on failure records the thread's
// open error, releases the engine and returns null.
kova_engine *finish_open(kova_engine *e, const char *url, AVDictionary **options, const char *what)
{
    int r = avformat_open_input(&e->fmt, url, nullptr, options);
    if (r < 0) {
        // avformat_open_input frees the context it was given on failure.
        e->fmt = nullptr;
        // A refusal of the guard says what was refused.
        char text[700];
        if (const char *reason = kova_net_guard_reason(&e->net_guard)) {
            snprintf(text, sizeof text, "%s: %s", what, reason);
            what = text;
        }
        kova_set_err_av(e, KOVA_E_OPEN, r, what);
        kova_set_open_err(KOVA_E_OPEN, r, what);
        e->open_deadline_ns = 0;
        kova_close(e);
        return nullptr;
    }
    // FFmpeg's stream probing takes a read cut off at the deadline for the
    // end of the data and carries on: a probe that ran past the deadline is
    // a failed one, whatever it answered.
    if (kova_probe(e) < 0 || (e->open_deadline_ns && kova_now_ns() > e->open_deadline_ns)) {
        kova_set_open_err(KOVA_E_OPEN, 0, "probe failed");
        e->open_deadline_ns = 0;
        kova_close(e);
        return nullptr;
    }
    // The manifest of an adaptive source, under the same deadline.
    kova_adaptive_probe(e);
    e->open_deadline_ns = 0;
    // A read error the probe passed over must not end playback at the
    // first read.
    kova_io_clear_error(e);
    // The system clock starts at media time 0 now: a host that pumps before
    // its first play would otherwise have every picture judged against the
    // raw monotonic time, and dropped.
    e->clock_base_ticks = 0;
    e->clock_base_ns = kova_now_ns();
    return e;
}

} // namespace

KOVA_EXPORT kova_engine *kova_open_path(const char *url, const char *config_json) noexcept
{
    if (!url || !*url) return nullptr;
    kova_engine *e = engine_new(config_json);
    if (!e) return nullptr;
    avformat_network_init();
    e->fmt = avformat_alloc_context();
    if (!e->fmt) {
        kova_close(e);
        return nullptr;
    }
    e->fmt->interrupt_callback.callback = interrupt_cb;
    e->fmt->interrupt_callback.opaque = e;
    char *lowered = lower_scheme(url);
    if (lowered) url = lowered;

    // Every source FFmpeg reaches by another protocol than "file" is a
    // network source.
    kova_net_guard_init(&e->net_guard, &e->cfg, url);
    e->net_guard.progress = fetch_progress;
    e->net_guard.progress_opaque = e;
    e->net_guard.first_manifest = kova_adaptive_first_manifest;
    e->net_guard.first_manifest_opaque = e;
    const bool network = e->net_guard.cls != KOVA_SOURCE_FILE;
    e->remote = network ? 1 : 0;
    if (e->cfg.remote == 0 || e->cfg.remote == 1) e->remote = e->cfg.remote;
    arm_open_deadline(e, network);
    if (kova_net_guard_install(e->fmt, &e->net_guard) < 0) {
        free(lowered);
        kova_close(e);
        return nullptr;
    }

    // TLS settings and headers are given to every open, this one included,
    // by the guard.
    kova::dict opts;
    if (e->net_guard.cls == KOVA_SOURCE_HTTP) {
        opts.set("reconnect", "1");
        opts.set("reconnect_streamed", "1");
        opts.set("reconnect_delay_max", "5");
        one_fetch_per_segment(&opts);
    }
    kova_engine *opened = finish_open(e, url, opts.out(), "avformat_open_input");
    free(lowered);
    return opened;
}

KOVA_EXPORT kova_engine *kova_open_io(const kova_io *io, const char *name, const char *config_json) noexcept
{
    if (!io || !io->read) return nullptr;
    kova_engine *e = engine_new(nullptr);
    if (!e) return nullptr;
    e->io = *io;
    kova_cfg_parse(&e->cfg, config_json);
    e->remote = e->cfg.remote == 0 || e->cfg.remote == 1 ? e->cfg.remote : 1;
    e->source_size = io->size ? io->size(io->opaque) : -1;

    avformat_network_init();
    e->io_buffer = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(e->cfg.read_size)));
    if (!e->io_buffer) {
        kova_close(e);
        return nullptr;
    }
    e->avio = avio_alloc_context(e->io_buffer, e->cfg.read_size, 0, e, io_read_shim, nullptr, io_seek_shim);
    if (!e->avio) {
        av_freep(&e->io_buffer);
        kova_close(e);
        return nullptr;
    }
    e->fmt = avformat_alloc_context();
    if (!e->fmt) {
        kova_close(e);
        return nullptr;
    }
    e->fmt->pb = e->avio;
    e->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    e->fmt->interrupt_callback.callback = interrupt_cb;
    e->fmt->interrupt_callback.opaque = e;
    kova_net_guard_init(&e->net_guard, &e->cfg, nullptr);
    if (kova_net_guard_install(e->fmt, &e->net_guard) < 0) {
        kova_close(e);
        return nullptr;
    }
    if (e->source_size > 0) {
        // A host may report any size; 16 times it must not overflow.
        constexpr int64_t floor = 67108864;
        int64_t sixteen = e->source_size > INT64_MAX / 16 ? INT64_MAX : 16 * e->source_size;
        e->byte_limit = sixteen > floor ? sixteen : floor;
    }
    arm_open_deadline(e, false);
    kova::dict opts;
    one_fetch_per_segment(&opts);
    return finish_open(e, name && *name ? name : "input", opts.out(), "avformat_open_input(io)");
}

void kova_io_clear_error(kova_engine *e)
{
    if (e && e->fmt && e->fmt->pb) {
        e->fmt->pb->error = 0;
        e->fmt->pb->eof_reached = 0;
    }
}

int kova_probe(kova_engine *e)
{
    int r = kova_find_stream_info(e->fmt, e->cfg.max_pixels);
    if (r < 0) return kova_set_err_av(e, KOVA_E_OPEN, r, "avformat_find_stream_info");

    if (e->fmt->duration > 0)
        e->duration_ticks = kova_ticks_from_us(e->fmt->duration);
    if (e->fmt->start_time != AV_NOPTS_VALUE) {
        e->start_time_ticks = kova_ticks_from_us(e->fmt->start_time);
        e->start_time_us = e->fmt->start_time;
    }

    e->nb_streams = 0;
    for (unsigned i = 0; i < e->fmt->nb_streams && e->nb_streams < KOVA_MAX_STREAMS; i++) {
        kova_stream *s = &e->streams[e->nb_streams];
        memset(s, 0, sizeof *s);
        s->index = static_cast<int32_t>(i);
        s->st = e->fmt->streams[i];
        s->kind = kova_kind_of(s->st->codecpar->codec_type);
        kova_q_init(&s->queue, e->cfg.video_queue);
        kova_q_set_byte_limit(&s->queue, e->cfg.queue_bytes);
        kova_hdr_from_params(s);
        e->nb_streams++;
        // A queue without storage refuses every packet, and the pump would
        // keep the first one pending for ever.
        if (!s->queue.items) return kova_set_err(e, KOVA_E_NOMEM, "packet queue allocation failed");
    }

    // A PQ or HLG stream whose container carries no static metadata: the
    // first decoded picture usually brings it.
    kova_hdr_probe_frames(e);

    kova_select_defaults(e);
    kova_variants_start(e);
    return 0;
}

KOVA_EXPORT int kova_nb_streams(const kova_engine *e) noexcept
{
    return e ? e->nb_streams : 0;
}

KOVA_EXPORT int64_t kova_duration_ticks(const kova_engine *e) noexcept
{
    return e ? e->duration_ticks : 0;
}

KOVA_EXPORT int64_t kova_start_time_ticks(const kova_engine *e) noexcept
{
    return e ? e->start_time_ticks : 0;
}

KOVA_EXPORT int64_t kova_bytes_read(const kova_engine *e) noexcept
{
    return e ? e->bytes_read : 0;
}
