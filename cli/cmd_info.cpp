// kova info SOURCE: what the engine sees in a source.
#include <cstdio>
#include <string>

#include "commands.h"
#include "kova.h"

namespace {

std::function<int()> setup(CLI::App &app)
{
    auto source = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    app.add_option("source", *source, "File path or URL")->required();
    app.add_flag("--json", *json, "Print the engine's documents unchanged");
    return [source, json] {
        kova_engine *e = kova_open_path(source->c_str(), nullptr);
        if (!e) {
            fprintf(stderr, "kova: cannot open %s: %s\n", source->c_str(),
                    *kova_last_open_error() ? kova_last_open_error() : "invalid source");
            return cli::exit_failed;
        }
        if (*json) {
            printf("{\"nb_streams\":%d,\"duration_ticks\":%lld,\"start_time_ticks\":%lld,\"config\":%s}\n",
                   kova_nb_streams(e), static_cast<long long>(kova_duration_ticks(e)),
                   static_cast<long long>(kova_start_time_ticks(e)), kova_get_config(e));
        } else {
            printf("source:   %s\n", source->c_str());
            printf("streams:  %d\n", kova_nb_streams(e));
            printf("duration: %s s\n", cli::seconds(kova_duration_ticks(e)).c_str());
            printf("start:    %s s\n", cli::seconds(kova_start_time_ticks(e)).c_str());
            printf("config:   %s\n", kova_get_config(e));
        }
        kova_close(e);
        return 0;
    };
}

KOVA_COMMAND(info_command, "info", "Describe a source: streams, duration, start time", setup);

} // namespace
