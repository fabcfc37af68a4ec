// A monotonic time for an engine's clock_ns hook that moves on by step_ns at
// every reading: a machine (or a file) on which every step of the work takes
// that long.
#pragma once

#include <cstdint>

namespace kt {

struct stepping_clock {
    int64_t now = 1000000000000LL;
    int64_t step_ns = 0;
    static int64_t read(void *self)
    {
        auto *c = static_cast<stepping_clock *>(self);
        c->now += c->step_ns;
        return c->now;
    }
};

} // namespace kt
