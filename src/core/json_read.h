// Reading members of a parsed configuration-style JSON object. Only the two
// option parsers (engine configuration and fake backend options) include it.
//
// RapidJSON values are never compared with scalars here: under C++20 that
// recurses without a diagnostic. Types are tested, then values taken.
#pragma once

#include <cstdint>
#include <cstring>

#include <rapidjson/document.h>

namespace kova::json {

using value = rapidjson::Value;

// Parses text strictly (RFC 8259, valid UTF-8, nothing after the value) and
// tells whether it is an object. The text is parsed with its length: the
// NUL-terminated form lets the UTF-8 check of a sequence cut short by the
// terminator read on past it (found by fuzzing). The length form skips a
// byte-order mark, which strict JSON does not allow, so that is refused here.
// The parse is iterative: the recursive one runs out of stack on deeply
// nested text (a million '[' crash the process).
inline bool parse_object(rapidjson::Document &doc, const char *text)
{
    size_t n = strlen(text);
    if (n >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) return false;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text, n);
    return !doc.HasParseError() && doc.IsObject();
}

// First member with exactly this name (later duplicates are ignored), or null.
inline const value *member(const value &obj, const char *key)
{
    auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// The low 32 bits of an integer; reals are not integers.
inline bool low32(const value &v, int32_t *out)
{
    if (v.IsInt64()) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(v.GetInt64()));
        return true;
    }
    if (v.IsUint64()) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(v.GetUint64()));
        return true;
    }
    return false;
}

// Copies a string member into a fixed field, cut to size - 1 bytes.
inline bool take_text(const value &obj, const char *key, char *field, size_t size)
{
    const value *v = member(obj, key);
    if (!v || !v->IsString()) return false;
    size_t n = v->GetStringLength();
    if (n > size - 1) n = size - 1;
    memcpy(field, v->GetString(), n);
    field[n] = '\0';
    return true;
}

} // namespace kova::json
