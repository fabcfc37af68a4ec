// The segments a live (type="dynamic") DASH manifest makes available, read
// as text, and the same manifest made static over a chosen stretch of them.
// FFmpeg's DASH reader plays a static manifest as it is written; in a live
// one it refreshes and counts segments in ways that repeat, skip or run
// ahead of the server, so the engine hands it static stretches instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct kova_dash_segment {
    int64_t number = 0;  // $Number$
    int64_t t = 0, d = 0; // start and duration in the template's timescale
};

// One SegmentTemplate element and the segments it makes available now.
struct kova_dash_template {
    size_t begin = 0, end = 0;  // the element in the manifest text, [begin, end)
    std::vector<std::pair<std::string, std::string>> attributes; // of its start tag, as written
    int64_t timescale = 1;
    bool by_time = false;          // its media names $Time$ and no $Number$
    std::vector<std::string> ids;  // the representations it serves
    std::vector<kova_dash_segment> segments; // oldest first
};

struct kova_dash_live {
    bool dynamic = false;   // type="dynamic"
    bool usable = false;    // one period, and every template understood
    int64_t update_ms = 0;  // minimumUpdatePeriod; 0 when not stated
    std::vector<kova_dash_template> templates;
};

// Reads the templates of a manifest. now_ms (milliseconds since the epoch)
// places the segments of a template that states a duration and no
// timeline: those complete by then within timeShiftBufferDepth.
void kova_dash_parse_live(const std::string &text, int64_t now_ms, kova_dash_live *out);

// The template serving representation id; null when none does.
const kova_dash_template *kova_dash_template_of(const kova_dash_live &live, const std::string &id);

// The index of the segment of t holding time (in t's timescale): the last
// one starting at or before it, 0 before the first. t must list one.
size_t kova_dash_segment_at(const kova_dash_template &t, int64_t time);

// The manifest as a static one in which template i lists its segments
// from first[i] on (as a timeline, numbered as before).
std::string kova_dash_snapshot(const std::string &text, const kova_dash_live &live, const std::vector<size_t> &first);

// ISO 8601 texts of a manifest: a UTC date-time in milliseconds since the
// epoch and a duration ("PT1M2.5S") in milliseconds; -1 for what is not one.
int64_t kova_iso_date_ms(const std::string &text);
int64_t kova_iso_duration_ms(const std::string &text);
