// Moving a demuxer back to the very start of its source.
#include "core/rewind.h"

#include "core/av.h"

int kova_rewind(AVFormatContext *fmt, int64_t start_us,
                int (*seek)(AVFormatContext *fmt, int stream_index, int64_t timestamp, int flags))
{
    if (!fmt || !fmt->iformat) return AVERROR(EINVAL);
    const int flags = fmt->iformat->flags;
    if ((flags & AVFMT_TS_DISCONT) && !(flags & AVFMT_NO_BYTE_SEEK) && seek(fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
        return 0;
    int r = seek(fmt, -1, start_us, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = seek(fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
    return r;
}
