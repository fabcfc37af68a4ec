// The configuration record: defaults, the JSON configuration text and the
// configuration document.
#include <cstring>
#include <new>

#include "core/config.h"

#include "core/json_read.h"

void kova_cfg_defaults(kova_cfg *cfg)
{
    cfg->read_size = 65536;
    cfg->drop_ms = 120;
    cfg->clock_system = 0;
    cfg->force_sw = 0;
    cfg->video_queue = 64;
    cfg->fonts_dir[0] = '\0';
    cfg->ca_file[0] = '\0';
    cfg->tls_verify = 1;
    cfg->sub_render = 1;
    cfg->accurate_seek = 1;
    cfg->chapters_min = 2;
    cfg->open_timeout_ms = 0;
    cfg->read_timeout_ms = 0;
    cfg->passthrough[0] = '\0';
    cfg->http_headers[0] = '\0';
    cfg->remote = -1;
    cfg->sw_threads = 1;
    cfg->open_timeout_set = 0;
    cfg->io_nested_open = 0;
}

namespace {

using json_value = kova::json::value;
using kova::json::low32;
using kova::json::member;
using kova::json::take_text;

void take_number(const json_value &obj, const char *key, int32_t *field)
{
    const json_value *v = member(obj, key);
    if (!v) return;
    int32_t n;
    if (low32(*v, &n)) *field = n;
    else if (v->IsBool()) *field = v->GetBool() ? 1 : 0;
}

// A boolean key also takes an integer (non-zero is true). With narrow set,
// only the integer's low 32 bits are looked at.
void take_bool(const json_value &obj, const char *key, int32_t *field, bool narrow)
{
    const json_value *v = member(obj, key);
    if (!v) return;
    if (v->IsBool()) {
        *field = v->GetBool() ? 1 : 0;
        return;
    }
    if (narrow) {
        int32_t n;
        if (low32(*v, &n)) *field = n != 0;
    } else if (v->IsInt64()) {
        *field = v->GetInt64() != 0;
    } else if (v->IsUint64()) {
        *field = v->GetUint64() != 0;
    }
}

} // namespace

namespace {

int parse(kova_cfg *cfg, const char *json)
{
    kova::json::document doc;
    if (!kova::json::parse_object(doc, json)) return -1;

    take_number(doc, "read_size", &cfg->read_size);
    take_number(doc, "drop_ms", &cfg->drop_ms);
    take_bool(doc, "clock_system", &cfg->clock_system, false);
    take_bool(doc, "force_sw", &cfg->force_sw, false);
    take_number(doc, "video_queue", &cfg->video_queue);
    take_bool(doc, "sub_render", &cfg->sub_render, false);
    take_bool(doc, "accurate_seek", &cfg->accurate_seek, false);
    take_number(doc, "chapters_min", &cfg->chapters_min);
    take_number(doc, "open_timeout_ms", &cfg->open_timeout_ms);
    // Taken by the same rule as the value itself.
    if (const json_value *v = member(doc, "open_timeout_ms"); v && (v->IsInt64() || v->IsUint64() || v->IsBool()))
        cfg->open_timeout_set = 1;
    take_number(doc, "read_timeout_ms", &cfg->read_timeout_ms);
    take_number(doc, "sw_threads", &cfg->sw_threads);

    if (cfg->chapters_min < 0) cfg->chapters_min = 0;
    if (cfg->open_timeout_ms < 0) cfg->open_timeout_ms = 0;
    if (cfg->read_timeout_ms < 0) cfg->read_timeout_ms = 0;

    if (const json_value *v = member(doc, "clock"); v && v->IsString() && strcmp(v->GetString(), "system") == 0)
        cfg->clock_system = 1;
    take_text(doc, "passthrough", cfg->passthrough, sizeof cfg->passthrough);
    take_text(doc, "ca_file", cfg->ca_file, sizeof cfg->ca_file);
    if (!take_text(doc, "http_headers", cfg->http_headers, sizeof cfg->http_headers))
        take_text(doc, "headers", cfg->http_headers, sizeof cfg->http_headers);
    take_bool(doc, "remote", &cfg->remote, true);
    take_bool(doc, "tls_verify", &cfg->tls_verify, true);
    take_text(doc, "fonts_dir", cfg->fonts_dir, sizeof cfg->fonts_dir);
    take_bool(doc, "io_nested_open", &cfg->io_nested_open, false);

    if (cfg->read_size < 4096) cfg->read_size = 4096;
    if (cfg->read_size > 4194304) cfg->read_size = 4194304;
    if (cfg->drop_ms < 0) cfg->drop_ms = 0;
    if (cfg->video_queue < 8) cfg->video_queue = 8;
    if (cfg->video_queue > KOVA_QUEUE_MAX) cfg->video_queue = KOVA_QUEUE_MAX;
    // A negative count means nothing sensible: decoding stays on the calling
    // thread. More than 16 threads help no decoder FFmpeg has.
    if (cfg->sw_threads < 0) cfg->sw_threads = 1;
    if (cfg->sw_threads > kova_cfg_max_sw_threads) cfg->sw_threads = kova_cfg_max_sw_threads;
    return 0;
}

} // namespace

int kova_cfg_parse(kova_cfg *cfg, const char *json)
{
    if (!cfg || !json || !*json) return 0;
    // The document allocates with operator new. Nothing is changed before
    // the text is parsed, so running out of memory changes nothing either.
    try {
        return parse(cfg, json);
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

void kova_cfg_json(const kova_cfg *c, kova_buf *b)
{
    auto boolean = [](int32_t v) { return v ? "true" : "false"; };
    kova_buf_printf(b, "{\"read_size\":%d,\"drop_ms\":%d,\"clock_system\":%s,\"force_sw\":%s,\"video_queue\":%d,"
                       "\"sub_render\":%s,\"accurate_seek\":%s,\"chapters_min\":%d,\"open_timeout_ms\":%d,"
                       "\"read_timeout_ms\":%d,\"passthrough\":",
                    c->read_size, c->drop_ms, boolean(c->clock_system), boolean(c->force_sw), c->video_queue,
                    boolean(c->sub_render), boolean(c->accurate_seek), c->chapters_min, c->open_timeout_ms,
                    c->read_timeout_ms);
    kova_buf_json_str(b, c->passthrough);
    kova_buf_puts(b, ",\"fonts_dir\":");
    kova_buf_json_str(b, c->fonts_dir);
    kova_buf_puts(b, ",\"ca_file\":");
    kova_buf_json_str(b, c->ca_file);
    kova_buf_printf(b, ",\"tls_verify\":%s,\"remote\":%s,\"http_headers_set\":%s,\"sw_threads\":%d}",
                    boolean(c->tls_verify), c->remote < 0 ? "null" : c->remote ? "true" : "false",
                    boolean(c->http_headers[0] != '\0'), c->sw_threads);
}
