#include <cstdio>
#include <cstring>

#include "core/av.h"
#include "engine/engine.h"

namespace {
// The last open that failed on this thread: opens that fail have no handle
// to keep their message in, and a thread must not read another's failure.
thread_local char g_open_err[KOVA_OPEN_ERR_SIZE];
thread_local int g_open_err_code;
} // namespace

int kova_set_err(kova_engine *engine, int code, const char *format, ...)
{
    if (!engine) return code;
    engine->err_code = code;
    kova_buf_reset(&engine->err_buf);
    char scratch[KOVA_ERR_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(scratch, sizeof scratch, format, ap);
    va_end(ap);
    if (n >= 0) kova_buf_puts(&engine->err_buf, scratch);
    return code;
}

int kova_set_err_av(kova_engine *engine, int code, int error, const char *what)
{
    char text[64] = {0};
    av_strerror(error, text, sizeof text);
    return kova_set_err(engine, code, "%s: %s", what, text);
}

void kova_set_open_err(int code, int error, const char *what)
{
    g_open_err_code = code;
    if (error) {
        char text[64] = {0};
        av_strerror(error, text, sizeof text);
        snprintf(g_open_err, sizeof g_open_err, "%s: %s", what, text);
    } else {
        snprintf(g_open_err, sizeof g_open_err, "%s", what);
    }
}

int kova_refuse_busy(kova_engine *engine, const char *what)
{
    return kova_set_err(engine, KOVA_E_BUSY, "%s: called from inside a callback of the same handle", what);
}

#define KOVA_TEXT_OF(x) #x
#define KOVA_VERSION_TEXT_OF(major, minor, patch) KOVA_TEXT_OF(major) "." KOVA_TEXT_OF(minor) "." KOVA_TEXT_OF(patch)

KOVA_EXPORT const char *kova_version(void) noexcept
{
    return KOVA_VERSION_TEXT_OF(KOVA_VERSION_MAJOR, KOVA_VERSION_MINOR, KOVA_VERSION_PATCH);
}

KOVA_EXPORT int kova_is_closed(const kova_engine *engine) noexcept
{
    return !engine || engine->closed ? 1 : 0;
}

KOVA_EXPORT const char *kova_last_error(const kova_engine *engine) noexcept
{
    return engine ? kova_buf_text(&engine->err_buf, "") : "";
}

KOVA_EXPORT int kova_last_error_code(const kova_engine *engine) noexcept
{
    return engine ? engine->err_code : KOVA_E_ARG;
}

KOVA_EXPORT const char *kova_last_open_error(void) noexcept
{
    return g_open_err;
}

KOVA_EXPORT int kova_last_open_error_code(void) noexcept
{
    return g_open_err_code;
}
