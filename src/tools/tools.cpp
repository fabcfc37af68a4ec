// The tools' share of the handle.
#include "tools/tools.h"

#include "engine/engine.h"

void kova_tools_release(kova_engine *engine)
{
    if (!engine) return;
    kova_buf_free(&engine->tools.checksum_text);
}
