// Owners for FFmpeg objects held for the length of one function.
#pragma once

#include <memory>

#include "core/av.h"

namespace kova {

struct packet_deleter { void operator()(AVPacket *p) const noexcept { av_packet_free(&p); } };
struct frame_deleter { void operator()(AVFrame *f) const noexcept { av_frame_free(&f); } };
struct codec_ctx_deleter { void operator()(AVCodecContext *c) const noexcept { avcodec_free_context(&c); } };
struct dict_deleter { void operator()(AVDictionary *d) const noexcept { av_dict_free(&d); } };
struct swr_deleter { void operator()(SwrContext *s) const noexcept { swr_free(&s); } };
struct sws_deleter { void operator()(SwsContext *s) const noexcept { sws_freeContext(s); } };
struct av_deleter { void operator()(void *p) const noexcept { av_free(p); } };

using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using codec_ctx_ptr = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;
using swr_ptr = std::unique_ptr<SwrContext, swr_deleter>;
using sws_ptr = std::unique_ptr<SwsContext, sws_deleter>;

inline packet_ptr make_packet() noexcept { return packet_ptr(av_packet_alloc()); }
inline frame_ptr make_frame() noexcept { return frame_ptr(av_frame_alloc()); }

// An options dictionary built up and handed to FFmpeg.
class dict {
public:
    dict() = default;
    dict(const dict &) = delete;
    dict &operator=(const dict &) = delete;
    ~dict() { av_dict_free(&d_); }
    int set(const char *key, const char *value) noexcept { return av_dict_set(&d_, key, value, 0); }
    AVDictionary **out() noexcept { return &d_; }
    AVDictionary *get() const noexcept { return d_; }
private:
    AVDictionary *d_ = nullptr;
};

} // namespace kova
