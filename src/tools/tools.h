// The media tools (frame grab, combine, frame checksums): their state record
// inside the engine handle.
#pragma once

#include <cstdint>

#include "core/buf.h"

struct kova_engine;

// What the tools keep per handle, zero-filled at open; freed by
// kova_tools_release.
struct kova_tools {
    kova_buf checksum_text;  // the last frame checksum listing, handed out as text
    bool source_read;        // a grab or listing has read the demuxer since the open
};

// Frees the tools' state; called once by kova_close.
void kova_tools_release(kova_engine *engine);

// Tests make the next this-many packet or frame allocations of the grab fail
// (0: none fail), and make the grab write files as if FFmpeg had no PNG
// encoder.
extern int kova_tools_fail_allocs;
extern bool kova_tools_without_png;
// The thread count the last grab of this thread opened its private decoder
// with (per thread: grabs run on many threads at once).
extern thread_local int kova_tools_grab_threads;
// The step budget of a frame checksum run (tests lower it).
extern int64_t kova_tools_checksum_steps;
