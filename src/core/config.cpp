// The configuration record: defaults, the JSON configuration text and the
// configuration document.
#include <cstring>
#include <new>
#include <string>
#include <vector>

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
    cfg->audio_tempo = 0;
    cfg->max_pixels = KOVA_MAX_PIXELS_DEFAULT;
    cfg->queue_bytes = KOVA_QUEUE_BYTES_DEFAULT;
    cfg->audio_lang[0] = '\0';
    cfg->sub_lang[0] = '\0';
    kova_sub_style_defaults(&cfg->sub_style);
}

void kova_sub_style_defaults(kova_sub_style *st)
{
    *st = kova_sub_style{};
    st->scale_percent = 100;
    st->color = 0xFFFFFFFFu;
    st->outline_color = 0x000000FFu;
    st->outline_percent = 100;
    st->box_color = 0x000000FFu;
    st->margin_permille = -1;
    st->position = KOVA_SUB_BOTTOM;
}

namespace {

using json_value = kova::json::value;
using kova::json::low32;

// What the reader looked up, object by object, while kova_cfg_unknown
// listens: every key is read through look_up or read_text below (never
// kova::json's member or take_text directly), so the reader itself is the
// list of known keys.
struct lookup {
    const json_value *obj;
    const char *key;
};
thread_local std::vector<lookup> *looked_up = nullptr;

const json_value *look_up(const json_value &obj, const char *key)
{
    if (looked_up) looked_up->push_back({&obj, key});
    return kova::json::member(obj, key);
}

bool read_text(const json_value &obj, const char *key, char *field, size_t size)
{
    if (looked_up) looked_up->push_back({&obj, key});
    return kova::json::take_text(obj, key, field, size);
}

void take_number(const json_value &obj, const char *key, int32_t *field)
{
    const json_value *v = look_up(obj, key);
    if (!v) return;
    int32_t n;
    if (low32(*v, &n)) *field = n;
    else if (v->IsBool()) *field = v->GetBool() ? 1 : 0;
}

// A boolean key also takes an integer (non-zero is true). With narrow set,
// only the integer's low 32 bits are looked at.
void take_bool(const json_value &obj, const char *key, int32_t *field, bool narrow)
{
    const json_value *v = look_up(obj, key);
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

// "#RRGGBB" (opaque) or "#RRGGBBAA" (AA the opacity) as 0xRRGGBBAA.
bool take_colour(const json_value &obj, const char *key, uint32_t *field)
{
    const json_value *v = look_up(obj, key);
    if (!v || !v->IsString()) return false;
    const char *text = v->GetString();
    const size_t n = v->GetStringLength();
    if ((n != 7 && n != 9) || text[0] != '#') return false;
    uint32_t c = 0;
    for (size_t i = 1; i < n; i++) {
        const char ch = text[i];
        const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        if (d < 0) return false;
        c = c << 4 | static_cast<uint32_t>(d);
    }
    *field = n == 7 ? c << 8 | 0xFF : c;
    return true;
}

int32_t within(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

void take_style(const json_value &doc, kova_sub_style *st)
{
    const json_value *obj = look_up(doc, "sub_style");
    if (!obj || !obj->IsObject()) return;
    take_number(*obj, "scale_percent", &st->scale_percent);
    read_text(*obj, "font", st->font, sizeof st->font);
    take_colour(*obj, "color", &st->color);
    take_colour(*obj, "outline_color", &st->outline_color);
    take_number(*obj, "outline_percent", &st->outline_percent);
    take_bool(*obj, "box", &st->box, false);
    take_colour(*obj, "box_color", &st->box_color);
    take_number(*obj, "margin_permille", &st->margin_permille);
    if (const json_value *v = look_up(*obj, "position"); v && v->IsString()) {
        if (strcmp(v->GetString(), "bottom") == 0) st->position = KOVA_SUB_BOTTOM;
        else if (strcmp(v->GetString(), "top") == 0) st->position = KOVA_SUB_TOP;
        else if (strcmp(v->GetString(), "middle") == 0) st->position = KOVA_SUB_MIDDLE;
    }
    take_bool(*obj, "force", &st->force, false);
    st->scale_percent = within(st->scale_percent, 10, 1000);
    st->outline_percent = within(st->outline_percent, 0, 1000);
    st->margin_permille = within(st->margin_permille, -1, 450);
}

} // namespace

namespace {

void read(kova_cfg *cfg, const json_value &doc)
{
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
    if (const json_value *v = look_up(doc, "open_timeout_ms"); v && (v->IsInt64() || v->IsUint64() || v->IsBool()))
        cfg->open_timeout_set = 1;
    take_number(doc, "read_timeout_ms", &cfg->read_timeout_ms);
    take_number(doc, "sw_threads", &cfg->sw_threads);
    take_number(doc, "max_pixels", &cfg->max_pixels);
    take_number(doc, "queue_bytes", &cfg->queue_bytes);
    take_number(doc, "max_height", &cfg->max_height);
    take_number(doc, "max_bitrate", &cfg->max_bitrate);

    if (cfg->chapters_min < 0) cfg->chapters_min = 0;
    if (cfg->open_timeout_ms < 0) cfg->open_timeout_ms = 0;
    if (cfg->read_timeout_ms < 0) cfg->read_timeout_ms = 0;
    if (cfg->max_height < 0) cfg->max_height = 0;
    if (cfg->max_bitrate < 0) cfg->max_bitrate = 0;

    if (const json_value *v = look_up(doc, "clock"); v && v->IsString() && strcmp(v->GetString(), "system") == 0)
        cfg->clock_system = 1;
    read_text(doc, "passthrough", cfg->passthrough, sizeof cfg->passthrough);
    read_text(doc, "ca_file", cfg->ca_file, sizeof cfg->ca_file);
    if (!read_text(doc, "http_headers", cfg->http_headers, sizeof cfg->http_headers))
        read_text(doc, "headers", cfg->http_headers, sizeof cfg->http_headers);
    take_bool(doc, "remote", &cfg->remote, true);
    take_bool(doc, "tls_verify", &cfg->tls_verify, true);
    read_text(doc, "fonts_dir", cfg->fonts_dir, sizeof cfg->fonts_dir);
    take_bool(doc, "io_nested_open", &cfg->io_nested_open, false);
    take_bool(doc, "audio_tempo", &cfg->audio_tempo, false);
    read_text(doc, "audio_lang", cfg->audio_lang, sizeof cfg->audio_lang);
    read_text(doc, "sub_lang", cfg->sub_lang, sizeof cfg->sub_lang);
    take_style(doc, &cfg->sub_style);

    if (cfg->read_size < 4096) cfg->read_size = 4096;
    if (cfg->read_size > 4194304) cfg->read_size = 4194304;
    if (cfg->drop_ms < 0) cfg->drop_ms = 0;
    if (cfg->video_queue < 8) cfg->video_queue = 8;
    if (cfg->video_queue > KOVA_QUEUE_MAX) cfg->video_queue = KOVA_QUEUE_MAX;
    // A negative count means nothing sensible: decoding stays on the calling
    // thread. More than 16 threads help no decoder FFmpeg has.
    if (cfg->sw_threads < 0) cfg->sw_threads = 1;
    if (cfg->sw_threads > kova_cfg_max_sw_threads) cfg->sw_threads = kova_cfg_max_sw_threads;
    if (cfg->max_pixels < KOVA_MAX_PIXELS_MIN) cfg->max_pixels = KOVA_MAX_PIXELS_MIN;
    if (cfg->queue_bytes < KOVA_QUEUE_BYTES_MIN) cfg->queue_bytes = KOVA_QUEUE_BYTES_MIN;
    if (cfg->queue_bytes > KOVA_QUEUE_BYTES_MAX) cfg->queue_bytes = KOVA_QUEUE_BYTES_MAX;
}

int parse(kova_cfg *cfg, const char *json)
{
    kova::json::document doc;
    if (!kova::json::parse_object(doc, json)) return -1;
    read(cfg, doc);
    return 0;
}

bool was_looked_up(const std::vector<lookup> &seen, const json_value *obj, const char *key)
{
    for (const lookup &l : seen)
        if (l.obj == obj && (!key || strcmp(l.key, key) == 0)) return true;
    return false;
}

// Appends the members of obj nobody looked up; an object member that was
// looked up into is gone through the same way.
int list_unknown(const std::vector<lookup> &seen, const json_value &obj, const char *prefix, kova_buf *names)
{
    int count = 0;
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
        const char *name = m->name.GetString();
        if (was_looked_up(seen, &obj, name)) {
            if (m->value.IsObject() && was_looked_up(seen, &m->value, nullptr)) {
                std::string inner = std::string(prefix) + name + ".";
                count += list_unknown(seen, m->value, inner.c_str(), names);
            }
            continue;
        }
        if (names) {
            if (names->len > 0) kova_buf_puts(names, ",");
            kova_buf_puts(names, prefix);
            kova_buf_puts(names, name);
        }
        count++;
    }
    return count;
}

// Stops the listening however the reading ends.
struct listening {
    explicit listening(std::vector<lookup> *seen) { looked_up = seen; }
    ~listening() { looked_up = nullptr; }
    listening(const listening &) = delete;
    listening &operator=(const listening &) = delete;
};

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

int kova_cfg_unknown(const char *json, kova_buf *names)
{
    if (!json || !*json) return 0;
    try {
        kova::json::document doc;
        if (!kova::json::parse_object(doc, json)) return -1;
        std::vector<lookup> seen;
        kova_cfg scratch;
        kova_cfg_defaults(&scratch);
        {
            const listening ears(&seen);
            read(&scratch, doc);
        }
        return list_unknown(seen, doc, "", names);
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

void kova_cfg_json(const kova_cfg *c, kova_buf *b)
{
    auto boolean = [](int32_t v) { return v ? "true" : "false"; };
    kova_buf_printf(b, "{\"read_size\":%d,\"drop_ms\":%d,\"clock_system\":%s,\"force_sw\":%s,\"video_queue\":%d,"
                       "\"sub_render\":%s,\"accurate_seek\":%s,\"chapters_min\":%d,\"open_timeout_ms\":%d,"
                       "\"read_timeout_ms\":%d,\"max_pixels\":%d,\"queue_bytes\":%d,\"passthrough\":",
                    c->read_size, c->drop_ms, boolean(c->clock_system), boolean(c->force_sw), c->video_queue,
                    boolean(c->sub_render), boolean(c->accurate_seek), c->chapters_min, c->open_timeout_ms,
                    c->read_timeout_ms, c->max_pixels, c->queue_bytes);
    kova_buf_json_str(b, c->passthrough);
    kova_buf_puts(b, ",\"fonts_dir\":");
    kova_buf_json_str(b, c->fonts_dir);
    const kova_sub_style &st = c->sub_style;
    kova_buf_printf(b, ",\"sub_style\":{\"scale_percent\":%d,\"font\":", st.scale_percent);
    kova_buf_json_str(b, st.font);
    kova_buf_printf(b, ",\"color\":\"#%08X\",\"outline_color\":\"#%08X\",\"outline_percent\":%d,\"box\":%s,"
                       "\"box_color\":\"#%08X\",\"margin_permille\":%d,\"position\":\"%s\",\"force\":%s}",
                    st.color, st.outline_color, st.outline_percent, boolean(st.box), st.box_color, st.margin_permille,
                    st.position == KOVA_SUB_TOP ? "top" : st.position == KOVA_SUB_MIDDLE ? "middle" : "bottom",
                    boolean(st.force));
    kova_buf_puts(b, ",\"ca_file\":");
    kova_buf_json_str(b, c->ca_file);
    kova_buf_puts(b, ",\"audio_lang\":");
    kova_buf_json_str(b, c->audio_lang);
    kova_buf_puts(b, ",\"sub_lang\":");
    kova_buf_json_str(b, c->sub_lang);
    kova_buf_printf(b, ",\"tls_verify\":%s,\"remote\":%s,\"http_headers_set\":%s,\"audio_tempo\":%s,\"max_height\":%d,\"max_bitrate\":%d,\"sw_threads\":%d}",
                    boolean(c->tls_verify), c->remote < 0 ? "null" : c->remote ? "true" : "false",
                    boolean(c->http_headers[0] != '\0'), boolean(c->audio_tempo), c->max_height, c->max_bitrate,
                    c->sw_threads);
}
