// A disk that fills up, for one scope: files of this process cannot grow
// past a size (RLIMIT_FSIZE), and a write beyond it fails with EFBIG
// instead of raising SIGXFSZ. Unlike /dev/full the files are plain files,
// so the tools write them as they write any output.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace kt {

class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes)
    {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

} // namespace kt
