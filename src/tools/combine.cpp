// Combine: the best video stream of one file and the best audio stream of
// another, copied packet by packet into one new container, interleaved by
// decoding time, each starting at 0. Nothing is decoded.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/av_ptr.h"
#include "core/decode.h"
#include "core/nested_open.h"
#include "core/json_read.h"
#include "core/url.h"
#include "engine/engine.h"
#include "tools/outfile.h"

namespace {

// The text behind kova_combine_last_error, one per thread: a combine has no
// handle to keep it in, and combines on other threads must not replace it.
thread_local char g_combine_err[1024];

int fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
int fail(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_combine_err, sizeof g_combine_err, format, ap);
    va_end(ap);
    return code;
}

// A path or URL as messages show it: without credentials and query.
struct shown {
    char text[512];
    explicit shown(const char *url) { kova_url_display(url, text, sizeof text); }
};

// FFmpeg's text for an error code.
struct av_text {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    explicit av_text(int error) { av_strerror(error, text, sizeof text); }
};

// What the caller may set: limits of the inputs' open and of each read, and
// whether outputs other than plain files are allowed.
struct combine_options {
    int32_t open_timeout_ms = 15000;
    int32_t read_timeout_ms = 5000;
    int32_t any_output = 0;
};

bool read_options(const char *json, combine_options *o)
{
    if (!json || !*json) return true;
    try {
        kova::json::document doc;
        if (!kova::json::parse_object(doc, json)) return false;
        int32_t n;
        if (const auto *v = kova::json::member(doc, "open_timeout_ms"); v && kova::json::low32(*v, &n))
            o->open_timeout_ms = n < 0 ? 0 : n;
        if (const auto *v = kova::json::member(doc, "read_timeout_ms"); v && kova::json::low32(*v, &n))
            o->read_timeout_ms = n < 0 ? 0 : n;
        if (const auto *v = kova::json::member(doc, "any_output"); v && v->IsBool()) o->any_output = v->GetBool();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The deadline of the wait in progress and the caller's interrupt, asked by
// FFmpeg while it waits for an input.
struct watch {
    int (*interrupt)(void *opaque);
    void *opaque;
    int64_t deadline_ns = 0;  // 0: none
    bool interrupted = false;
    bool timed_out = false;

    void arm(int32_t ms)
    {
        timed_out = false;
        deadline_ns = ms > 0 ? kova_add_sat(kova_now_ns(), static_cast<int64_t>(ms) * 1000000) : 0;
    }

    static int callback(void *opaque)
    {
        auto *w = static_cast<watch *>(opaque);
        if (w->interrupt && w->interrupt(w->opaque)) w->interrupted = true;
        else if (w->deadline_ns && kova_now_ns() >= w->deadline_ns) w->timed_out = true;
        return w->interrupted || w->timed_out;
    }

    // Why a call failed, when this watch stopped it: "interrupted" or "timed
    // out"; otherwise FFmpeg's text.
    const char *reason(int error, av_text *text) const
    {
        if (interrupted) return "interrupted";
        if (timed_out) return "timed out";
        *text = av_text(error);
        return text->text;
    }
};

struct input_deleter {
    void operator()(AVFormatContext *f) const noexcept { kova_guarded_close(&f); }
};
using input_ptr = std::unique_ptr<AVFormatContext, input_deleter>;

// The output context, with the file this operation opened for it.
struct output_deleter {
    void operator()(AVFormatContext *f) const noexcept
    {
        if (f->pb && !(f->oformat->flags & AVFMT_NOFILE)) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
using output_ptr = std::unique_ptr<AVFormatContext, output_deleter>;

// Opens and probes an input within the open limit: null with the code in
// *code and the message set on failure.
input_ptr open_input(const char *path, watch *w, const combine_options &o, int *code)
{
    *code = KOVA_E_OPEN;
    AVFormatContext *f = avformat_alloc_context();
    if (!f) {
        *code = fail(KOVA_E_NOMEM, "open %s: out of memory", shown(path).text);
        return nullptr;
    }
    f->interrupt_callback = {watch::callback, w};
    w->arm(o.open_timeout_ms);
    av_text text(0);
    int r = kova_guarded_open_input(&f, nullptr, path); // frees f on failure
    if (r < 0) {
        fail(KOVA_E_OPEN, "open %s: %s", shown(path).text, w->reason(r, &text));
        return nullptr;
    }
    input_ptr in(f);
    r = kova_find_stream_info(f, KOVA_MAX_PIXELS_DEFAULT);
    if (r < 0) {
        fail(KOVA_E_OPEN, "open %s: %s", shown(path).text, w->reason(r, &text));
        return nullptr;
    }
    return in;
}

// One input of the copy: the chosen stream, its output stream and the packet
// read ahead of the other input.
struct lane {
    AVFormatContext *in;
    AVStream *src;
    AVStream *dst;
    AVPacket *pkt;
    const char *path;
    const char *kind;  // "video" or "audio"
    bool pending = false;
    bool ended = false;
    // Every track starts at 0: the input's start time (the earliest of its
    // streams, so that two tracks of one file keep their distance) is taken
    // off each time, in the stream's time base.
    int64_t offset = 0;
    // Packets without times (raw H.264 and HEVC): numbered at the frame
    // rate, the first ones before 0 by the decoder's reordering delay, as
    // FFmpeg's stream copy numbers them; pts = dts.
    int64_t numbered = 0;
    int64_t frame_ticks = 0;

    void start(int64_t start_us)
    {
        offset = start_us != AV_NOPTS_VALUE ? av_rescale_q(start_us, AV_TIME_BASE_Q, src->time_base) : 0;
        AVRational rate = src->avg_frame_rate.num > 0 ? src->avg_frame_rate : src->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        frame_ticks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), src->time_base));
        numbered = -static_cast<int64_t>(src->codecpar->video_delay);
    }

    // The pending packet's times as they are written: numbered when it has
    // none, then moved by the start time.
    void stamp()
    {
        if (pkt->dts == AV_NOPTS_VALUE && pkt->pts == AV_NOPTS_VALUE &&
            src->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            pkt->dts = pkt->pts = numbered * frame_ticks;
            if (pkt->duration <= 0) pkt->duration = frame_ticks;
            numbered++;
            return;
        }
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= offset;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= offset;
    }

    // Reads up to the next packet of the chosen stream. Only the end of the
    // data ends the input: a read that fails (a connection cut, a disk
    // error, the limit or the interrupt) fails the combine, and a demuxer
    // that reports the end after its I/O failed is not believed. 0 or a
    // negative code with the message set.
    int fill(watch *w, const combine_options &o)
    {
        while (!pending && !ended) {
            w->arm(o.read_timeout_ms);
            const int r = av_read_frame(in, pkt);
            if (r >= 0) {
                if (pkt->stream_index == src->index) {
                    pending = true;
                    stamp();
                } else {
                    av_packet_unref(pkt);
                }
                continue;
            }
            const int io_error = in->pb ? in->pb->error : 0;
            if (r == AVERROR_EOF && io_error >= 0 && !w->interrupted && !w->timed_out) {
                ended = true;
                break;
            }
            av_text text(0);
            const int error = r == AVERROR_EOF && io_error < 0 ? io_error : r;
            return fail(KOVA_E_DEMUX, "read %s of %s: %s", kind, shown(path).text, w->reason(error, &text));
        }
        return 0;
    }
};

int copy_packets(AVFormatContext *out, lane &video, lane &audio, watch *w, const combine_options &o)
{
    for (;;) {
        if (int r = video.fill(w, o); r < 0) return r;
        if (int r = audio.fill(w, o); r < 0) return r;
        lane *next;
        if (video.pending && audio.pending)
            next = av_compare_ts(video.pkt->dts, video.src->time_base, audio.pkt->dts, audio.src->time_base) <= 0
                       ? &video
                       : &audio;
        else if (video.pending) next = &video;
        else if (audio.pending) next = &audio;
        else return 0;

        next->pending = false;
        av_packet_rescale_ts(next->pkt, next->src->time_base, next->dst->time_base);
        next->pkt->stream_index = next->dst->index;
        next->pkt->pos = -1;
        // The interleaving writer takes the packet's data over.
        if (const int r = av_interleaved_write_frame(out, next->pkt); r < 0)
            return fail(KOVA_E_DEMUX, "write_frame (%s of %s): %s", next->kind, shown(next->path).text,
                        av_text(r).text);
    }
}

// Streams the muxer cannot store are named before the header is tried:
// FFmpeg's own refusal only says "Invalid argument".
int check_codecs(const AVFormatContext *oc, AVStream *const src[2], const char *const paths[2])
{
    static const char *const kinds[2] = {"video", "audio"};
    for (int i = 0; i < 2; i++) {
        const AVCodecID id = src[i]->codecpar->codec_id;
        if (avformat_query_codec(oc->oformat, id, FF_COMPLIANCE_NORMAL) == 0)
            return fail(KOVA_E_OPEN, "write_header: the %s muxer cannot store %s (%s of %s)", oc->oformat->name,
                        avcodec_get_name(id), kinds[i], shown(paths[i]).text);
    }
    return 0;
}

// Copies into the file (or URL) target; the checks on the output are done.
// *bytes is the size of what was written (left alone without a file).
int write_output(AVFormatContext *oc, const char *target, AVStream *const src[2], const char *const paths[2],
                 AVFormatContext *vin, AVFormatContext *ain, watch *w, const combine_options &o, int64_t *bytes)
{
    AVStream *dst[2] = {};
    for (int i = 0; i < 2; i++) {
        dst[i] = avformat_new_stream(oc, nullptr);
        if (!dst[i] || avcodec_parameters_copy(dst[i]->codecpar, src[i]->codecpar) < 0)
            return fail(KOVA_E_NOMEM, "stream copy");
        dst[i]->codecpar->codec_tag = 0;
        dst[i]->time_base = src[i]->time_base;
    }
    if (int r = check_codecs(oc, src, paths); r < 0) return r;

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        if (const int r = avio_open(&oc->pb, target, AVIO_FLAG_WRITE); r < 0)
            return fail(KOVA_E_DEMUX, "cannot write %s: %s", shown(oc->url).text, av_text(r).text);
    }
    if (const int r = avformat_write_header(oc, nullptr); r < 0)
        return fail(KOVA_E_OPEN, "write_header: %s", av_text(r).text);

    int result = 0;
    {
        kova::packet_ptr vpkt = kova::make_packet();
        kova::packet_ptr apkt = kova::make_packet();
        if (!vpkt || !apkt) {
            result = fail(KOVA_E_NOMEM, "av_packet_alloc");
        } else {
            lane video{vin, src[0], dst[0], vpkt.get(), paths[0], "video"};
            lane audio{ain, src[1], dst[1], apkt.get(), paths[1], "audio"};
            video.start(vin->start_time);
            audio.start(ain->start_time);
            result = copy_packets(oc, video, audio, w, o);
        }
    }

    // Only a complete trailer makes a playable file (an MP4 without its
    // index does not play), and only a successful close puts the last
    // bytes on the disk.
    const int trailer = av_write_trailer(oc);
    if (trailer < 0 && result == 0) result = fail(KOVA_E_DEMUX, "write_trailer: %s", av_text(trailer).text);
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        const int64_t size = avio_size(oc->pb);
        *bytes = size >= 0 ? size : avio_tell(oc->pb);
        const int closed = avio_closep(&oc->pb);
        if (closed < 0 && result == 0)
            result = fail(KOVA_E_DEMUX, "cannot write %s: %s", shown(oc->url).text, av_text(closed).text);
    }
    return result;
}

