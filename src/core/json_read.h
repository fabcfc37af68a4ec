// Reading members of a parsed configuration-style JSON object. Only the two
// option parsers (engine configuration and fake backend options) include it.
//
// RapidJSON values are never compared with scalars here: under C++20 that
// recurses without a diagnostic. Types are tested, then values taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <rapidjson/document.h>

namespace kova::json {

// The allocator under the parsed document and the parser's working stacks:
// the C heap, but running out of memory throws std::bad_alloc (as the
// document's own operator new does) instead of handing RapidJSON a null
// pointer that it would write through.
struct heap : rapidjson::CrtAllocator {
    void *Malloc(size_t size)
    {
        void *p = CrtAllocator::Malloc(size);
        if (!p && size) throw std::bad_alloc();
        return p;
    }
    void *Realloc(void *old, size_t old_size, size_t new_size)
    {
        void *p = CrtAllocator::Realloc(old, old_size, new_size);
        if (!p && new_size) throw std::bad_alloc();
        return p;
    }
};

// The document type of both option parsers.
using document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<heap>, heap>;
using value = document::ValueType;

} // namespace kova::json

// RapidJSON 1.1.0 allocates its working stacks (the document's values under
// construction, the reader's strings and nesting states) on the first push,
// and tests for room as "top + size > end": before that first allocation the
// top is a null pointer, and adding to it is undefined behaviour (clang's
// sanitizer reports it on every option text). The stacks over the engine's
// allocator compare the room left instead, as later RapidJSON releases do.
template <>
template <typename T>
inline void rapidjson::internal::Stack<kova::json::heap>::Reserve(size_t count)
{
    if (static_cast<std::ptrdiff_t>(sizeof(T) * count) > stackEnd_ - stackTop_) Expand<T>(count);
}

namespace kova::json {

// Parses text strictly (RFC 8259, valid UTF-8, nothing after the value) and
// tells whether it is an object. The text is parsed with its length: the
// NUL-terminated form lets the UTF-8 check of a sequence cut short by the
// terminator read on past it (found by fuzzing). The length form skips a
// byte-order mark, which strict JSON does not allow, so that is refused here.
// The parse is iterative: the recursive one runs out of stack on deeply
// nested text (a million '[' crash the process).
inline bool parse_object(document &doc, const char *text)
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
