#include "support/playback.h"

#include <cstring>
#include <sstream>

#include "core/av.h"
#include "engine/engine.h"
#include "support/media.h"

namespace kt {

player::player(kova_engine *engine, bool hand_clock) : e_(engine)
{
    if (e_ && hand_clock) {
        e_->clock_ns = read_time;
        e_->clock_ns_opaque = this;
    }
}

player::~player()
{
    kova_close(e_);
}

void player::close()
{
    kova_close(e_);
    e_ = nullptr;
}

int64_t player::read_time(void *self)
{
    return static_cast<player *>(self)->now_ns;
}

pump_run pump_to_end(kova_engine *engine, int max_calls)
{
    pump_run run;
    while (run.calls < max_calls) {
        run.last = kova_pump(engine, 0);
        run.calls++;
        if (run.last < 0) {
            run.errors.push_back(run.last);
            run.messages.push_back(kova_last_error(engine));
        }
        if (run.last == 2) break;
    }
    return run;
}

std::vector<std::string> ffmpeg_frame_hashes(const std::string &file, const std::string &map)
{
    command_result r = run_command("ffmpeg -v error -nostdin -i " + shell_quote(file) + " -map " + map +
                                   " -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        size_t b = line.find_first_not_of(' ', comma + 1);
        if (b != std::string::npos) hashes.push_back(line.substr(b));
    }
    return hashes;
}

namespace {

// Time base of one stream and the container's start time, as ffprobe gives
// them; a time base of 0/0 when ffprobe cannot say.
struct probe_timing {
    int64_t num = 0, den = 0;
    int64_t start_ticks = 0;
    int64_t ticks(int64_t ts) const
    {
        return static_cast<int64_t>(static_cast<double>(ts) * static_cast<double>(num) * 10000000.0 /
                                    static_cast<double>(den)) -
               start_ticks;
    }
};

probe_timing probe_stream_timing(const std::string &q, const std::string &sel)
{
    probe_timing t;
    command_result meta = run_command("ffprobe -v error" + sel +
                                      " -show_entries stream=time_base:format=start_time -of default=nw=1 " + q);
    int64_t start_us = 0;
    std::istringstream m(meta.out);
    std::string line;
    while (std::getline(m, line)) {
        if (line.rfind("time_base=", 0) == 0) {
            sscanf(line.c_str() + 10, "%lld/%lld", reinterpret_cast<long long *>(&t.num), reinterpret_cast<long long *>(&t.den));
        } else if (line.rfind("start_time=", 0) == 0 && line.find("N/A") == std::string::npos) {
            // Seconds with six decimals: exactly the container's microseconds.
            std::string v = line.substr(11);
            bool neg = !v.empty() && v[0] == '-';
            if (neg) v = v.substr(1);
            size_t dot = v.find('.');
            std::string whole = v.substr(0, dot), frac = dot == std::string::npos ? "" : v.substr(dot + 1);
            frac.resize(6, '0');
            start_us = std::stoll(whole) * 1000000 + std::stoll(frac);
            if (neg) start_us = -start_us;
        }
    }
    t.start_ticks = start_us > 0 ? start_us * 10 : 0;
    return t;
}

} // namespace

std::vector<int64_t> ffprobe_frame_ticks(const std::string &file, int stream_index)
{
    const std::string q = shell_quote(file);
    const std::string sel = " -select_streams " + std::to_string(stream_index);
    const probe_timing timing = probe_stream_timing(q, sel);
    std::vector<int64_t> ticks;
    if (timing.num <= 0 || timing.den <= 0) return ticks;
    command_result frames = run_command("ffprobe -v error" + sel +
                                        " -show_entries frame=best_effort_timestamp -of csv=p=0 " + q);
    std::istringstream f(frames.out);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        ticks.push_back(timing.ticks(std::stoll(line)));
    }
    return ticks;
}

std::vector<int64_t> ffprobe_key_frame_ticks(const std::string &file, int stream_index)
{
    const std::string q = shell_quote(file);
    const std::string sel = " -select_streams " + std::to_string(stream_index);
    const probe_timing timing = probe_stream_timing(q, sel);
    std::vector<int64_t> ticks;
    if (timing.num <= 0 || timing.den <= 0) return ticks;
    // Named fields: ffprobe writes them in its own order, not in the order asked.
    command_result frames = run_command("ffprobe -v error" + sel +
                                        " -show_entries frame=key_frame,best_effort_timestamp -of compact=p=0 " + q);
    std::istringstream f(frames.out);
    std::string line;
    while (std::getline(f, line)) {
        const size_t key = line.find("key_frame=1");
        const size_t ts = line.find("best_effort_timestamp=");
        if (key == std::string::npos || ts == std::string::npos) continue;
        ticks.push_back(timing.ticks(std::stoll(line.substr(ts + 22))));
    }
    return ticks;
}

std::vector<float> ffmpeg_f32le(const std::string &file, const std::string &map, const std::string &filter)
{
    const std::string af = filter.empty() ? "" : " -af " + shell_quote(filter);
    command_result r = run_command("ffmpeg -v error -nostdin -i " + shell_quote(file) + " -map " + map + af +
                                   " -f f32le - 2>/dev/null");
    std::vector<float> out(r.out.size() / sizeof(float));
    if (!out.empty()) memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
    return out;
}

} // namespace kt
