// Ticks (100 ns, KOVA_TICKS_PER_SECOND of them a second) and every unit
// conversion the engine makes. Times from the host and from files are
// unchecked: sums, differences and products of them saturate instead of
// overflowing, and so does a tick count computed in double precision
// (truncated toward zero).
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "kova.h"

// Units.
constexpr int64_t KOVA_TICKS = KOVA_TICKS_PER_SECOND;  // ticks in a second
constexpr int64_t KOVA_TICKS_PER_MS = KOVA_TICKS / 1000;
constexpr int64_t KOVA_TICKS_PER_US = KOVA_TICKS / 1000000;
constexpr int64_t KOVA_NS_PER_SECOND = 1000000000;
constexpr int64_t KOVA_NS_PER_MS = KOVA_NS_PER_SECOND / 1000;
constexpr int64_t KOVA_NS_PER_TICK = KOVA_NS_PER_SECOND / KOVA_TICKS;
constexpr int64_t KOVA_US_PER_SECOND = 1000000;

// Saturating arithmetic.
constexpr int64_t kova_add_sat(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

constexpr int64_t kova_sub_sat(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

constexpr int64_t kova_mul_sat(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// A tick count computed in double precision, truncated toward zero.
constexpr int64_t kova_ticks_sat(double v)
{
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Milliseconds, microseconds and nanoseconds to ticks and back.
constexpr int64_t kova_ticks_from_ms(int64_t ms) { return kova_mul_sat(ms, KOVA_TICKS_PER_MS); }
constexpr double kova_ticks_to_ms(int64_t ticks) { return static_cast<double>(ticks) / KOVA_TICKS_PER_MS; }
// FFmpeg's microsecond times (container duration and start), in double
// precision as a tick count from a file may be anything.
constexpr int64_t kova_ticks_from_us(int64_t us)
{
    return kova_ticks_sat(static_cast<double>(us) * static_cast<double>(KOVA_TICKS) / KOVA_US_PER_SECOND);
}
// Truncated toward zero.
constexpr int64_t kova_ticks_to_us(int64_t ticks) { return ticks / KOVA_TICKS_PER_US; }
// A (possibly scaled) span of monotonic nanoseconds.
constexpr int64_t kova_ticks_from_ns(double ns) { return kova_ticks_sat(ns / KOVA_NS_PER_TICK); }
constexpr int64_t kova_ns_from_ms(int64_t ms) { return kova_mul_sat(ms, KOVA_NS_PER_MS); }

// Duration of count samples (or transport frames) at rate Hz in ticks,
// truncated: whole seconds and the remainder are scaled apart, so that no
// product overflows and the result saturates. 0 for a rate below 1 or a
// count below 1.
constexpr int64_t kova_rate_ticks(int64_t count, int64_t rate)
{
    if (rate <= 0 || count <= 0) return 0;
    int64_t whole = 0;
    if (__builtin_mul_overflow(count / rate, KOVA_TICKS, &whole)) return INT64_MAX;
    return kova_add_sat(whole, count % rate * KOVA_TICKS / rate);
}

// A time stamp in time_base to ticks (0 for AV_NOPTS_VALUE or a zero
// denominator), in double precision.
inline int64_t kova_ts(AVRational time_base, int64_t ts)
{
    if (ts == AV_NOPTS_VALUE || time_base.den == 0) return 0;
    return kova_ticks_sat(static_cast<double>(ts) * time_base.num * static_cast<double>(KOVA_TICKS) / time_base.den);
}

// The monotonic clock, in nanoseconds.
int64_t kova_now_ns();
