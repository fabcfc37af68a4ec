// The fuzz targets are hosts and own FFmpeg's log settings: quiet, so that
// the log does not slow the runs down (KOVA_FUZZ_FFMPEG_LOG keeps it).
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace {
const bool quiet = [] {
    if (!std::getenv("KOVA_FUZZ_FFMPEG_LOG")) av_log_set_level(AV_LOG_QUIET);
    return true;
}();
} // namespace
