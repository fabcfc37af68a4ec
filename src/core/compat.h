// Differences between the FFmpeg releases the engine builds against. Every
// version check of the code base lives here; the rest of the engine calls
// these helpers only.
#pragma once

#include <cstddef>
#include <cstdint>

// Included from av.h after FFmpeg's own headers.

namespace kova::compat {

// Stream-level side data (mastering display, content light level, Dolby
// Vision configuration). Newer FFmpeg keeps it in the codec parameters'
// coded side data; older releases keep it on the stream.
inline const uint8_t *stream_side_data(const AVStream *st, enum AVPacketSideDataType type, size_t *size)
{
    *size = 0;
    if (!st) return nullptr;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    if (!st->codecpar) return nullptr;
    const AVPacketSideData *sd = av_packet_side_data_get(st->codecpar->coded_side_data,
                                                         st->codecpar->nb_coded_side_data, type);
    if (!sd) return nullptr;
    *size = sd->size;
    return sd->data;
#else
    for (int i = 0; i < st->nb_side_data; i++) {
        if (st->side_data[i].type == type) {
            *size = st->side_data[i].size;
            return st->side_data[i].data;
        }
    }
    return nullptr;
#endif
}

// The decoder's configuration record of Dolby Vision grew a byte in newer
// releases; demuxers store exactly the size of the record they know.
constexpr size_t dovi_conf_min_size = sizeof(AVDOVIDecoderConfigurationRecord);

// Duration of a decoded frame, in the stream's time base.
inline int64_t frame_duration(const AVFrame *f)
{
#if LIBAVUTIL_VERSION_MAJOR >= 58
    return f->duration;
#else
    return f->pkt_duration;
#endif
}

// A custom I/O read callback that hits the end of the data. Older
// libavformat does not take 0 as the end and some demuxers spin on it.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
constexpr int io_end_of_data = 0;
#else
constexpr int io_end_of_data = AVERROR_EOF;
#endif

// Write callbacks of custom I/O contexts took a non-const buffer before 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using io_write_buf = const uint8_t *;
#else
using io_write_buf = uint8_t *;
#endif

// FFmpeg's HLS reader refuses every seek in a live playlist (5.1 marks the
// context AVFMTCTX_UNSEEKABLE while the playlist has no end); the engine
// then repositions by opening the playlist again. A reader that takes the
// seek itself is left to it.
inline bool reader_refuses_seek(const AVFormatContext *fmt)
{
    return fmt && (fmt->ctx_flags & AVFMTCTX_UNSEEKABLE);
}

// FFmpeg 5.1's HLS reader leaves the subtitle renditions of a master
// playlist out; the engine adds the WebVTT ones itself, unless the reader
// made subtitle streams of its own.
inline bool hls_reader_made_subtitles(const AVFormatContext *fmt)
{
    for (unsigned i = 0; fmt && i < fmt->nb_streams; i++)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) return true;
    return false;
}

// FFmpeg's DASH reader opens its initialization and media segments, and
// fetches a live manifest again, with avio calls of its own instead of the
// context's io_open in every release before libavformat 62: the hook sees
// only the first open of the manifest (and the segments get FFmpeg's TLS
// defaults). The guard then checks at that open that the manifest keeps to
// the source's origin. The 7.1 point releases that took the newer reader
// kept their version number, so they are checked as well.
constexpr bool dash_reader_opens_segments_itself = LIBAVFORMAT_VERSION_MAJOR < 62;

} // namespace kova::compat
