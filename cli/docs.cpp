#include "docs.h"

#include <time.h>

#include <cstdlib>

namespace cli {

namespace {

// Position of the value of "key" at nesting depth 1, or npos.
size_t value_pos(const std::string &doc, const char *key)
{
    std::string needle = std::string("\"") + key + "\":";
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < doc.size(); i++) {
        char c = doc[i];
        if (in_string) {
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '{' || c == '[') depth++;
        else if (c == '}' || c == ']') depth--;
        else if (c == '"') {
            if (depth == 1 && doc.compare(i, needle.size(), needle) == 0) return i + needle.size();
            in_string = true;
        }
    }
    return std::string::npos;
}

// End (one past) of the JSON value starting at pos.
size_t value_end(const std::string &doc, size_t pos)
{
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
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) return i;
    }
    return doc.size();
}

size_t count_items(const std::string &array)
{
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

int64_t doc_int(const std::string &doc, const char *key)
{
    return strtoll(doc_raw(doc, key).c_str(), nullptr, 10);
}

double doc_double(const std::string &doc, const char *key)
{
    return strtod(doc_raw(doc, key).c_str(), nullptr);
}

std::string doc_string(const std::string &doc, const char *key)
{
    std::string raw = doc_raw(doc, key);
    if (raw.size() < 2 || raw.front() != '"') return std::string();
    return raw.substr(1, raw.size() - 2);
}

std::string fake_log_summary(const std::string &log)
{
    std::string hw = doc_raw(log, "hw");
    size_t hw_frames = 0;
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

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace cli
