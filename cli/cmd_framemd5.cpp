// kova framemd5 SOURCE: the MD5 of every decoded picture of a video stream,
// in the layout of FFmpeg's framemd5 output, on standard output.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "timeout.h"
#include "progress.h"
#include "kova.h"

namespace {

// Defaults stand for "not given": an empty pix_fmt is passed to the engine as null, and a negative
// stream makes run() ask the engine which one it selected.
struct framemd5_options {
    std::string source;
    int stream = -1;
    std::string pix_fmt;
    std::string config;
    bool ffmpeg_times = false;
    double timeout = cli::default_timeout_s;
};

// A local file read through the host callbacks, so that the progress line
// knows how far the engine has read.
struct file_source {
    FILE *f = nullptr;
    // Stays -1 unless run() opens the source as a regular file, which is how the progress text
    // tells that it has no percentage to show.
    int64_t size = -1;
    // Atomic so that the progress callback can load it while read() and seek() store to it,
    // without a lock.
    std::atomic<int64_t> pos{0};

    // run() declares this object before the engine and closes the engine on each path that opened
    // one, so the callbacks never see a closed FILE.
    ~file_source()
    {
        if (f) fclose(f);
    }

    // Returns the bytes read, 0 at end of file, and -1 only when an error left nothing to hand
    // over; a short read followed by an error still delivers its bytes.
    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *s = static_cast<file_source *>(opaque);
        const size_t n = fread(buf, 1, static_cast<size_t>(size), s->f);
        if (n == 0 && ferror(s->f)) return -1;
        s->pos = ftello(s->f);
        return static_cast<int>(n);
    }
    // whence goes straight to fseeko, so a value it doesn't know fails with -1; the size is
    // answered by total() instead. Success returns the new absolute offset.
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *s = static_cast<file_source *>(opaque);
        if (fseeko(s->f, offset, whence) != 0) return -1;
        s->pos = ftello(s->f);
        return s->pos;
    }
    static int64_t total(void *opaque)
    {
        return static_cast<file_source *>(opaque)->size;
    }
};

// stat follows symbolic links, so a link to a regular file counts. For pipes, devices, URLs and
// missing paths it returns false and leaves *size untouched.
bool is_regular_file(const std::string &path, int64_t *size)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = st.st_size;
    return true;
}

