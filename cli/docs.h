// Reading single values out of the engine's own one-line JSON documents,
// whose members are written without blanks and whose numbers are plain.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

int64_t doc_int(const std::string &doc, const char *key);
double doc_double(const std::string &doc, const char *key);
std::string doc_string(const std::string &doc, const char *key);
// The raw JSON value (object, array, string or number) of a top-level key.
std::string doc_raw(const std::string &doc, const char *key);

// The fake backend's log without its per-picture arrays: counts instead.
std::string fake_log_summary(const std::string &log);

int64_t monotonic_ms();

} // namespace cli
