// Paths of the generated test media and of the built tools.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kt {

// Full path of a generated media file.
std::string media(const std::string &name);

// True when the file exists.
bool have_media(const std::string &name);

// True in continuous integration (the environment variable CI is set to
// anything but "", "0" or "false"): there a test that cannot run fails
// instead of skipping, so that a run with a missing tool or fixture never
// passes by testing less.
bool in_ci();

// Skips the test with the message, or fails it in continuous integration.
#define KT_SKIP_OR_FAIL(message)                  \
    do {                                          \
        if (kt::in_ci()) GTEST_FAIL() << message; \
        GTEST_SKIP() << message;                  \
    } while (0)

// Tests that need a file the generator could not make on this machine skip
// (fail in continuous integration) instead of failing on a missing fixture.
#define KT_REQUIRE_MEDIA(name)                                                \
    do {                                                                      \
        if (!kt::have_media(name)) KT_SKIP_OR_FAIL("fixture missing: " << name); \
    } while (0)

// Output of a shell command (stdout), and its exit status.
struct command_result {
    int status = -1;
    std::string out;
};
command_result run_command(const std::string &cmd);

// A scratch directory removed when the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Writes the first bytes of the file src to dst (a file cut short); false
// when that fails.
bool copy_head(const std::string &src, long bytes, const std::string &dst);

// The whole file as text ("" when it cannot be read), and text written as
// the whole file.
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

// Single-quoted for /bin/sh.
std::string shell_quote(const std::string &s);

} // namespace kt