int run(const framemd5_options &o)
{
    // Kept in a named string because config points into its buffer and is used by both opens
    // below.
    const std::string limited = cli::config_with_timeout(o.config, o.timeout);
    const char *config = limited.c_str();
    file_source file;
    kova_engine *e = nullptr;
    int64_t size = 0;
    // If fopen fails here, the path is handed to kova_open_path instead, and that call's error is
    // the one reported.
    if (is_regular_file(o.source, &size) && (file.f = fopen(o.source.c_str(), "rb"))) {
        file.size = size;
        kova_io io{};
        io.opaque = &file;
        io.read = file_source::read;
        io.seek = file_source::seek;
        io.size = file_source::total;
        e = kova_open_io(&io, o.source.c_str(), config);
    } else {
        e = kova_open_path(o.source.c_str(), config);
    }
    if (!e) {
        fprintf(stderr, "kova framemd5: cannot open %s: %s\n", o.source.c_str(),
                *kova_last_open_error() ? kova_last_open_error() : "invalid source");
        return cli::exit_failed;
    }
    // A given index isn't checked here; kova_framemd5_ex rejects a bad one and the switch below
    // words the message.
    const int stream = o.stream >= 0 ? o.stream : kova_selected(e, 0);
    if (stream < 0) {
        fprintf(stderr, "kova framemd5: %s has no video stream\n", o.source.c_str());
        kova_close(e);
        return cli::exit_failed;
    }

    cli::progress_line line("framemd5", [&file] {
        // Covers sources opened by path (size -1) and empty files, and keeps the division below
        // from dividing by zero.
        if (file.size <= 0) return std::string("decoding");
        const double done = 100.0 * static_cast<double>(file.pos.load()) / static_cast<double>(file.size);
        char text[80];
        // With pos 250 of size 1000 this shows 25%; the cap at 100 matters if the file has grown
        // since its size was taken.
        snprintf(text, sizeof text, "%.0f%% of %s read", done > 100 ? 100.0 : done, cli::megabytes(file.size).c_str());
        return std::string(text);
    });
    const int r = kova_framemd5_ex(e, stream, o.pix_fmt.empty() ? nullptr : o.pix_fmt.c_str(),
                                   o.ffmpeg_times ? KOVA_FRAMEMD5_FFMPEG_TIMES : 0);
    line.finish();

    int status = 0;
    if (r < 0) {
        switch (r) {
        case KOVA_E_RANGE:
            // The budget's message, or an index outside the table.
            if (!*kova_last_error(e)) {
                fprintf(stderr, "kova framemd5: no stream %d (the source has %d)\n", stream, kova_nb_streams(e));
                break;
            }
            [[fallthrough]];
        case KOVA_E_ARG:
            if (!o.pix_fmt.empty())
                fprintf(stderr, "kova framemd5: stream %d is not a video stream, or FFmpeg has no pixel format "
                                "\"%s\"\n", stream, o.pix_fmt.c_str());
            else fprintf(stderr, "kova framemd5: stream %d is not a video stream\n", stream);
            break;
        default: {
            const char *why = kova_last_error(e);
            // Skips the 10 characters of the engine's own prefix, which would otherwise repeat the
            // command name printed before it.
            if (strncmp(why, "framemd5: ", 10) == 0) why += 10;
            fprintf(stderr, "kova framemd5: %s\n", *why ? why : "failed");
        }
        }
        // a listing cut short is shown as far as it goes
        if ((r != KOVA_E_RANGE || *kova_last_error(e)) && r != KOVA_E_ARG) fputs(kova_framemd5_text(e), stdout);
        status = cli::exit_failed;
    } else {
        fputs(kova_framemd5_text(e), stdout);
        // Result 2 isn't negative, so the listing is still printed, but the exit status reports
        // failure.
        if (r == 2) {
            fprintf(stderr, "kova framemd5: no picture of stream %d could be decoded\n", stream);
            status = cli::exit_failed;
        }
    }
    // Comes after the last use of the error and listing texts, which are obtained through this
    // handle.
    kova_close(e);
    return status;
}

std::function<int()> setup(CLI::App &app)
{
    // Shared because CLI11 writes into these fields during parsing, after setup() has returned;
    // the returned lambda's copy keeps them alive until run().
    auto o = std::make_shared<framemd5_options>();
    app.add_option("source", o->source, "File path or URL")->required();
    // Negative values are refused, so -1 in run() can only mean that the option was absent.
    app.add_option("--stream", o->stream, "Stream index (default: the first video stream)")->check(CLI::NonNegativeNumber);
    app.add_option("--pix-fmt", o->pix_fmt, "Convert every picture to this FFmpeg pixel format first, e.g. rgba");
    app.add_option("--config", o->config, "Engine configuration as a JSON object");
    cli::add_timeout_option(app, &o->timeout);
    app.add_flag("--ffmpeg-times", o->ffmpeg_times,
                 "Times and #tb as ffmpeg lists them (shifted by the start time, ffmpeg's frame rate)");
    app.footer("Against `ffmpeg -i SOURCE -map 0:v:0 -f framemd5 -` (from its fifth line on): the #dimensions and\n"
               "#sar lines and every size and hash always agree; #tb and the times agree where the source starts\n"
               "at 0 with a constant frame rate, and with --ffmpeg-times also on MPEG-TS/PS, FLV and variable\n"
               "frame rate files.\n"
               "Exit status: 0 listed, 1 failed, cut short or no picture, 2 bad usage.");
    return [o] { return run(*o); };
}

KOVA_COMMAND(framemd5_command, "framemd5", "List the MD5 of every decoded picture of a video stream", setup);

} // namespace
