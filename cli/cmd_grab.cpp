// kova grab SOURCE --at T -o FILE: one picture of a source as an image file,
// with --subs the subtitle current at that time burnt into it. The burning is
// done as any host does it: a backend table of the tool's own keeps the
// overlay kova_render_subtitle presents, and the tool draws it into the
// grabbed picture.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "docs.h"
#include "timeout.h"
#include "picture.h"
#include "progress.h"
#include "timeparse.h"
#include "kova.h"

namespace {

struct grab_options {
    std::string source;
    std::vector<std::string> at; // each one time or a comma-separated list
    std::string every;
    int quality = 0;
    std::string size;
    std::string out;
    std::string config;
    double timeout = cli::default_timeout_s;
    bool subs = false;      // --subs given
    std::string sub_stream; // its stream index, "" for the first subtitle stream
    std::string sub_file;
};

// "WxH" with two positive numbers, or one of them -1: that side follows
// from the other and the picture's display aspect.
bool parse_size(const std::string &text, int *w, int *h)
{
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
    char *end = nullptr;
    const long width = strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + x) return false;
    const long height = strtol(text.c_str() + x + 1, &end, 10);
    if (*end || width == 0 || height == 0 || width < -1 || height < -1 || (width == -1 && height == -1) ||
        width > 1 << 16 || height > 1 << 16)
        return false;
    *w = static_cast<int>(width);
    *h = static_cast<int>(height);
    return true;
}

std::string size_validator(std::string &text)
{
    int w, h;
    return parse_size(text, &w, &h) ? std::string() : "not a size WxH with positive numbers (or one -1): " + text;
}

std::string times_validator(std::string &text)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string why = cli::time_validator(one);
        if (!why.empty()) return why;
        if (comma == std::string::npos) return std::string();
        start = comma + 1;
    }
}

