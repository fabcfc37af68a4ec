// The shared library as a host that loads it at run time sees it: only the
// public names resolve, and it opens, closes, unloads and loads again cleanly.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/media.h"

namespace {

TEST(SharedLibrary, LoadsOpensClosesTwice)
{
    KT_REQUIRE_MEDIA("av.mkv");
    for (int round = 0; round < 2; round++) {
        void *lib = dlopen(KOVA_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto version = reinterpret_cast<decltype(&kova_version)>(dlsym(lib, "kova_version"));
        auto open_path = reinterpret_cast<decltype(&kova_open_path)>(dlsym(lib, "kova_open_path"));
        auto close = reinterpret_cast<decltype(&kova_close)>(dlsym(lib, "kova_close"));
        auto fake = reinterpret_cast<decltype(&kova_install_fake_backend)>(dlsym(lib, "kova_install_fake_backend"));
        auto pump = reinterpret_cast<decltype(&kova_pump)>(dlsym(lib, "kova_pump"));
        ASSERT_TRUE(version && open_path && close && fake && pump);
        EXPECT_STREQ(version(), "1.2.0");
        // Internal names stay inside.
        EXPECT_EQ(dlsym(lib, "kova_buf_printf"), nullptr);
        EXPECT_EQ(dlsym(lib, "_Z14kova_buf_printfP8kova_bufPKcz"), nullptr);
        EXPECT_EQ(dlsym(lib, "kova_q_push"), nullptr);

        kova_engine *e = open_path(kt::media("av.mkv").c_str(), nullptr);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(fake(e, nullptr), 0);
        for (int i = 0; i < 20; i++) pump(e, 0);
        close(e);
        EXPECT_EQ(dlclose(lib), 0);
    }
}

} // namespace
