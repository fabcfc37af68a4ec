// Calls into the installed host backend. Each helper does nothing when no
// backend is installed or the slot is absent.
#pragma once

#include "core/engine.h"

void kova_backend_video_set_hdr(kova_engine *engine, const kova_hdr *hdr);
