/*
 * Reads single values out of one-line JSON text by scanning characters, without building a tree.
 * Each lookup finds where a top-level member's value starts and ends and cuts out that raw text;
 * the number and string readers then convert it, so a missing member reaches them as an empty
 * string. Nothing is cached, so each call scans the document again from its start. The rest builds
 * on these readers to make summaries, or prepares times and text for output.
 */
#include "docs.h"

#include <time.h>

#include <cstdlib>

namespace cli {

namespace {

// Position of the value of "key" at nesting depth 1, or npos.
size_t value_pos(const std::string &doc, const char *key)
{
    // The colon is part of the needle, so a string value that equals the key does not match. A
    // blank before the colon would prevent the match.
    std::string needle = std::string("\"") + key + "\":";
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < doc.size(); i++) {
        char c = doc[i];
        if (in_string) {
            // Skipping the escaped character keeps an escaped quote from ending the string early.
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') depth--;
        else if (c == '"') {
            // Tested only at an opening quote outside strings, so neither text inside a value nor
            // a member of a nested object can match.
            if (depth == 1 && doc.compare(i, needle.size(), needle) == 0) return i + needle.size();
            in_string = true;
        }
    }
    return std::string::npos;
}

// End (one past) of the JSON value starting at pos.
size_t value_end(const std::string &doc, size_t pos)
{
    // Depth is counted from the value itself, not from the document. In {"a":12,"b":3} the value
    // of a starts at 5 and the comma at depth 0 ends it at 7, giving 12.
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < doc.size(); i++) {
        char c = doc[i];
        if (in_string) {
            if (c == '\\') i++;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') {
            // This bracket closes the enclosing container, so it is not part of the value: a last
            // member such as 3} ends before the brace.
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) return i;
    }
    return doc.size();
}

size_t count_items(const std::string &array)
{
    // Covers a missing array (empty text) and [] alike; past this, items are separators plus one.
    if (array.size() <= 2) return 0;
    size_t n = 1;
    int depth = 0;
    for (size_t i = 1; i + 1 < array.size(); i++) {
        char c = array[i];
        if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') depth--;
        else if (c == ',' && depth == 0) n++;
    }
    return n;
}

} // namespace

std::string doc_raw(const std::string &doc, const char *key)
{
    size_t p = value_pos(doc, key);
    return p == std::string::npos ? std::string() : doc.substr(p, value_end(doc, p) - p);
}

int64_t doc_int(const std::string &doc, const char *key, int64_t fallback)
{
    const std::string raw = doc_raw(doc, key);
    // The first character decides the type: a string, object, true or null gives the fallback. A
    // fraction is cut off, so 1.9 reads as 1.
    if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) return fallback;
    return strtoll(raw.c_str(), nullptr, 10);
}

double doc_double(const std::string &doc, const char *key)
{
    return strtod(doc_raw(doc, key).c_str(), nullptr);
}

namespace {

// Appends one code point as one to four UTF-8 bytes, six bits per continuation byte: 0x20AC
// becomes E2 82 AC.
void put_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string doc_string(const std::string &doc, const char *key)
{
    const std::string raw = doc_raw(doc, key);
    if (raw.size() < 2 || raw.front() != '"') return std::string();
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); i++) {
        char c = raw[i];
        // The last character of raw is the closing quote, so a backslash directly before it has
        // nothing to escape and is copied as it is.
        if (c != '\\' || i + 2 >= raw.size()) {
            out += c;
            continue;
        }
        char e = raw[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            if (i + 4 < raw.size()) {
                put_utf8(out, static_cast<unsigned>(strtoul(raw.substr(i + 1, 4).c_str(), nullptr, 16)));
                // Leaves i on the last hex digit; the loop's own increment then moves past it.
                i += 4;
            }
            break;
        default: out += e; break; // quote, backslash, slash
        }
    }
    return out;
}

std::vector<std::string> doc_items(const std::string &array)
{
    std::vector<std::string> items;
    if (array.size() < 2 || array.front() != '[') return items;
    size_t pos = 1;
    // The closing bracket at the end is excluded from the scan.
    while (pos < array.size() - 1) {
        while (pos < array.size() - 1 && (array[pos] == ',' || array[pos] == ' ')) pos++;
        if (pos >= array.size() - 1) break;
        size_t end = value_end(array, pos);
        // A stray closing bracket makes value_end return pos itself; without this check the loop
        // would never advance.
        if (end <= pos) break;
        items.push_back(array.substr(pos, end - pos));
        pos = end;
    }
    return items;
}

std::string fake_log_summary(const std::string &log)
{
    std::string hw = doc_raw(log, "hw");
    size_t hw_frames = 0;
    // Counts characters rather than items, so the total matches the set entries only while each
    // one is a plain 0 or 1: [0,1,1] gives 2.
    for (char c : hw)
        if (c == '1') hw_frames++;
    std::string audio = doc_raw(log, "audio");
    return "{\"presented\":" + std::to_string(doc_int(log, "presented")) +
           ",\"audio_writes\":" + std::to_string(doc_int(log, "audio_writes")) +
           ",\"frames\":" + std::to_string(count_items(doc_raw(log, "frames"))) +
           ",\"hw_frames\":" + std::to_string(hw_frames) +
           ",\"subtitles\":" + std::to_string(count_items(doc_raw(log, "subtitles"))) +
           ",\"audio\":" + (audio.empty() ? "{}" : audio) + "}";
}

std::string audio_out_text(const std::string &status)
{
    std::string out = doc_string(status, "audio_out");
    if (out.empty()) return "-";
    const std::string why = doc_string(status, "audio_out_reason");
    if (!why.empty()) out += " (" + why + ")";
    return out;
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345. Only differences
    // between two readings mean anything.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string printable(std::string text)
{
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
    // UTF-8 text would be blanked.
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

} // namespace cli
