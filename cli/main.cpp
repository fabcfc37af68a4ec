#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "commands.h"
#include "kova.h"

namespace cli {

std::vector<command> &registry()
{
    static std::vector<command> commands;
    return commands;
}

std::string seconds(long long ticks)
{
    char text[64];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(ticks) / KOVA_TICKS_PER_SECOND);
    return text;
}

} // namespace cli

int main(int argc, char **argv)
{
    CLI::App app{"kova: play and inspect media with the kova engine"};
    app.set_version_flag("--version", kova_version());
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Let FFmpeg print its log to stderr");
    app.require_subcommand(1);

    std::function<int()> run;
    for (auto &c : cli::registry()) {
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        auto body = c.setup(*sub);
        sub->callback([&run, body] { run = body; });
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? 0 : cli::exit_usage;
    }
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
    return run ? run() : cli::exit_usage;
}
