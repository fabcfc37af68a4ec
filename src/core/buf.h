// Growable text and stream kinds: small pieces every subsystem builds on.
// Ticks and unit conversions are in core/ticks.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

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

// Stream kinds: KOVA_KIND_OTHER .. KOVA_KIND_DATA of the public header.
using kova_kind = int32_t;
kova_kind kova_kind_of(int media_type);
const char *kova_kind_name(kova_kind kind);
