// Lifetime: every generated fixture is opened and closed over and over in one
// process (described, given the fake backend and pumped a little each time);
// resident memory may not grow beyond a small constant once the first rounds
// have warmed the process-wide caches (FFmpeg's tables, fontconfig).
//
// KOVA_LIFETIME_ROUNDS sets the number of rounds over all fixtures. The
// engine is held to 1000 (KOVA_LIFETIME_ROUNDS=1000, about ten minutes);
// the suite runs 60 by default to stay short, still thousands of engines.
// The sanitizer builds run 8 (their allocators keep freed memory in
// quarantine, so resident memory says nothing there; their leak check at
// exit does the counting instead).
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/media.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KT_SANITIZED 1
#endif
#endif
#ifndef KT_SANITIZED
#define KT_SANITIZED 0
#endif

namespace {

std::vector<std::string> fixtures()
{
    std::vector<std::string> names;
    if (DIR *d = opendir(KOVA_TEST_MEDIA_DIR)) {
        while (dirent *ent = readdir(d)) {
            const std::string name = ent->d_name;
            if (name.empty() || name[0] == '.') continue;
            if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
            names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

long resident_kib()
{
    malloc_trim(0);
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int rounds()
{
    if (const char *v = getenv("KOVA_LIFETIME_ROUNDS"); v && atoi(v) > 0) return atoi(v);
    return KT_SANITIZED ? 8 : 60;
}

// One life of one engine. Returns whether the open succeeded.
bool live(const std::string &path)
{
    kova_engine *e = kova_open_path(path.c_str(), nullptr);
    if (!e) return false;
    kova_info_json(e);
    for (int i = 0; i < kova_nb_streams(e); i++) kova_stream_json(e, i);
    kova_install_fake_backend(e, R"({"hw":"h264","spdif":"ac3"})");
    kova_play(e);
    for (int i = 0; i < 4; i++) kova_pump(e, 0);
    kova_status_json(e);
    kova_close(e);
    return true;
}

TEST(Lifetime, OpenAndCloseEveryFixtureWithoutGrowth)
{
    const std::vector<std::string> names = fixtures();
    ASSERT_GT(names.size(), 10u);
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back(kt::media(n));

    // The same files open (or fail to) in every round.
    std::vector<bool> opened;
    for (const std::string &p : paths) opened.push_back(live(p));
    const int total = rounds();
    const int warm = std::min(total, 10);
    for (int r = 1; r < warm; r++)
        for (const std::string &p : paths) live(p);
    const long before = resident_kib();
    for (int r = warm; r < total; r++) {
        for (size_t i = 0; i < paths.size(); i++) ASSERT_EQ(live(paths[i]), opened[i]) << names[i] << " round " << r << ": " << kova_last_open_error();
    }
    const long after = resident_kib();
    const long grown = after - before;
    RecordProperty("rounds", total);
    RecordProperty("engines", static_cast<int>(total * paths.size()));
    RecordProperty("resident_before_kib", static_cast<int>(before));
    RecordProperty("resident_after_kib", static_cast<int>(after));
    printf("lifetime: %d rounds over %zu fixtures, resident %ld KiB after warm-up, %ld KiB at the end (%+ld KiB)\n",
           total, paths.size(), before, after, grown);
    if (!KT_SANITIZED && total - warm >= 50) {
        // A leak of even a few hundred bytes per engine would be megabytes here.
        EXPECT_LT(grown, 4096) << "resident memory grew by " << grown << " KiB over " << (total - warm) << " rounds";
    }
}

} // namespace
