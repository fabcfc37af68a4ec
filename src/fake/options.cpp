// The fake backend's options document. Anything unreadable leaves the
// defaults: no host decoding, no failure, no bitstream, version 2 table.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/json_read.h"

#include "fake/fake.h"

void *(*kova_fake_calloc)(size_t count, size_t size) = calloc;

namespace {

using json_value = kova::json::value;
using kova::json::member;
using kova::json::take_text;

// The low 32 bits of an integer, as everywhere else a number is read.
bool take_int(const json_value &obj, const char *key, int32_t *field)
{
    const json_value *v = member(obj, key);
    return v && kova::json::low32(*v, field);
}

void set_hw_flag(kova_fake *f, const char *token)
{
    if (strcmp(token, "all") == 0) f->hw_all = 1;
    else if (strcmp(token, "h264") == 0) f->hw_h264 = 1;
    else if (strcmp(token, "hevc") == 0) f->hw_hevc = 1;
    else if (strcmp(token, "av1") == 0) f->hw_av1 = 1;
    else if (strcmp(token, "vp9") == 0) f->hw_vp9 = 1;
    else if (strcmp(token, "mpeg2video") == 0 || strcmp(token, "mpeg2") == 0) f->hw_mpeg2video = 1;
}

// Comma-separated codec names; only leading blanks of a name are skipped, so
// "h264 " names nothing.
void parse_hw(kova_fake *f, char *list)
{
    char *p = list;
    for (;;) {
        char *comma = strchr(p, ',');
        if (comma) *comma = '\0';
        while (*p == ' ') p++;
        set_hw_flag(f, p);
        if (!comma) break;
        p = comma + 1;
    }
}

void parse(kova_fake *f, const char *options)
{
    kova::json::document doc;
    if (!kova::json::parse_object(doc, options)) return;

    char hw[256];
    if (take_text(doc, "hw", hw, sizeof hw)) parse_hw(f, hw);
    take_int(doc, "hw_fail_frame", &f->hw_fail_frame);
    take_text(doc, "spdif", f->spdif_list, sizeof f->spdif_list);
    take_int(doc, "abi", &f->abi_option);
}

} // namespace

kova_fake *kova_fake_open(const char *options)
{
    auto *f = static_cast<kova_fake *>(kova_fake_calloc(1, sizeof(kova_fake)));
    if (!f) return nullptr;
    if (options && *options) {
        // The document allocates with operator new; running out of memory
        // there is the same failure as for the state itself.
        try {
            parse(f, options);
        } catch (const std::bad_alloc &) {
            kova_fake_free(f);
            return nullptr;
        }
    }
    f->fail_armed = f->hw_fail_frame > 0;
    return f;
}
