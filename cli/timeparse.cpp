/*
 * Converts between written times and engine ticks. Parsing splits the text at colons, checks each
 * field strictly and writes the result only on success; the formatters go the other way with
 * integer arithmetic, so a shown time is never rounded up to a later one.
 */
#include "timeparse.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kova.h"

namespace cli {

namespace {

// A non-negative decimal number with at most one point, nothing else.
bool parse_decimal(const std::string &s, double *out)
{
    if (s.empty()) return false;
    int points = 0, digits = 0;
    for (char c : s) {
        if (c == '.') points++;
        else if (c >= '0' && c <= '9') digits++;
        else return false;
    }
    // Accepts 5. and .5 but not a lone point.
    if (points > 1 || digits == 0) return false;
    *out = strtod(s.c_str(), nullptr);
    // A digit string too long for a double becomes infinity and is refused here.
    return std::isfinite(*out);
}

} // namespace

bool parse_time(const std::string &text, int64_t *ticks)
{
    double parts[3];
    int n = 0;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // The count is tested first, so a fourth field never writes past parts. An empty field, as
        // in 1: or :30, fails in parse_decimal.
        if (n == 3 || !parse_decimal(piece, &parts[n])) return false;
        n++;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Only the last field may have a fraction, and minutes and seconds after
    // a colon stay below 60.
    for (int i = 0; i < n - 1; i++)
        if (parts[i] != std::floor(parts[i])) return false;
    // Starts at 1 because the leading field has no upper limit of 60: 90:00 is ninety minutes.
    for (int i = 1; i < n; i++)
        if (parts[i] >= 60) return false;
    double seconds = 0;
    // Each further field shifts the sum by 60: 1:02:03.5 goes 1, 62, 3723.5.
    for (int i = 0; i < n; i++) seconds = seconds * 60 + parts[i];
    if (seconds > 9.0e11) return false;
    *ticks = static_cast<int64_t>(std::llround(seconds * KOVA_TICKS_PER_SECOND));
    return true;
}

std::string time_validator(std::string &text)
{
    int64_t t;
    // CLI11 takes an empty string as accepted and any other text as the error message.
    return parse_time(text, &t) ? std::string() : "not a time (use 12.5, mm:ss or hh:mm:ss.ms): " + text;
}

std::string clock_text(int64_t ticks)
{
    if (ticks < 0) ticks = 0;
    int64_t tenths = ticks / (KOVA_TICKS_PER_SECOND / 10);
    // For example, 36615 tenths give 1:01:01.5.
    long long h = tenths / 36000, m = tenths / 600 % 60, s = tenths / 10 % 60, t = tenths % 10;
    char buf[48];
    if (h > 0) snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%lld", h, m, s, t);
    else snprintf(buf, sizeof buf, "%02lld:%02lld.%lld", m, s, t);
    return buf;
}

std::string clock_ms(int64_t ticks)
{
    const bool negative = ticks < 0;
    // Rounded down for negative times too: -0.5 ms is -0:00:00.001.
    const uint64_t per_ms = KOVA_TICKS_PER_SECOND / 1000;
    // Negating in unsigned arithmetic also handles the lowest int64_t, whose magnitude has no
    // signed form.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
    const unsigned long long ms = negative ? (magnitude + per_ms - 1) / per_ms : magnitude / per_ms;
    char buf[48];
    snprintf(buf, sizeof buf, "%s%llu:%02llu:%02llu.%03llu", negative && ms > 0 ? "-" : "", ms / 3600000,
             ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return buf;
}

} // namespace cli
