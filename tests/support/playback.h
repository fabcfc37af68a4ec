// Driving an engine through kova_pump the way a host does, and what FFmpeg's
// own tools say about the same media, for comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kova.h"

struct kova_engine;

namespace kt {

// An open engine, closed when the object goes away. With a hand clock the
// engine's monotonic time is now_ns, moved only by the test.
class player {
public:
    explicit player(kova_engine *engine, bool hand_clock = false);
    ~player();
    player(const player &) = delete;
    player &operator=(const player &) = delete;

    kova_engine *get() const { return e_; }
    operator kova_engine *() const { return e_; }
    kova_engine *operator->() const { return e_; }
    void close();

    int64_t now_ns = 1000000000000LL;

private:
    static int64_t read_time(void *self);
    kova_engine *e_;
};

// kova_pump(e, 0) until it answers 2 or calls run out. Every answer other
// than 0, 1 and 2 is kept with the last error that came with it.
struct pump_run {
    int last = 0;
    int calls = 0;
    std::vector<int> errors;
    std::vector<std::string> messages;
};
pump_run pump_to_end(kova_engine *engine, int max_calls = 200000);

// kova_pump(e, 0) until it answers 2 or fails (that answer is returned),
// with at_pump() called after every call; -100 after 90 s, -101 after
// 400,000 calls. For sources whose pictures wait on a network.
template <typename F> int pump_to_end_with(kova_engine *e, F at_pump)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int calls = 0; calls < 400000; calls++) {
        const int r = kova_pump(e, 0);
        at_pump();
        if (r == 2 || r < 0) return r;
        if (std::chrono::steady_clock::now() > limit) return -100;
    }
    return -101;
}

// Hash column of `ffmpeg -i FILE -map MAP -f framemd5 -`.
std::vector<std::string> ffmpeg_frame_hashes(const std::string &file, const std::string &map = "0:v:0");

// Best-effort timestamps `ffprobe -show_frames` lists for one stream, in
// ticks relative to the container's start time, converted as the engine
// converts stream times.
std::vector<int64_t> ffprobe_frame_ticks(const std::string &file, int stream_index);

// The same for the key frames only (ffprobe's key_frame flag).
std::vector<int64_t> ffprobe_key_frame_ticks(const std::string &file, int stream_index);

// `ffmpeg -i FILE -map MAP [-af FILTER] -f f32le -`: interleaved float samples.
std::vector<float> ffmpeg_f32le(const std::string &file, const std::string &map = "0:a:0",
                                const std::string &filter = "");

} // namespace kt
