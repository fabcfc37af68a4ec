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
    // A source without end: past data, the bytes of loop_data (data itself
    // when loop_data is empty) follow over and over; size() still answers
    // the size of data.
    bool loop = false;
    std::vector<uint8_t> loop_data;
    // From this position on, every read takes slow_us and gives at most
    // slow_chunk bytes: a demuxer that needs many reads for one packet stalls.
    int64_t slow_from = -1;
    int slow_us = 0;
    int slow_chunk = 16;
    int64_t fail_once_at = -1;     // the first read at or past this position fails, later ones work
    int fail_times = 1;            // ... and so do the fail_times - 1 reads right after it
    // Bytes at positions corrupt_from + k * corrupt_stride below corrupt_to
    // are served inverted.
    int64_t corrupt_from = -1;
    int64_t corrupt_to = -1;
    int corrupt_stride = 1;
    int interrupt_after = -1;      // interrupt() answers 1 once this many reads were made
    // A seek callback that lies: every seek answers the position asked for
    // but moves to seek_floor when that lies further on.
    int64_t seek_floor = -1;

    // Observation.
    int reads = 0;
    int reads_after_end = 0;
    bool hit_end = false;
    int failures = 0;              // reads answered with an error
    int interrupts = 0;            // interrupt() calls that answered 1
    int seeks = 0;                 // seek() calls answered, position queries included

    static memory_io from_file(const std::string &path);
    kova_io io();
};

} // namespace kt
