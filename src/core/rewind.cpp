#include "core/rewind.h"

#include "core/av.h"

int kova_rewind_source(AVFormatContext *fmt, int64_t start_time_us, int fallback_stream, kova_seek_fn seek)
{
    if (!fmt) return AVERROR(EINVAL);
    if (!seek) seek = av_seek_frame;
    int r = seek(fmt, -1, INT64_MIN + 1, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    r = seek(fmt, -1, start_time_us, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    if (fallback_stream >= 0 && static_cast<unsigned>(fallback_stream) < fmt->nb_streams)
        r = seek(fmt, fallback_stream, 0, AVSEEK_FLAG_BACKWARD);
    return r < 0 ? r : 0;
}
