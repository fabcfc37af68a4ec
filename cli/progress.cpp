/*
 * Draws a status line from a worker thread that sleeps on a condition variable between redraws.
 * Finishing sets the stop flag, wakes and joins the thread, and only then clears the line, so no
 * late redraw can follow.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cli {

progress_line::progress_line(std::string label, std::function<std::string()> detail)
    : label_(std::move(label)), detail_(std::move(detail))
{
    if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { run(); });
}

progress_line::~progress_line()
{
    finish();
}

void progress_line::finish()
{
    {
        // Setting the flag under the mutex keeps the wake-up from slipping between the worker's
        // test of stop_ and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (drawn_) {
        fputs("\r\x1b[K", stderr);
        fflush(stderr);
        drawn_ = false;
    }
}

void progress_line::run()
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // A run that ends within this wait draws nothing, so there is nothing to clear.
    if (wake_.wait_for(lock, milliseconds(500), [this] { return stop_; })) return;
    do {
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        // Called with mutex_ held: a slow detail function delays finish().
        const std::string detail = detail_ ? detail_() : std::string();
        fprintf(stderr, "\r%s: %s%s%.1f s\x1b[K", label_.c_str(), detail.c_str(), detail.empty() ? "" : ", ",
                elapsed);
        fflush(stderr);
        drawn_ = true;
    } while (!wake_.wait_for(lock, milliseconds(200), [this] { return stop_; }));
}

std::string megabytes(long long bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

} // namespace cli
