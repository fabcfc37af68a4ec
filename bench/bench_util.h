// Clocks and memory readings shared by the engine's and the references'
// benchmark programs, so that both sides measure the same way.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace bench {

inline double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU seconds of the whole process, every thread included.
inline double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, KiB.
inline long rss_kib()
{
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak resident memory of the process so far, KiB.
inline long peak_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// stdio behind a read and a seek callback, for the host-I/O figures: the
// same two functions serve the engine's kova_io and (with the end of the
// data translated) FFmpeg's AVIOContext. A whence of 65536 (AVSEEK_SIZE)
// asks for the size. read returns 0 at the end of the data.
inline int file_read(void *opaque, uint8_t *buf, int size)
{
    size_t n = fread(buf, 1, static_cast<size_t>(size), static_cast<FILE *>(opaque));
    if (n == 0) return ferror(static_cast<FILE *>(opaque)) ? -1 : 0;
    return static_cast<int>(n);
}

inline int64_t file_seek(void *opaque, int64_t offset, int whence)
{
    auto *f = static_cast<FILE *>(opaque);
    if (whence == 65536) {
        long pos = ftell(f);
        if (fseek(f, 0, SEEK_END) != 0) return -1;
        long size = ftell(f);
        fseek(f, pos, SEEK_SET);
        return size;
    }
    if (fseek(f, static_cast<long>(offset), whence & 3) != 0) return -1;
    return ftell(f);
}

} // namespace bench
