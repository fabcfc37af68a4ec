// A progress line on standard error for runs longer than a moment: drawn
// only when standard error is a terminal, first after half a second, then
// five times a second, from a thread of its own while the engine works on
// the main thread. The detail function runs on that thread and must only
// read what is safe to read there (an atomic counter, a file's size).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace cli {

class progress_line {
public:
    progress_line(std::string label, std::function<std::string()> detail);
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // Stops drawing and clears the line; the destructor does it too.
    void finish();

private:
    void run();

    std::string label_;
    std::function<std::string()> detail_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

// "12.3 MB" for a byte count.
std::string megabytes(long long bytes);

} // namespace cli
