#include "core/rewind.h"

#include <cstring>

#include "core/av.h"

namespace {

bool rewinds_by_bytes(const AVFormatContext *fmt)
{
    const AVInputFormat *in = fmt->iformat;
    if (!in || !(in->flags & (AVFMT_TS_DISCONT | AVFMT_GENERIC_INDEX)) || (in->flags & AVFMT_NO_BYTE_SEEK))
        return false;
    if (in->name && strcmp(in->name, "ogg") == 0) return false;
    return fmt->pb && (fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

} // namespace

int kova_rewind_source(AVFormatContext *fmt, int64_t start_time_us, int fallback_stream, kova_rewind_to to,
                       kova_seek_fn seek)
{
    if (!fmt) return AVERROR(EINVAL);
    if (!seek) seek = av_seek_frame;
    if (to == kova_rewind_to::first_packet && rewinds_by_bytes(fmt) && seek(fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
        return 0;
    int r = seek(fmt, -1, INT64_MIN + 1, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    r = seek(fmt, -1, start_time_us, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    if (fallback_stream >= 0 && static_cast<unsigned>(fallback_stream) < fmt->nb_streams)
        r = seek(fmt, fallback_stream, 0, AVSEEK_FLAG_BACKWARD);
    return r < 0 ? r : 0;
}
