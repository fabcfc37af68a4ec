#include "support/memory_io.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kt {

namespace {

// Copies size bytes from position p of a looping source.
void looped(const memory_io *m, uint8_t *buf, int64_t p, int size)
{
    const int64_t n = static_cast<int64_t>(m->data.size());
    const std::vector<uint8_t> &tail = m->loop_data.empty() ? m->data : m->loop_data;
    const int64_t t = static_cast<int64_t>(tail.size());
    while (size > 0) {
        const uint8_t *from;
        int64_t avail;
        if (p < n) {
            from = m->data.data() + p;
            avail = n - p;
        } else {
            const int64_t off = (p - n) % t;
            from = tail.data() + off;
            avail = t - off;
        }
        const int k = static_cast<int>(std::min<int64_t>(avail, size));
        memcpy(buf, from, static_cast<size_t>(k));
        buf += k;
        p += k;
        size -= k;
    }
}

void corrupt(const memory_io *m, uint8_t *buf, int64_t at, int n)
{
    if (m->corrupt_from < 0 || m->corrupt_stride <= 0) return;
    if (at + n <= m->corrupt_from || at >= m->corrupt_to) return;
    for (int i = 0; i < n; i++) {
        const int64_t p = at + i;
        if (p >= m->corrupt_from && p < m->corrupt_to && (p - m->corrupt_from) % m->corrupt_stride == 0) buf[i] ^= 0xFF;
    }
}

int mem_read(void *opaque, uint8_t *buf, int size)
{
    auto *m = static_cast<memory_io *>(opaque);
    m->reads++;
    if (m->hit_end) m->reads_after_end++;
    if (m->delay_us) usleep(static_cast<useconds_t>(m->delay_us));
    if (m->fail_after >= 0 && m->pos >= m->fail_after) {
        m->failures++;
        return -1;
    }
    if (m->fail_once_at >= 0 && m->pos >= m->fail_once_at) {
        if (--m->fail_times <= 0) m->fail_once_at = -1;
        m->failures++;
        return -1;
    }
    const bool slow = m->slow_from >= 0 && m->pos >= m->slow_from;
    if (slow) {
        if (m->slow_us) usleep(static_cast<useconds_t>(m->slow_us));
        if (m->slow_chunk > 0 && size > m->slow_chunk) size = m->slow_chunk;
    }
    if (m->loop && !m->data.empty()) {
        looped(m, buf, m->pos, size);
        corrupt(m, buf, m->pos, size);
        m->pos += size;
        return size;
    }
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
    corrupt(m, buf, m->pos, n);
    m->pos += n;
    return m->overreport ? size + 4096 : n;
}

int64_t mem_seek(void *opaque, int64_t offset, int whence)
{
    auto *m = static_cast<memory_io *>(opaque);
    int64_t base = whence == 0 ? 0 : whence == 1 ? m->pos : whence == 2 ? static_cast<int64_t>(m->data.size()) : -1;
    if (base < 0 || base + offset < 0) return -1;
    m->seeks++;
    m->pos = base + offset;
    if (m->seek_floor >= 0 && m->pos < m->seek_floor) {
        m->pos = m->seek_floor;
        return base + offset;
    }
    return m->pos;
}

int64_t mem_size(void *opaque)
{
    auto *m = static_cast<memory_io *>(opaque);
    return m->claimed_size == -2 ? static_cast<int64_t>(m->data.size()) : m->claimed_size;
}

int mem_interrupt(void *opaque)
{
    auto *m = static_cast<memory_io *>(opaque);
    if (m->interrupt_after < 0 || m->reads < m->interrupt_after) return 0;
    m->interrupts++;
    return 1;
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
    io.interrupt = mem_interrupt;
    return io;
}

} // namespace kt
