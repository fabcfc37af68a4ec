#include "support/memory_io.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kt {

namespace {

int mem_read(void *opaque, uint8_t *buf, int size)
{
    auto *m = static_cast<memory_io *>(opaque);
    m->reads++;
    if (m->hit_end) m->reads_after_end++;
    if (m->delay_us) usleep(static_cast<useconds_t>(m->delay_us));
    if (m->fail_after >= 0 && m->pos >= m->fail_after) return -1;
    int64_t left = static_cast<int64_t>(m->data.size()) - m->pos;
    if (left <= 0) {
        if (m->zero_then_garbage && m->hit_end) {
            memset(buf, 0xAB, static_cast<size_t>(size));
            return size;
        }
        m->hit_end = true;
        return 0;
    }
    int n = static_cast<int>(std::min<int64_t>(left, size));
    if (m->max_chunk > 0) n = std::min(n, m->max_chunk);
    memcpy(buf, m->data.data() + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return m->overreport ? size + 4096 : n;
}

int64_t mem_seek(void *opaque, int64_t offset, int whence)
{
    auto *m = static_cast<memory_io *>(opaque);
    int64_t base = whence == 0 ? 0 : whence == 1 ? m->pos : whence == 2 ? static_cast<int64_t>(m->data.size()) : -1;
    if (base < 0 || base + offset < 0) return -1;
    m->pos = base + offset;
    return m->pos;
}

int64_t mem_size(void *opaque)
{
    auto *m = static_cast<memory_io *>(opaque);
    return m->claimed_size == -2 ? static_cast<int64_t>(m->data.size()) : m->claimed_size;
}

} // namespace

memory_io memory_io::from_file(const std::string &path)
{
    memory_io m;
    std::ifstream f(path, std::ios::binary);
    m.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return m;
}

kova_io memory_io::io()
{
    kova_io io{};
    io.opaque = this;
    io.read = mem_read;
    io.seek = with_seek ? mem_seek : nullptr;
    io.size = with_size ? mem_size : nullptr;
    return io;
}

} // namespace kt
