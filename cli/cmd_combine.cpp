// kova combine VIDEO AUDIO OUT: the video of one file and the audio of
// another copied into one new file, without re-encoding.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "timeout.h"
#include "progress.h"
#include "kova.h"

namespace {

struct combine_options {
    std::string video, audio, out, format;
    double timeout = cli::default_timeout_s;
};

int run(const combine_options &o)
{
    // The file is written under another name and renamed at the end, so a
    // long copy shows its time only.
    cli::progress_line line("combine", [] { return std::string(); });
    const std::string ms = std::to_string(cli::timeout_ms(o.timeout));
    // (--timeout 0 lifts the open's limit; each read keeps the library's.)
    const std::string options = o.timeout > 0 ? "{\"open_timeout_ms\":" + ms + ",\"read_timeout_ms\":" + ms + "}"
                                              : "{\"open_timeout_ms\":0}";
    int64_t bytes = -1;
    const int r = kova_combine_ex(o.video.c_str(), o.audio.c_str(), o.out.c_str(),
                                  o.format.empty() ? nullptr : o.format.c_str(), options.c_str(), nullptr, nullptr,
                                  &bytes);
    line.finish();
    if (r != 0) {
        fprintf(stderr, "kova combine: %s\n", kova_combine_last_error());
        return cli::exit_failed;
    }
    // A muxer that writes no file (null) has written nothing to name.
    if (bytes < 0)
        printf("copied without a file: video of %s, audio of %s\n", o.video.c_str(), o.audio.c_str());
    else
        printf("wrote %s (%s): video of %s, audio of %s\n", o.out.c_str(), cli::megabytes(bytes).c_str(),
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
    cli::add_timeout_option(app, &o->timeout);
    app.footer("Packets are copied as they are, interleaved by decoding time; the output has two streams, video "
               "first.\nOUT must be a plain file (new or existing, not a symbolic link) and none of the inputs; it is "
               "written under a hidden name beside it and renamed when complete, so a failed run leaves no file and "
               "an existing OUT unchanged. Muxers that write files of their own (image2, segment, hls, dash, tee) "
               "are refused; \"null\" writes nothing.\nExit status: 0 written, 1 failed, 2 bad usage.");
    return [o] { return run(*o); };
}

KOVA_COMMAND(combine_command, "combine", "Copy the video of one file and the audio of another into a new file",
             setup);

} // namespace
