// Growable text, ticks and stream kinds: the small pieces every subsystem
// builds on.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// A growable NUL-terminated text. A zero-filled record is a valid empty
// buffer without storage. The buffer owns data; a caller may take the text
// over by keeping data and forgetting the buffer (release it with free).
struct kova_buf {
    char *data;
    size_t len;
    size_t cap;
};

void kova_buf_reset(kova_buf *buf);
void kova_buf_put(kova_buf *buf, const void *bytes, size_t n);
void kova_buf_puts(kova_buf *buf, const char *text);
void kova_buf_printf(kova_buf *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kova_buf_vprintf(kova_buf *buf, const char *format, va_list ap);
void kova_buf_json_str(kova_buf *buf, const char *text);
void kova_buf_free(kova_buf *buf);
// The buffer's text, or fallback when it has no storage.
const char *kova_buf_text(const kova_buf *buf, const char *fallback);

constexpr int64_t KOVA_TICKS = 10000000;

int64_t kova_now_ns();
int64_t kova_ts(AVRational time_base, int64_t ts);

// Times from the host and from files are unchecked: sums and differences of
// them saturate instead of overflowing, and so does a tick count computed in
// double precision (truncated toward zero).
inline int64_t kova_add_sat(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t kova_sub_sat(int64_t a, int64_t b)
{
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

// Duration of count samples (or transport frames) at rate Hz in ticks,
// truncated: whole seconds and the remainder are scaled apart, so that no
// product overflows and the result saturates. 0 for a rate below 1 or a
// count below 1.
inline int64_t kova_rate_ticks(int64_t count, int64_t rate)
{
    if (rate <= 0 || count <= 0) return 0;
    int64_t whole;
    if (__builtin_mul_overflow(count / rate, KOVA_TICKS, &whole)) return INT64_MAX;
    return kova_add_sat(whole, count % rate * KOVA_TICKS / rate);
}

inline int64_t kova_ticks_sat(double v)
{
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Stream kinds: KOVA_KIND_OTHER .. KOVA_KIND_DATA of the public header.
using kova_kind = int32_t;
kova_kind kova_kind_of(int media_type);
const char *kova_kind_name(kova_kind kind);