int combine(const char *video_path, const char *audio_path, const char *out_path, const char *format_name,
            const char *options_json, watch *w, int64_t *out_bytes)
{
    if (!video_path || !audio_path || !out_path) return fail(KOVA_E_ARG, "null path");
    combine_options o;
    if (!read_options(options_json, &o)) return fail(KOVA_E_ARG, "options: not a JSON object");

    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, format_name, out_path) < 0 && format_name)
        avformat_alloc_output_context2(&oc, nullptr, nullptr, out_path);
    if (!oc) return fail(KOVA_E_OPEN, "no muxer for %s", shown(out_path).text);
    output_ptr out(oc);
    // A muxer without a file of ours opens files itself (image sequences,
    // segments, playlists, tee): other files than the one named. Only the
    // null muxer, which writes nothing, is let through by default.
    const bool no_file = (oc->oformat->flags & AVFMT_NOFILE) != 0;
    if (no_file && strcmp(oc->oformat->name, "null") != 0 && !o.any_output)
        return fail(KOVA_E_ARG, "the %s muxer writes other files than %s", oc->oformat->name,
                    shown(out_path).text);

    // Opening the output truncates it: an output that is one of the inputs
    // would destroy that input before it is read. Only plain files are
    // written unless the caller allows more.
    kova_outfile file{};
    const char *const inputs[2] = {video_path, audio_path};
    if (!no_file) {
        const kova_outfile_fault fault = kova_outfile_prepare(&file, out_path, o.any_output != 0, inputs, 2);
        if (fault != kova_outfile_fault::none)
            return fail(KOVA_E_ARG, "%s: %s", kova_outfile_fault_text(fault), shown(out_path).text);
    }

    int code;
    input_ptr vin = open_input(video_path, w, o, &code);
    if (!vin) return code;
    input_ptr ain = open_input(audio_path, w, o, &code);
    if (!ain) return code;

    const int vi = av_find_best_stream(vin.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) return fail(KOVA_E_RANGE, "no video in %s", shown(video_path).text);
    const int ai = av_find_best_stream(ain.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai < 0) return fail(KOVA_E_RANGE, "no audio in %s", shown(audio_path).text);

    if (!no_file) {
        if (const int r = kova_outfile_create(&file); r < 0)
            return fail(KOVA_E_DEMUX, "cannot write %s: %s", shown(out_path).text, av_text(AVERROR(-r)).text);
    }
    AVStream *const src[2] = {vin->streams[vi], ain->streams[ai]};
    int64_t bytes = -1;
    int result = write_output(oc, file.url, src, inputs, vin.get(), ain.get(), w, o, &bytes);
    if (result == 0 && !no_file) {
        if (const int r = kova_outfile_commit(&file); r < 0)
            result = fail(KOVA_E_DEMUX, "cannot write %s: %s", shown(out_path).text, av_text(AVERROR(-r)).text);
        else if (out_bytes) *out_bytes = bytes;
    }
    if (result < 0) kova_outfile_discard(&file);
    return result;
}

} // namespace

KOVA_EXPORT int kova_combine_ex(const char *video_path, const char *audio_path, const char *out_path,
                                const char *format_name, const char *options_json, int (*interrupt)(void *opaque),
                                void *opaque, int64_t *out_bytes) noexcept
{
    g_combine_err[0] = 0;
    if (out_bytes) *out_bytes = -1;
    watch w{interrupt, opaque};
    return combine(video_path, audio_path, out_path, format_name, options_json, &w, out_bytes);
}

KOVA_EXPORT int kova_combine(const char *video_path, const char *audio_path, const char *out_path,
                             const char *format_name) noexcept
{
    return kova_combine_ex(video_path, audio_path, out_path, format_name, nullptr, nullptr, nullptr, nullptr);
}

KOVA_EXPORT const char *kova_combine_last_error(void) noexcept
{
    return g_combine_err;
}
