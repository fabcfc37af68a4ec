// The time limits of the tool's commands: a source that stops answering
// ends the command with a message instead of blocking it for ever.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace cli {

// Seconds an open (with its probe) and each read may take unless --timeout
// says otherwise.
constexpr double default_timeout_s = 15;

// Adds --timeout SECONDS to the command, stored in *seconds (0: no limit).
void add_timeout_option(CLI::App &app, double *seconds);

// The configuration text with "open_timeout_ms" and "read_timeout_ms" of
// the limit added after the members the user gave (the first member of a
// name wins, so an explicit --config value stays). An empty config gives
// just the limits; a config that is not an object is left as it is for the
// engine to refuse.
std::string config_with_timeout(const std::string &config, double seconds);

// The limit in milliseconds (0: none), at most INT32_MAX.
long long timeout_ms(double seconds);

} // namespace cli
