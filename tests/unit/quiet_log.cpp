// The test binary is a host like any other and owns FFmpeg's log settings:
// keep the output readable unless KOVA_TEST_FFMPEG_LOG asks for the log.
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace {
const bool quiet = [] {
    if (!std::getenv("KOVA_TEST_FFMPEG_LOG")) av_log_set_level(AV_LOG_QUIET);
    return true;
}();
} // namespace
