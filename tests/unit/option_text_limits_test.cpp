// The three option texts (configuration at open, kova_set_config, fake
// backend options) against hostile input: nesting deep enough to exhaust a
// recursive parser's stack, and memory running out while parsing; and the
// other exports that allocate with operator new. None may take the host
// process down.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fake/fake.h"
#include "support/engine.h"

// Replaceable global allocation that fails while a test asks it to, the way
// operator new fails when memory runs out.
namespace {
bool g_fail_new = false;
}

void *operator new(std::size_t size)
{
    if (g_fail_new) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    return ::operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (g_fail_new) return nullptr;
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &t) noexcept
{
    return ::operator new(size, t);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

struct failing_new {
    failing_new() { g_fail_new = true; }
    ~failing_new() { g_fail_new = false; }
};

// "{"a":" followed by depth '[' (and, when closed, the matching ']' and
// more members).
std::string nested(size_t depth, bool closed)
{
    std::string s = "{\"a\":";
    s.append(depth, '[');
    if (closed) {
        s.append(depth, ']');
        s += ",\"drop_ms\":7,\"hw\":\"h264\"}";
    }
    return s;
}

constexpr size_t kDeep = 1000000;

TEST(OptionTexts, DeepNestingIsAParseErrorOrAValueNotACrash)
{
    const std::string open = nested(kDeep, false);
    const std::string closed = nested(kDeep, true);

    kova_cfg c{};
    kova_cfg_defaults(&c);
    EXPECT_EQ(kova_cfg_parse(&c, open.c_str()), -1);
    EXPECT_EQ(c.drop_ms, 120);
    EXPECT_EQ(kova_cfg_parse(&c, closed.c_str()), 0);
    EXPECT_EQ(c.drop_ms, 7);

    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4", open.c_str());
    ASSERT_NE(e.e, nullptr);
    EXPECT_EQ(e->cfg.drop_ms, 120); // defaults in force
    EXPECT_EQ(kova_set_config(e, open.c_str()), KOVA_E_ARG);
    EXPECT_EQ(kova_set_config(e, closed.c_str()), 0);
    EXPECT_EQ(e->cfg.drop_ms, 7);

    // Fake options: unreadable text leaves the defaults, a deep but valid
    // text is read.
    ASSERT_EQ(kova_install_fake_backend(e, open.c_str()), 0);
    EXPECT_EQ(e->fake_state->hw_h264, 0);
    ASSERT_EQ(kova_install_fake_backend(e, closed.c_str()), 0);
    EXPECT_EQ(e->fake_state->hw_h264, 1);
}

TEST(OptionTexts, OutOfMemoryWhileParsingIsAnErrorNotATermination)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    int set = 0, fake = 0, parse = 0;
    kova_cfg c{};
    kova_cfg_defaults(&c);
    {
        failing_new fail;
        set = kova_set_config(e, "{\"drop_ms\":9}");
        parse = kova_cfg_parse(&c, "{\"drop_ms\":9}");
        fake = kova_install_fake_backend(e, "{\"hw\":\"h264\"}");
    }
    EXPECT_EQ(set, KOVA_E_NOMEM);
    EXPECT_EQ(parse, -2);
    EXPECT_EQ(c.drop_ms, 120);
    EXPECT_EQ(e->cfg.drop_ms, 120);
    EXPECT_EQ(fake, KOVA_E_NOMEM);
    // The parsers work again once memory is back.
    EXPECT_EQ(kova_set_config(e, "{\"drop_ms\":9}"), 0);
    EXPECT_EQ(e->cfg.drop_ms, 9);
}

// The frame checksums keep a packed copy of pictures whose rows cannot be
// hashed in place (bit-packed and palette formats) in a vector: running out
// of memory there ends the listing early, as a packing failure does, instead
// of terminating the host. Planar pictures are hashed from their planes and
// need no such copy.
TEST(OptionTexts, OutOfMemoryInTheChecksumsIsAFailureNotATermination)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::engine e("h264.mp4");
    ASSERT_NE(e.e, nullptr);
    int r = 0;
    {
        failing_new fail;
        r = kova_framemd5(e, 0, "monob");
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(kova_seek(e, 0, 0), 0);
    {
        failing_new fail;
        r = kova_framemd5(e, 0, nullptr);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kova_seek(e, 0, 0), 0);
    EXPECT_EQ(kova_framemd5(e, 0, nullptr), 0);
}

} // namespace
