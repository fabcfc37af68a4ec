// FFmpeg writing a live stream in real time for the live tests: a 160x120,
// 24 fps test pattern in H.264 with a key frame every second, for at most
// 40 s, through the muxer and options given (the file names included),
// in a directory. Killed when the object goes.
#pragma once

#include <string>

namespace kt {

class live_writer {
public:
    live_writer(const std::string &dir, const std::string &muxer);
    ~live_writer() { stop(); }
    live_writer(const live_writer &) = delete;
    live_writer &operator=(const live_writer &) = delete;
    bool ok() const { return pid_ > 0; }
    // Killed outright: a writer that stops this way never ends its
    // playlist or manifest.
    void stop();

private:
    int pid_ = -1;
};

} // namespace kt
