// kova combine VIDEO AUDIO OUT: the video of one file and the audio of
// another copied into one new file, without re-encoding.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "progress.h"
#include "kova.h"

namespace {

struct combine_options {
    std::string video, audio, out, format;
};

int run(const combine_options &o)
{
    // The output's growing size is what a long copy can show.
    cli::progress_line line("combine", [path = o.out] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? cli::megabytes(st.st_size) + " written" : std::string();
    });
    const int r = kova_combine(o.video.c_str(), o.audio.c_str(), o.out.c_str(),
                               o.format.empty() ? nullptr : o.format.c_str());
    line.finish();
    if (r != 0) {
        fprintf(stderr, "kova combine: %s\n", kova_combine_last_error());
        return cli::exit_failed;
    }
    struct stat st;
    const long long size = stat(o.out.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    printf("wrote %s (%s): video of %s, audio of %s\n", o.out.c_str(), cli::megabytes(size).c_str(),
           o.video.c_str(), o.audio.c_str());
    return 0;
}

std::function<int()> setup(CLI::App &app)
{
    auto o = std::make_shared<combine_options>();
    app.add_option("video", o->video, "File (or URL) whose best video stream is taken")->required();
    app.add_option("audio", o->audio, "File (or URL) whose best audio stream is taken")->required();
    app.add_option("out", o->out, "File to write; its name chooses the container unless --format does")->required();
    app.add_option("--format", o->format, "FFmpeg muxer name, e.g. mp4, matroska, mpegts");
    app.footer("Packets are copied as they are, interleaved by decoding time; the output has two streams, video "
               "first.\nExit status: 0 written, 1 failed, 2 bad usage.");
    return [o] { return run(*o); };
}

KOVA_COMMAND(combine_command, "combine", "Copy the video of one file and the audio of another into a new file",
             setup);

} // namespace
