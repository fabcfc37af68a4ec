// Combine: the best video stream of one file and the best audio stream of
// another, copied packet by packet into one new container, interleaved by
// decoding time. Nothing is decoded.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/av_ptr.h"
#include "core/nested_open.h"
#include "engine/engine.h"

namespace {

// The process-wide text behind kova_combine_last_error. It has no handle to
// live in; concurrent combines share it without locking.
char g_combine_err[256];

int fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
int fail(int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_combine_err, sizeof g_combine_err, format, ap);
    va_end(ap);
    return code;
}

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

input_ptr open_input(const char *path)
{
    AVFormatContext *f = nullptr;
    if (kova_guarded_open_input(&f, nullptr, path) < 0) return nullptr;
    input_ptr in(f);
    if (avformat_find_stream_info(f, nullptr) < 0) return nullptr;
    return in;
}

// Opening the output truncates it: an output that is one of the inputs
// would destroy that input before it is read.
bool same_file(const char *a, const char *b)
{
    if (strcmp(a, b) == 0) return true;
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One input of the copy: the chosen stream, its output stream and the packet
// read ahead of the other input.
struct lane {
    AVFormatContext *in;
    AVStream *src;
    AVStream *dst;
    AVPacket *pkt;
    bool pending = false;
    bool ended = false;

    // Reads up to the next packet of the chosen stream; the end of reading
    // (or a read failure) ends the input.
    void fill()
    {
        while (!pending && !ended) {
            if (av_read_frame(in, pkt) < 0) {
                ended = true;
                break;
            }
            if (pkt->stream_index == src->index) pending = true;
            else av_packet_unref(pkt);
        }
    }
};

int copy_packets(AVFormatContext *out, lane &video, lane &audio)
{
    for (;;) {
        video.fill();
        audio.fill();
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
        if (av_interleaved_write_frame(out, next->pkt) < 0) return fail(KOVA_E_DEMUX, "write_frame");
    }
}

int combine(const char *video_path, const char *audio_path, const char *out_path, const char *format_name)
{
    if (!video_path || !audio_path || !out_path) return fail(KOVA_E_ARG, "null path");
    if (same_file(out_path, video_path) || same_file(out_path, audio_path))
        return fail(KOVA_E_ARG, "output is an input: %s", out_path);

    input_ptr vin = open_input(video_path);
    if (!vin) return fail(KOVA_E_OPEN, "open %s", video_path);
    input_ptr ain = open_input(audio_path);
    if (!ain) return fail(KOVA_E_OPEN, "open %s", audio_path);

    const int vi = av_find_best_stream(vin.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) return fail(KOVA_E_RANGE, "no video in %s", video_path);
    const int ai = av_find_best_stream(ain.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai < 0) return fail(KOVA_E_RANGE, "no audio in %s", audio_path);

    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, format_name, out_path) < 0 && format_name)
        avformat_alloc_output_context2(&oc, nullptr, nullptr, out_path);
    if (!oc) return fail(KOVA_E_OPEN, "no muxer for %s", out_path);
    output_ptr out(oc);

    AVStream *src[2] = {vin->streams[vi], ain->streams[ai]};
    AVStream *dst[2] = {};
    for (int i = 0; i < 2; i++) {
        dst[i] = avformat_new_stream(oc, nullptr);
        if (!dst[i] || avcodec_parameters_copy(dst[i]->codecpar, src[i]->codecpar) < 0)
            return fail(KOVA_E_NOMEM, "stream copy");
        dst[i]->codecpar->codec_tag = 0;
        dst[i]->time_base = src[i]->time_base;
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE) && avio_open(&oc->pb, out_path, AVIO_FLAG_WRITE) < 0)
        return fail(KOVA_E_DEMUX, "cannot write %s", out_path);
    if (avformat_write_header(oc, nullptr) < 0) return fail(KOVA_E_OPEN, "write_header");

    int result = 0;
    {
        kova::packet_ptr vpkt = kova::make_packet();
        kova::packet_ptr apkt = kova::make_packet();
        if (!vpkt || !apkt) {
            result = fail(KOVA_E_NOMEM, "av_packet_alloc");
        } else {
            lane video{vin.get(), src[0], dst[0], vpkt.get()};
            lane audio{ain.get(), src[1], dst[1], apkt.get()};
            result = copy_packets(oc, video, audio);
        }
    }

    // Only a complete trailer makes a playable file (an MP4 without its
    // index does not play), and only a successful close puts the last
    // bytes on the disk.
    const int trailer = av_write_trailer(oc);
    if (trailer < 0 && result == 0) result = fail(KOVA_E_DEMUX, "write_trailer");
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        const int closed = avio_closep(&oc->pb);
        if (closed < 0 && result == 0) result = fail(KOVA_E_DEMUX, "cannot write %s", out_path);
    }
    return result;
}

} // namespace

KOVA_EXPORT int kova_combine(const char *video_path, const char *audio_path, const char *out_path,
                             const char *format_name) noexcept
{
    g_combine_err[0] = 0;
    return combine(video_path, audio_path, out_path, format_name);
}

KOVA_EXPORT const char *kova_combine_last_error(void) noexcept
{
    return g_combine_err;
}
