// kova grab SOURCE --at T -o FILE: one picture of a source as an image file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "progress.h"
#include "timeparse.h"
#include "kova.h"

namespace {

struct grab_options {
    std::string source;
    std::string at;
    std::string size;
    std::string out;
    std::string config;
};

// "WxH" with two positive numbers.
bool parse_size(const std::string &text, int *w, int *h)
{
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
    char *end = nullptr;
    const long width = strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + x) return false;
    const long height = strtol(text.c_str() + x + 1, &end, 10);
    if (*end || width < 1 || height < 1 || width > 1 << 16 || height > 1 << 16) return false;
    *w = static_cast<int>(width);
    *h = static_cast<int>(height);
    return true;
}

std::string size_validator(std::string &text)
{
    int w, h;
    return parse_size(text, &w, &h) ? std::string() : "not a size WxH with positive numbers: " + text;
}

int run(const grab_options &o)
{
    int64_t at = 0;
    cli::parse_time(o.at, &at);
    int w = 0, h = 0;
    if (!o.size.empty()) parse_size(o.size, &w, &h);

    kova_engine *e = kova_open_path(o.source.c_str(), o.config.empty() ? nullptr : o.config.c_str());
    if (!e) {
        fprintf(stderr, "kova grab: cannot open %s: %s\n", o.source.c_str(),
                *kova_last_open_error() ? kova_last_open_error() : "invalid source");
        return cli::exit_failed;
    }
    const int64_t duration = kova_duration_ticks(e);
    if (duration > 0 && at > duration) {
        fprintf(stderr, "kova grab: %s is past the end of %s (%s)\n", cli::clock_text(at).c_str(), o.source.c_str(),
                cli::clock_text(duration).c_str());
        kova_close(e);
        return cli::exit_failed;
    }

    cli::progress_line line("grab", [] { return std::string("decoding"); });
    const int r = kova_grab_frame_to_file(e, at, w, h, o.out.c_str());
    line.finish();

    int status = 0;
    if (r < 0) {
        const char *why = kova_last_error(e);
        if (r == KOVA_E_CODEC && !*why) why = "no picture at or after that time";
        else if (r == KOVA_E_OPEN) why = "the video stream has no size; give --size";
        else if (!*why) why = "failed";
        else if (strncmp(why, "grab: ", 6) == 0) why += 6;
        fprintf(stderr, "kova grab: %s\n", why);
        status = cli::exit_failed;
    } else {
        // The size written: size queries with the other side 1 answer 4 x
        // the side the grab used.
        const int width = kova_grab_frame(e, at, w, 1, nullptr, 0) / 4;
        const int height = kova_grab_frame(e, at, 1, h, nullptr, 0) / 4;
        printf("wrote %s (%s, %dx%d, at %s)\n", o.out.c_str(), r == 1 ? "PNG" : "PPM", width, height,
               cli::clock_text(at).c_str());
    }
    kova_close(e);
    return status;
}

std::function<int()> setup(CLI::App &app)
{
    auto o = std::make_shared<grab_options>();
    app.add_option("source", o->source, "File path or URL")->required();
    app.add_option("--at", o->at, "Time of the picture (12.5, mm:ss or hh:mm:ss.ms)")
        ->required()
        ->check(CLI::Validator(cli::time_validator, "TIME"));
    app.add_option("--size", o->size, "Scale to WxH (default: the stream's size)")
        ->check(CLI::Validator(size_validator, "WxH"));
    app.add_option("-o,--output", o->out, "Image file to write")->required();
    app.add_option("--config", o->config, "Engine configuration as a JSON object");
    app.footer("The file is a PNG when FFmpeg has its PNG encoder (a PPM otherwise), whatever its name.\n"
               "Exit status: 0 written, 1 failed, 2 bad usage.");
    return [o] { return run(*o); };
}

KOVA_COMMAND(grab_command, "grab", "Write the picture at a time as a PNG image", setup);

} // namespace
