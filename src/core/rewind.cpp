#include "core/rewind.h"

int kova_rewind_source(kova_engine *e, int fallback_stream)
{
    if (!e || !e->fmt) return AVERROR(EINVAL);
    int r = av_seek_frame(e->fmt, -1, INT64_MIN + 1, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    r = av_seek_frame(e->fmt, -1, e->start_time_us, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) return 0;
    if (fallback_stream >= 0 && static_cast<unsigned>(fallback_stream) < e->fmt->nb_streams)
        r = av_seek_frame(e->fmt, fallback_stream, 0, AVSEEK_FLAG_BACKWARD);
    return r < 0 ? r : 0;
}
