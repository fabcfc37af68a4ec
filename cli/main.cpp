/*
 * Turns the registered commands into CLI11 subcommands and runs the one the user picked. Commands
 * register themselves during static initialisation, before main walks the table. Parsing only
 * records the chosen function; the --config check and the FFmpeg log level come next, and then the
 * function runs and its result becomes the exit status.
 */
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "commands.h"
#include "kova.h"

namespace cli {

std::vector<command> &registry()
{
    // Built on first use, so registrars in other source files can add to it whatever order their
    // statics are initialised in.
    static std::vector<command> commands;
    return commands;
}

// A --config text the engine cannot read is refused; keys it does not know
// are named (the engine's own reader decides which keys it knows).
bool config_usable(const std::string &text)
{
    char names[1024];
    const int unknown = kova_config_check(text.c_str(), names, sizeof names);
    if (unknown == KOVA_E_ARG) {
        fprintf(stderr, "kova: --config is not a JSON object (check its quotes, braces and commas): %s\n",
                text.c_str());
        return false;
    }
    if (unknown > 0) {
        // Turns the comma-separated names a,b into "a", "b", with control characters blanked for
        // the terminal.
        std::string list = "\"";
        for (const char *c = names; *c; c++) {
            if (*c == ',') list += "\", \"";
            else list += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? ' ' : *c;
        }
        list += "\"";
        fprintf(stderr, "kova: warning: --config: the engine knows no key%s %s; %s ignored\n", unknown > 1 ? "s" : "",
                list.c_str(), unknown > 1 ? "they are" : "it is");
    }
    return true;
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
        // body is copied because it goes out of scope with this iteration; run is captured by
        // reference and outlives the parse.
        sub->callback([&run, body] { run = body; });
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions too, with status 0, so only real errors
        // become exit_usage.
        int status = app.exit(e);
        return status == 0 ? 0 : cli::exit_usage;
    }
    for (const CLI::App *sub : app.get_subcommands()) {
        const CLI::Option *config = sub->get_option_no_throw("--config");
        if (config && config->count() > 0 && !cli::config_usable(config->as<std::string>())) return cli::exit_usage;
    }
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
    return run ? run() : cli::exit_usage;
}
