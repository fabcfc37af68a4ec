// Times on the command line: seconds ("12.5"), "mm:ss" or "hh:mm:ss.ms".
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// Ticks of the time written in text; false when it is not a time.
bool parse_time(const std::string &text, int64_t *ticks);

// A CLI11 validator for options that take a time.
std::string time_validator(std::string &text);

// "mm:ss.t" or "h:mm:ss.t" of a tick count.
std::string clock_text(int64_t ticks);

// "h:mm:ss.mmm" of a tick count, rounded down to the millisecond, with a
// leading '-' before zero: the form of the times info and subs list.
std::string clock_ms(int64_t ticks);

} // namespace cli
