// The media tools: frame grab, combine and frame checksums. Their state in
// the engine handle is the last checksum listing; the grab and the combine
// keep nothing between calls.
#pragma once

#include "core/buf.h"

struct kova_engine;

struct kova_tools {
    kova_buf checksum_text;   // listing of the last kova_framemd5 run
};

// Frees the tools' state of the handle; part of the handle's close.
void kova_tools_release(kova_engine *engine);

// Tests make the next this-many packet or frame allocations of the grab fail
// (0: none fail).
extern int kova_tools_fail_allocs;
