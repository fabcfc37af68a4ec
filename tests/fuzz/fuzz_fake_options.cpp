// Any text as the fake backend's options.
#include <cstdint>
#include <string>

#include "fake/fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (kova_fake *f = kova_fake_open(text.c_str())) kova_fake_free(f);
    return 0;
}
