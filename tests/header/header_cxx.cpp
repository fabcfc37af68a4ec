// The public header on its own, as C++.
#include "kova.h"

static_assert(noexcept(kova_version()), "the interface never throws");
int kova_header_cxx_probe() { return static_cast<int>(sizeof(kova_io)); }
