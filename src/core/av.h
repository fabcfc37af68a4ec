// The one place FFmpeg's headers are included. They carry no extern "C"
// guard of their own.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/md5.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>

#include "core/compat.h"

namespace kova {

// The number an FFmpeg enum field holds. Demuxers copy numbers from the file
// into such fields, also ones the enum does not name; reading those through
// the enum type is undefined, so the field's bytes are read as an int.
template <class E>
inline int32_t enum_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t v;
    memcpy(&v, &field, sizeof v);
    return v;
}

// A decoded frame's time stamp: the best-effort one, else its pts.
inline int64_t frame_time(const AVFrame *f)
{
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

} // namespace kova
