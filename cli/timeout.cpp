// Time limits of the commands.
#include "timeout.h"

#include <climits>

namespace cli {

// CLI11 writes through the pointer during the parse, so *seconds must outlive the app's parsing.
void add_timeout_option(CLI::App &app, double *seconds)
{
    *seconds = default_timeout_s;
    app.add_option("--timeout", *seconds,
                   "Seconds the open of a source may take, and each read (default 15; 0: no open limit, reads keep the engine's own)")
        ->check(CLI::NonNegativeNumber);
}

long long timeout_ms(double seconds)
{
    // Written as a negation so that NaN also gives 0.
    if (!(seconds > 0)) return 0;
    const double ms = seconds * 1000.0;
    // A tiny limit such as 0.0004 s becomes 1, because 0 would mean no limit.
    return ms >= INT_MAX ? INT_MAX : ms < 1 ? 1 : static_cast<long long>(ms);
}

std::string config_with_timeout(const std::string &config, double seconds)
{
    const std::string ms = std::to_string(timeout_ms(seconds));
    const std::string limits = "\"open_timeout_ms\":" + ms + ",\"read_timeout_ms\":" + ms;
    const size_t open = config.find_first_not_of(" \t\r\n");
    if (open == std::string::npos) return "{" + limits + "}";
    const size_t close = config.find_last_not_of(" \t\r\n");
    if (config[open] != '{' || config[close] != '}') return config;
    // Finds the last character before the closing brace; if that is the opening brace, the object
    // is empty and a comma would break it. {"a":1} with 2 s becomes
    // {"a":1,"open_timeout_ms":2000,"read_timeout_ms":2000}.
    const size_t last = config.find_last_not_of(" \t\r\n", close - 1);
    const bool empty = last == open;
    return config.substr(0, close) + (empty ? "" : ",") + limits + "}";
}

} // namespace cli
