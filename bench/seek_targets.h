// The seeded seek targets both sides of the seek benchmark use.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace bench {

// count targets spread over the source, in microseconds, leaving its last
// second out so that every target has a picture after it.
inline std::vector<int64_t> seek_targets_us(int64_t duration_us, int count, unsigned seed)
{
    std::vector<int64_t> out;
    std::mt19937_64 rng(seed);
    int64_t span = duration_us > 2000000 ? duration_us - 1000000 : duration_us;
    for (int i = 0; i < count && span > 0; i++) out.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(span)));
    return out;
}

} // namespace bench
