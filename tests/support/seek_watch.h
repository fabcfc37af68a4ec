// Watches the engine's demuxer repositions: every av_seek_frame call with
// its stream, timestamp and answer, and optionally refuses some of them
// without asking FFmpeg. One watcher at a time; the engine's own call is
// back in place when it goes away.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "pipeline/pipeline.h"

namespace kt {

class seek_watch {
public:
    struct call {
        int stream;
        int64_t timestamp;
        int flags;
        int result;
    };

    seek_watch()
    {
        current() = this;
        kova_av_seek_frame = hook;
    }
    ~seek_watch()
    {
        kova_av_seek_frame = av_seek_frame;
        current() = nullptr;
    }
    seek_watch(const seek_watch &) = delete;
    seek_watch &operator=(const seek_watch &) = delete;

    // The nth call (1-based, counted over the watcher's life) answers
    // AVERROR(EPERM).
    seek_watch &refuse(int nth)
    {
        refused_.insert(nth);
        return *this;
    }
    seek_watch &refuse_all()
    {
        refuse_all_ = true;
        return *this;
    }

    const std::vector<call> &calls() const { return calls_; }
    void clear() { calls_.clear(); }

    // Timestamps of the whole-file repositions (stream -1), in order.
    std::vector<int64_t> file_timestamps() const
    {
        std::vector<int64_t> v;
        for (const call &c : calls_)
            if (c.stream < 0) v.push_back(c.timestamp);
        return v;
    }

private:
    static seek_watch *&current()
    {
        static seek_watch *w = nullptr;
        return w;
    }

    static int hook(AVFormatContext *fmt, int stream, int64_t ts, int flags)
    {
        seek_watch *w = current();
        if (!w) return av_seek_frame(fmt, stream, ts, flags);
        const int n = ++w->count_;
        const int r = w->refuse_all_ || w->refused_.count(n) ? AVERROR(EPERM) : av_seek_frame(fmt, stream, ts, flags);
        w->calls_.push_back(call{stream, ts, flags, r});
        return r;
    }

    std::vector<call> calls_;
    std::set<int> refused_;
    bool refuse_all_ = false;
    int count_ = 0;
};

} // namespace kt
