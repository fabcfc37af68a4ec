// Times relative to the source's start.
#include "engine/engine.h"

namespace {
// Shifts times to count from the source's start, saturating on overflow; a null handle or a start
// not above zero shifts nothing.
int64_t start_offset(const kova_engine *e)
{
    return e && e->start_time_ticks > 0 ? e->start_time_ticks : 0;
}
} // namespace

int64_t kova_pts(const kova_engine *engine, AVRational time_base, int64_t ts)
{
    return kova_sub_sat(kova_ts(time_base, ts), start_offset(engine));
}

int64_t kova_pts_ticks(const kova_engine *engine, int64_t ticks)
{
    return kova_sub_sat(ticks, start_offset(engine));
}
