// The command table of the kova tool. A command is one file that defines a
// kova_command and registers it with KOVA_COMMAND.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace cli {

struct command {
    const char *name;
    const char *summary;
    // Adds the command's options to its subcommand and returns the function
    // that runs it once the arguments are parsed; that function returns the
    // process exit status.
    std::function<std::function<int()>(CLI::App &)> setup;
};

std::vector<command> &registry();

struct registrar {
    explicit registrar(command c) { registry().push_back(std::move(c)); }
};

// Exit statuses: 0 success, 1 a failed run, 2 bad usage.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

} // namespace cli

#define KOVA_COMMAND(var, ...) static const cli::registrar var{cli::command{__VA_ARGS__}}
