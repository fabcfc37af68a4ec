// Reading single values out of the engine's own one-line JSON documents,
// whose members are written without blanks and whose numbers are plain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Values of top-level members; a missing member or one of another type reads
// as the fallback, 0 or "".
int64_t doc_int(const std::string &doc, const char *key, int64_t fallback = 0);
double doc_double(const std::string &doc, const char *key);
// A string member, its escapes decoded.
std::string doc_string(const std::string &doc, const char *key);
// The raw JSON value (object, array, string or number) of a top-level key.
std::string doc_raw(const std::string &doc, const char *key);

// The raw items of a JSON array value.
std::vector<std::string> doc_items(const std::string &array);

// The fake backend's log without its per-picture arrays: counts instead.
std::string fake_log_summary(const std::string &log);

// The audio output as the status line shows it: "bitstream:<codec>", or
// "pcm" with the reason passthrough was not used in parentheses; "-" when
// the status says nothing.
std::string audio_out_text(const std::string &status);

int64_t monotonic_ms();

// A text from the file with its control characters as blanks, which would
// garble the terminal.
std::string printable(std::string text);

} // namespace cli