// The side given as -1, from the other and the display aspect: the
// stream's sample aspect ratio (the container's, else the bitstream's)
// applied to its size, rounded to the nearest pixel.
void keep_aspect(kova_engine *e, int *w, int *h)
{
    if (*w != -1 && *h != -1) return;
    const std::string doc = kova_stream_json(e, kova_selected(e, 0));
    const double sw = static_cast<double>(cli::doc_int(doc, "width")), sh = static_cast<double>(cli::doc_int(doc, "height"));
    int num = 0, den = 0;
    if (sscanf(cli::doc_string(doc, "sar").c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0)
        if (sscanf(cli::doc_string(doc, "coded_sar").c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0)
            num = den = 1;
    if (sw <= 0 || sh <= 0) return; // the grab reports the missing size
    const double aspect = sw * num / (sh * den);
    if (*h == -1) *h = std::max(1, static_cast<int>(std::lround(*w / aspect)));
    else *w = std::max(1, static_cast<int>(std::lround(*h * aspect)));
}

// The file of picture `index` (from 1) of `count`: the name itself for one
// picture, else with "-001", "-002"... before its extension.
std::string numbered(const std::string &path, int index, int count)
{
    if (count <= 1) return path;
    const size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = path.size();
    char number[16];
    snprintf(number, sizeof number, "-%03d", index);
    return path.substr(0, dot) + number + path.substr(dot);
}

const char *kind_name(int r)
{
    return r == 1 ? "PNG" : r == 2 ? "PPM" : "JPEG";
}

// Seconds with milliseconds, for the picture's own time.
std::string seconds_text(int64_t ticks)
{
    char text[48];
    snprintf(text, sizeof text, "%.3f s", static_cast<double>(ticks) / KOVA_TICKS_PER_SECOND);
    return text;
}

std::string index_validator(std::string &text)
{
    if (text.empty() || text.size() > 4) return "not a stream index: " + text;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return "not a stream index: " + text;
    return std::string();
}

// The last overlay the engine presented, copied (the engine lends it only
// for the call).
struct kept_overlay {
    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0, x = 0, y = 0;
    bool shown = false;
};

// The tool's backend: only the two subtitle slots. The engine keeps the
// table by pointer, so it lives as long as the handle.
struct overlay_host {
    kept_overlay kept;
    kova_backend table{};
};

int32_t keep_overlay(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride, int32_t x,
                     int32_t y, int64_t, int64_t)
{
    auto *k = static_cast<kept_overlay *>(ctx);
    k->shown = false;
    if (!rgba || width <= 0 || height <= 0 || stride < width * 4) return 0;
    const size_t row = static_cast<size_t>(width) * 4;
    k->rgba.resize(row * static_cast<size_t>(height));
    for (int32_t r = 0; r < height; r++)
        memcpy(k->rgba.data() + row * static_cast<size_t>(r), rgba + static_cast<size_t>(stride) * static_cast<size_t>(r),
               row);
    k->w = width;
    k->h = height;
    k->x = x;
    k->y = y;
    k->shown = true;
    return 0;
}

int32_t drop_overlay(void *ctx)
{
    static_cast<kept_overlay *>(ctx)->shown = false;
    return 0;
}

// The subtitle stream to burn in: the one --subs names, the file --sub-file
// adds, or the first subtitle stream. Prints why on failure and returns -1.
int subtitle_stream(kova_engine *e, const grab_options &o)
{
    if (!o.sub_file.empty()) {
        const int added = kova_add_external_subtitle(e, o.sub_file.c_str());
        if (added < 0) {
            fprintf(stderr, "kova grab: cannot add %s: %s\n", o.sub_file.c_str(),
                    *kova_last_error(e) ? kova_last_error(e) : "failed");
            return -1;
        }
        if (o.sub_stream.empty()) return added;
    }
    const int n = kova_nb_streams(e);
    if (!o.sub_stream.empty()) {
        const int index = atoi(o.sub_stream.c_str());
        if (index >= n) {
            fprintf(stderr, "kova grab: no stream %d (the source has %d)\n", index, n);
            return -1;
        }
        if (cli::doc_string(kova_stream_json(e, index), "kind") != "subtitle") {
            fprintf(stderr, "kova grab: stream %d is not a subtitle stream\n", index);
            return -1;
        }
        return index;
    }
    for (int i = 0; i < n; i++)
        if (cli::doc_string(kova_stream_json(e, i), "kind") == "subtitle") return i;
    fprintf(stderr, "kova grab: %s has no subtitle stream\n", o.source.c_str());
    return -1;
}

// Grabs the picture at `at`, draws the subtitle of stream `sub` current then
// into it and writes the file. Returns what kova_grab_frame_to_file_at would
// (1 PNG, 2 PPM, 3 JPEG, negative failure; *why set when the engine's last
// error does not say it), the picture's time in *picture, and sets *burnt
// when a subtitle was drawn.
int grab_with_subtitles(kova_engine *e, overlay_host *host, int64_t at, int w, int h, int sub, const char *path,
                        int quality, int64_t *picture_time, bool *burnt, std::string *why)
{
    kept_overlay &kept = host->kept;
    kova_backend &table = host->table;
    table.abi = 2;
    table.name = "kova grab";
    table.ctx = &kept;
    table.subtitle_overlay = keep_overlay;
    table.subtitle_clear = drop_overlay;
    int r = kova_install_backend(e, &table);
    if (r == 0) r = kova_select(e, -1, -1, sub, -2);
    if (r != 0) return r;
    const int bytes = kova_grab_frame(e, at, w, h, nullptr, 0);
    if (bytes < 0) return bytes;
    // The picture's size, and the video frame the engine renders text for
    // (1280 x 720 when the stream states no size).
    const int width = kova_grab_frame(e, at, w, 1, nullptr, 0) / 4;
    const int height = kova_grab_frame(e, at, 1, h, nullptr, 0) / 4;
    int frame_w = kova_grab_frame(e, at, 0, 1, nullptr, 0) / 4;
    int frame_h = kova_grab_frame(e, at, 1, 0, nullptr, 0) / 4;
    if (frame_w <= 0 || frame_h <= 0) {
        frame_w = 1280;
        frame_h = 720;
    }
    std::vector<uint8_t> picture(static_cast<size_t>(bytes));
    r = kova_grab_frame_at(e, at, w, h, picture.data(), bytes, picture_time);
    if (r < 0) return r;
    // The grab leaves playback re-sought to the clock, which clears the
    // overlay; render what is current at the picture's time afresh.
    kept.shown = false;
    kova_render_subtitle(e, at);
    if (kept.shown) {
        // Overlays, pictures too, come in the pixels of the video frame.
        const cli::plane_size plane{frame_w, frame_h};
        cli::burn_overlay(picture.data(), width, height, kept.rgba.data(), kept.w, kept.h, kept.w * 4, kept.x,
                          kept.y, plane);
        *burnt = true;
    }
    r = kova_write_picture(picture.data(), width, height, path, quality);
    if (r == KOVA_E_CODEC) *why = std::string("FFmpeg cannot encode the picture for ") + path;
    else if (r < 0) *why = std::string("cannot write ") + path;
    return r;
}

// The times asked for: every --at (each possibly a list), or 0, N, 2N...
// before the end with --every N. Empty, with the reason printed, when
// --every has no duration to go by.
std::vector<int64_t> wanted_times(const grab_options &o, int64_t duration)
{
    std::vector<int64_t> times;
    for (const std::string &list : o.at) {
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            int64_t t = 0;
            cli::parse_time(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &t);
            times.push_back(t);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (!o.every.empty()) {
        int64_t step = 0;
        cli::parse_time(o.every, &step);
        if (step <= 0 || duration <= 0) {
            fprintf(stderr, "kova grab: --every needs a positive interval and a source of known duration\n");
            return {};
        }
        for (int64_t t = 0; t < duration && times.size() < 10000; t += step) times.push_back(t);
    }
    return times;
}

int run(const grab_options &o)
{
    int w = 0, h = 0;
    if (!o.size.empty()) parse_size(o.size, &w, &h);
    overlay_host host; // before the handle: it must outlive it

    kova_engine *e = kova_open_path(o.source.c_str(), cli::config_with_timeout(o.config, o.timeout).c_str());
    if (!e) {
        fprintf(stderr, "kova grab: cannot open %s: %s\n", o.source.c_str(),
                *kova_last_open_error() ? kova_last_open_error() : "invalid source");
        return cli::exit_failed;
    }
    const int64_t duration = kova_duration_ticks(e);
    const std::vector<int64_t> times = wanted_times(o, duration);
    if (times.empty()) {
        kova_close(e);
        return cli::exit_failed;
    }
    for (int64_t at : times) {
        if (duration > 0 && at > duration) {
            fprintf(stderr, "kova grab: %s is past the end of %s (%s)\n", cli::clock_text(at).c_str(),
                    o.source.c_str(), cli::clock_text(duration).c_str());
            kova_close(e);
            return cli::exit_failed;
        }
    }
    keep_aspect(e, &w, &h);

    const bool subs = o.subs || !o.sub_file.empty();
    int sub = -1;
    if (subs && (sub = subtitle_stream(e, o)) < 0) {
        kova_close(e);
        return cli::exit_failed;
    }

    int status = 0;
    const int count = static_cast<int>(times.size());
    for (int i = 0; i < count && status == 0; i++) {
        const int64_t at = times[static_cast<size_t>(i)];
        const std::string out = numbered(o.out, i + 1, count);
        cli::progress_line line("grab", [] { return std::string("decoding"); });
        bool burnt = false;
        std::string failure;
        int64_t picture = at;
        const int r = subs ? grab_with_subtitles(e, &host, at, w, h, sub, out.c_str(), o.quality, &picture, &burnt,
                                                 &failure)
                           : kova_grab_frame_to_file_at(e, at, w, h, out.c_str(), o.quality, &picture);
        line.finish();

        if (r < 0) {
            const char *why = failure.empty() ? kova_last_error(e) : failure.c_str();
            if (r == KOVA_E_CODEC && !*why) why = "no picture at or after that time";
            else if (r == KOVA_E_OPEN) why = "the video stream has no size; give --size";
            else if (!*why) why = "failed";
            else if (strncmp(why, "grab: ", 6) == 0) why += 6;
            fprintf(stderr, "kova grab: %s%s%s\n", count > 1 ? cli::clock_text(at).c_str() : "", count > 1 ? ": " : "",
                    why);
            status = cli::exit_failed;
            break;
        }
        // The size written: size queries with the other side 1 answer 4 x
        // the side the grab used.
        const int width = kova_grab_frame(e, at, w, 1, nullptr, 0) / 4;
        const int height = kova_grab_frame(e, at, 1, h, nullptr, 0) / 4;
        std::string what;
        if (subs)
            what = burnt ? ", subtitle of stream " + std::to_string(sub) + " burnt in"
                         : ", no subtitle of stream " + std::to_string(sub) + " at that time";
        printf("wrote %s (%s, %dx%d, picture at %s%s)\n", out.c_str(), kind_name(r), width, height,
               seconds_text(picture).c_str(), what.c_str());
    }
    kova_close(e);
    return status;
}

std::function<int()> setup(CLI::App &app)
{
    auto o = std::make_shared<grab_options>();
    app.add_option("source", o->source, "File path or URL")->required();
    CLI::Option *at = app.add_option("--at", o->at, "Time of the picture (12.5, mm:ss or hh:mm:ss.ms); several "
                                                     "times separated by commas, or --at given again")
                          ->check(CLI::Validator(times_validator, "TIME[,TIME...]"));
    CLI::Option *every = app.add_option("--every", o->every, "A picture every this many seconds, from 0 to the end")
                             ->check(CLI::Validator(cli::time_validator, "TIME"));
    at->excludes(every);
    app.add_option("--size", o->size, "Scale to WxH; -1 for one side keeps the display aspect (default: the stream's size)")
        ->check(CLI::Validator(size_validator, "WxH"));
    app.add_option("--quality", o->quality, "JPEG quality, 1 (smallest) to 100 (best); default 90")
        ->check(CLI::Range(1, 100));
    app.add_option("-o,--output", o->out, "Image file to write")->required();
    app.add_option("--config", o->config, "Engine configuration as a JSON object");
    cli::add_timeout_option(app, &o->timeout);
    CLI::Option *subs = app.add_option("--subs", o->sub_stream,
                   "Burn in the subtitle current at that time: of stream N, or of the first subtitle stream")
        ->expected(0, 1)
        ->type_name("[N]")
        ->check(CLI::Validator(index_validator, "N"));
    app.add_option("--sub-file", o->sub_file, "Burn in the subtitles of this file (SRT, ASS, WebVTT...)");
    app.footer("The name chooses the kind: .jpg/.jpeg JPEG, .ppm PPM, anything else PNG.\n"
               "With several times each picture goes to FILE-001.png, FILE-002.png... (the source is opened once).\n"
               "With --subs or --sub-file the subtitle is drawn as a player shows it over the picture.\n"
               "Exit status: 0 written, 1 failed, 2 bad usage.");
    return [o, subs, at, every] {
        o->subs = subs->count() > 0;
        if (at->count() == 0 && every->count() == 0) {
            fprintf(stderr, "kova grab: give --at TIME or --every N\n");
            return cli::exit_usage;
        }
        return run(*o);
    };
}

KOVA_COMMAND(grab_command, "grab", "Write the picture at a time as an image (PNG, JPEG or PPM)", setup);

} // namespace
