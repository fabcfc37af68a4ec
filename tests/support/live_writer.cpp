// A live stream written during a test (see live_writer.h).
#include "support/live_writer.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/media.h"

namespace kt {

live_writer::live_writer(const std::string &dir, const std::string &muxer)
{
    const command_result r = run_command(
        "cd " + shell_quote(dir) +
        " && (ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=160x120:rate=24 -t 40 -c:v libx264 "
        "-preset veryfast -x264-params keyint=24:min-keyint=24:scenecut=0:bframes=0 -pix_fmt yuv420p " +
        muxer + " >/dev/null 2>&1 & echo $!)");
    pid_ = atoi(r.out.c_str());
}

void live_writer::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    for (int i = 0; i < 200 && kill(pid_, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_ = -1;
}

} // namespace kt
