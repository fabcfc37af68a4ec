#include "core/buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kova.h"
#include "core/ticks.h"

namespace {

// Makes room for n more characters plus the NUL. Capacity starts at 512 and
// doubles; on failure the buffer keeps its text and capacity.
bool reserve(kova_buf *b, size_t n)
{
    size_t need = b->len + n + 1;
    if (need < n) return false; // overflow
    if (b->data && b->cap >= need) return true;
    size_t cap = b->cap ? b->cap : 512;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    char *p = static_cast<char *>(realloc(b->data, cap));
    if (!p) return false;
    b->data = p;
    b->cap = cap;
    return true;
}

void append(kova_buf *b, const char *bytes, size_t n)
{
    if (!reserve(b, n)) return;
    if (n) memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
}

// Length of the well-formed UTF-8 sequence at s (1 to 4), or 0 when the
// bytes there are not one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, cut short).
size_t utf8_seq_len(const unsigned char *s)
{
    unsigned c = s[0];
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return (s[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c < 0xF0) {
        if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && s[1] >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (c < 0xF5) {
        if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && s[1] >= 0x90) return 0; // beyond U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

void kova_buf_reset(kova_buf *buf)
{
    if (!buf) return;
    buf->len = 0;
    if (buf->data) buf->data[0] = '\0';
}

void kova_buf_put(kova_buf *buf, const void *bytes, size_t n)
{
    if (!buf || !bytes) return;
    append(buf, static_cast<const char *>(bytes), n);
}

void kova_buf_puts(kova_buf *buf, const char *text)
{
    if (!buf || !text) return;
    append(buf, text, strlen(text));
}

void kova_buf_vprintf(kova_buf *buf, const char *format, va_list ap)
{
    if (!buf || !format) return;
    char scratch[2048];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(scratch, sizeof scratch, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof scratch) {
        append(buf, scratch, static_cast<size_t>(n));
    } else if (char *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1))) {
        vsnprintf(heap, static_cast<size_t>(n) + 1, format, again);
        append(buf, heap, static_cast<size_t>(n));
        free(heap);
    }
    va_end(again);
}

void kova_buf_printf(kova_buf *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    kova_buf_vprintf(buf, format, ap);
    va_end(ap);
}

// Control characters are escaped; bytes that do not form well-formed UTF-8
// (tags and file names come straight from the media file) become U+FFFD so
// that every document stays valid JSON.
void kova_buf_json_str(kova_buf *buf, const char *text)
{
    if (!buf) return;
    append(buf, "\"", 1);
    if (text) {
        const auto *s = reinterpret_cast<const unsigned char *>(text);
        while (*s) {
            unsigned c = *s;
            switch (c) {
            case 0x08: append(buf, "\\b", 2); s++; continue;
            case 0x09: append(buf, "\\t", 2); s++; continue;
            case 0x0A: append(buf, "\\n", 2); s++; continue;
            case 0x0C: append(buf, "\\f", 2); s++; continue;
            case 0x0D: append(buf, "\\r", 2); s++; continue;
            case 0x22: append(buf, "\\\"", 2); s++; continue;
            case 0x5C: append(buf, "\\\\", 2); s++; continue;
            default: break;
            }
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                append(buf, esc, 6);
                s++;
                continue;
            }
            size_t n = utf8_seq_len(s);
            if (n == 0) {
                append(buf, "\xEF\xBF\xBD", 3);
                s++;
                continue;
            }
            append(buf, reinterpret_cast<const char *>(s), n);
            s += n;
        }
    }
    append(buf, "\"", 1);
}

void kova_buf_free(kova_buf *buf)
{
    if (!buf) return;
    free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
    buf->cap = 0;
}

const char *kova_buf_text(const kova_buf *buf, const char *fallback)
{
    return buf && buf->data ? buf->data : fallback;
}

int64_t kova_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * KOVA_NS_PER_SECOND + ts.tv_nsec;
}

kova_kind kova_kind_of(int media_type)
{
    // FFmpeg's video, audio, data, subtitle; data and subtitle swap places.
    static constexpr kova_kind table[] = {KOVA_KIND_VIDEO, KOVA_KIND_AUDIO, KOVA_KIND_DATA, KOVA_KIND_SUBTITLE};
    unsigned t = static_cast<unsigned>(media_type);
    return t < 4 ? table[t] : KOVA_KIND_OTHER;
}

const char *kova_kind_name(kova_kind kind)
{
    static constexpr const char *names[] = {"unknown", "video", "audio", "subtitle", "data"};
    unsigned k = static_cast<unsigned>(kind);
    return k >= 1 && k <= 4 ? names[k] : "unknown";
}
