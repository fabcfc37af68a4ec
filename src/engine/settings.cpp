// The handle's configuration calls: the configuration text, the document
// and the two timeouts.
#include <cstring>

#include "engine/engine.h"

// Reads and writes the configuration held in the handle's cfg. Text goes in through the parser and
// comes out as JSON, while the timeouts are set directly in the same cfg. A null handle yields
// KOVA_E_ARG or, for the text, an empty object.
KOVA_EXPORT int kova_set_config(kova_engine *engine, const char *json) noexcept
{
    if (!engine) return KOVA_E_ARG;
    const int r = kova_cfg_parse(&engine->cfg, json);
    return r == 0 ? 0 : r == -2 ? KOVA_E_NOMEM : KOVA_E_ARG;
}

KOVA_EXPORT const char *kova_get_config(kova_engine *engine) noexcept
{
    // The text is built in the handle's field_buf, which the next call resets, so callers must
    // copy what they keep.
    if (!engine) return "{}";
    kova_buf_reset(&engine->field_buf);
    kova_cfg_json(&engine->cfg, &engine->field_buf);
    return kova_buf_text(&engine->field_buf, "{}");
}

KOVA_EXPORT int kova_set_timeouts(kova_engine *engine, int open_timeout_ms, int read_timeout_ms) noexcept
{
    if (!engine) return KOVA_E_ARG;
    // A negative value leaves its timeout unchanged; zero is stored.
    if (open_timeout_ms >= 0) {
        engine->cfg.open_timeout_ms = open_timeout_ms;
        engine->cfg.open_timeout_set = 1;
    }
    if (read_timeout_ms >= 0) engine->cfg.read_timeout_ms = read_timeout_ms;
    return 0;
}

KOVA_EXPORT int kova_timeouts(const kova_engine *engine, int *out_open_ms, int *out_read_ms) noexcept
{
    if (!engine) return KOVA_E_ARG;
    if (out_open_ms) *out_open_ms = engine->cfg.open_timeout_ms;
    if (out_read_ms) *out_read_ms = engine->cfg.read_timeout_ms;
    return 0;
}

KOVA_EXPORT int kova_config_check(const char *json, char *names, int cap) noexcept
{
    if (names && cap > 0) names[0] = '\0';
    kova_buf list{};
    const int r = kova_cfg_unknown(json, &list);
    if (names && cap > 0 && list.data) {
        // One byte is kept for the terminator: with cap 8 and a 20-byte list, 7 bytes are copied.
        const size_t n = list.len < static_cast<size_t>(cap) - 1 ? list.len : static_cast<size_t>(cap) - 1;
        memcpy(names, list.data, n);
        names[n] = '\0';
    }
    kova_buf_free(&list);
    return r >= 0 ? r : r == -2 ? KOVA_E_NOMEM : KOVA_E_ARG;
}
