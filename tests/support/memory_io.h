// A host-I/O source over bytes in memory, with knobs that make it misbehave
// the ways real hosts do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova.h"

namespace kt {

struct memory_io {
    std::vector<uint8_t> data;
    int64_t pos = 0;

    // Behaviour.
    bool with_seek = true;
    bool with_size = true;
    int64_t claimed_size = -2;     // answer of size(); -2 = the true size
    int64_t fail_after = -1;       // read fails once pos reaches this
    int delay_us = 0;              // every read takes this long
    int max_chunk = 0;             // at most this many bytes per read (0: as asked)
    bool overreport = false;       // claims more bytes than it was asked for
    bool zero_then_garbage = false; // after the end, keeps serving bytes

    // Observation.
    int reads = 0;
    int reads_after_end = 0;
    bool hit_end = false;

    static memory_io from_file(const std::string &path);
    kova_io io();
};

} // namespace kt
