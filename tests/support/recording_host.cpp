#include "support/recording_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace kt {

struct recording_host::picture {
    decoder *owner = nullptr;
    AVFrame *frame = nullptr; // ffmpeg mode
    int64_t pts_ticks = 0;
    int32_t width = 0, height = 0, format = -1;
};

struct recording_host::decoder {
    decode_mode mode = decode_mode::synthetic;
    bool open = true;
    bool draining = false;
    int32_t tb_num = 1, tb_den = 1000;
    int32_t width = 0, height = 0, format = -1;
    int outstanding = 0;                 // delivered pictures not freed yet
    std::deque<picture *> pending;       // synthetic: made, not delivered yet
    AVCodecContext *ctx = nullptr;       // ffmpeg mode
    std::deque<AVFrame *> stash;         // ffmpeg: frames taken out to make room for a packet
};

namespace {

recording_host *host_of(void *ctx)
{
    return static_cast<recording_host *>(ctx);
}

// Every trampoline keeps exceptions on this side of the C interface.
template <typename R, typename F>
R guarded(void *ctx, R fallback, F &&f)
{
    try {
        return f(host_of(ctx));
    } catch (...) {
        host_of(ctx)->note_internal_error();
        return fallback;
    }
}

int32_t t_hw_probe(void *c, const kova_hw_desc *d) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_hw_probe(d); }); }
void *t_hw_open(void *c, const kova_hw_desc *d) { return guarded<void *>(c, nullptr, [&](recording_host *h) { return h->on_hw_open(d); }); }
int32_t t_hw_submit(void *c, void *dec, const uint8_t *data, int32_t size, int64_t pts, int64_t dts, int32_t key)
{
    return guarded<int32_t>(c, -1, [&](recording_host *h) { return h->on_hw_submit(dec, data, size, pts, dts, key); });
}
int32_t t_hw_receive(void *c, void *dec, kova_hw_frame *out) { return guarded<int32_t>(c, -1, [&](recording_host *h) { return h->on_hw_receive(dec, out); }); }
int32_t t_hw_flush(void *c, void *dec) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_hw_flush(dec); }); }
void t_hw_close(void *c, void *dec) { guarded<int>(c, 0, [&](recording_host *h) { h->on_hw_close(dec); return 0; }); }
void t_hw_frame_free(void *c, kova_hw_frame *f) { guarded<int>(c, 0, [&](recording_host *h) { h->on_hw_frame_free(f); return 0; }); }
int32_t t_video_present(void *c, const kova_hw_frame *hw, const kova_video_frame *sw, int64_t pts, int64_t dur)
{
    return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_video_present(hw, sw, pts, dur); });
}
int32_t t_video_set_hdr(void *c, const kova_hdr *hdr) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_video_set_hdr(hdr); }); }
int32_t t_audio_configure(void *c, int32_t rate, int32_t ch, int32_t fmt, const char *layout)
{
    return guarded<int32_t>(c, -1, [&](recording_host *h) { return h->on_audio_configure(rate, ch, fmt, layout); });
}
int32_t t_audio_write(void *c, const uint8_t *const *planes, const int32_t *bytes, int32_t frames, int64_t pts)
{
    return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_audio_write(planes, bytes, frames, pts); });
}
int64_t t_audio_clock(void *c) { return guarded<int64_t>(c, -1, [&](recording_host *h) { return h->on_audio_clock(); }); }
int32_t t_audio_flush(void *c) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_audio_flush(); }); }
int32_t t_subtitle_overlay(void *c, const uint8_t *rgba, int32_t w, int32_t hh, int32_t stride, int32_t x, int32_t y,
                           int64_t start, int64_t dur)
{
    return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_subtitle_overlay(rgba, w, hh, stride, x, y, start, dur); });
}
int32_t t_subtitle_clear(void *c) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_subtitle_clear(); }); }
int32_t t_audio_configure_ex(void *c, int32_t rate, int32_t ch, int32_t mode, const char *layout, const char *codec,
                             const uint8_t *extra, int32_t extra_size)
{
    return guarded<int32_t>(c, -9, [&](recording_host *h) {
        return h->on_audio_configure_ex(rate, ch, mode, layout, codec, extra, extra_size);
    });
}
int32_t t_audio_discontinuity(void *c, int64_t pos) { return guarded<int32_t>(c, 0, [&](recording_host *h) { return h->on_audio_discontinuity(pos); }); }

constexpr const char *slot_names[slot_count] = {
    "hw_probe", "hw_open", "hw_submit", "hw_receive", "hw_flush", "hw_close", "hw_frame_free",
    "video_present", "video_set_hdr", "audio_configure", "audio_write", "audio_clock", "audio_flush",
    "subtitle_overlay", "subtitle_clear", "audio_configure_ex", "audio_discontinuity",
};

uint32_t fnv1a(uint32_t h, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

constexpr uint32_t fnv_basis = 2166136261u;

// MD5 of a picture's planes packed with alignment 1, in hex; "" when the
// format is unknown.
std::string picture_md5(const uint8_t *const data[4], const int linesize[4], int format, int w, int h)
{
    if (format < 0 || w <= 0 || h <= 0) return "";
    const auto fmt = static_cast<AVPixelFormat>(format);
    const int size = av_image_get_buffer_size(fmt, w, h, 1);
    if (size <= 0) return "";
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    if (av_image_copy_to_buffer(packed.data(), size, data, linesize, fmt, w, h, 1) < 0) return "";
    uint8_t sum[16];
    av_md5_sum(sum, packed.data(), packed.size());
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

std::set<std::string> split(const char *list, bool *all)
{
    std::set<std::string> out;
    *all = false;
    if (!list) return out;
    std::stringstream ss(list);
    std::string tok;
    while (std::getline(ss, tok, ',')) {
        size_t b = tok.find_first_not_of(' ');
        size_t e = tok.find_last_not_of(' ');
        if (b == std::string::npos) continue;
        tok = tok.substr(b, e - b + 1);
        if (tok == "all") *all = true;
        out.insert(tok);
    }
    return out;
}

// Stream-timeline ticks of a stream time stamp.
int64_t to_ticks(int64_t ts, int32_t num, int32_t den)
{
    return static_cast<int64_t>(static_cast<double>(ts) * num * 10000000.0 / den);
}

int64_t failure_answer(slot s)
{
    switch (s) {
    case slot::hw_probe:
    case slot::hw_open: return 0;
    case slot::audio_configure_ex: return KOVA_E_UNSUPPORTED;
    default: return -1;
    }
}

} // namespace

const char *slot_name(slot s)
{
    int i = static_cast<int>(s);
    return i >= 0 && i < slot_count ? slot_names[i] : "?";
}

recording_host::recording_host(int abi, const char *name) : abi_(abi), name_(name ? name : ""), has_name_(name != nullptr)
{
    rebuild();
}

recording_host::~recording_host()
{
    for (decoder *d : all_decoders_) {
        avcodec_free_context(&d->ctx);
        for (AVFrame *f : d->stash) av_frame_free(&f);
        delete d;
    }
    for (picture *p : all_pictures_) {
        av_frame_free(&p->frame);
        delete p;
    }
    free(table_v1_);
}

void recording_host::rebuild()
{
    kova_backend t{};
    t.abi = abi_;
    t.name = has_name_ ? name_.c_str() : nullptr;
    t.ctx = this;
    t.hw_probe = t_hw_probe;
    t.hw_open = t_hw_open;
    t.hw_submit = t_hw_submit;
    t.hw_receive = t_hw_receive;
    t.hw_flush = t_hw_flush;
    t.hw_close = t_hw_close;
    t.hw_frame_free = t_hw_frame_free;
    t.video_present = t_video_present;
    t.video_set_hdr = t_video_set_hdr;
    t.audio_configure = t_audio_configure;
    t.audio_write = t_audio_write;
    t.audio_clock = t_audio_clock;
    t.audio_flush = t_audio_flush;
    t.subtitle_overlay = t_subtitle_overlay;
    t.subtitle_clear = t_subtitle_clear;
    t.audio_configure_ex = t_audio_configure_ex;
    t.audio_discontinuity = t_audio_discontinuity;
    auto drop = [&](slot s, auto &field) {
        if (removed_[static_cast<int>(s)]) field = nullptr;
    };
    drop(slot::hw_probe, t.hw_probe);
    drop(slot::hw_open, t.hw_open);
    drop(slot::hw_submit, t.hw_submit);
    drop(slot::hw_receive, t.hw_receive);
    drop(slot::hw_flush, t.hw_flush);
    drop(slot::hw_close, t.hw_close);
    drop(slot::hw_frame_free, t.hw_frame_free);
    drop(slot::video_present, t.video_present);
    drop(slot::video_set_hdr, t.video_set_hdr);
    drop(slot::audio_configure, t.audio_configure);
    drop(slot::audio_write, t.audio_write);
    drop(slot::audio_clock, t.audio_clock);
    drop(slot::audio_flush, t.audio_flush);
    drop(slot::subtitle_overlay, t.subtitle_overlay);
    drop(slot::subtitle_clear, t.subtitle_clear);
    drop(slot::audio_configure_ex, t.audio_configure_ex);
    drop(slot::audio_discontinuity, t.audio_discontinuity);
    table_ = t;
    if (table_v1_) {
        memcpy(table_v1_, &t, backend_v1_size);
        table_v1_->abi = 1;
    }
}

const kova_backend *recording_host::table()
{
    return &table_;
}

const kova_backend *recording_host::table_v1()
{
    if (!table_v1_) {
        // Exactly the version 1 bytes: the block ends at subtitle_clear.
        table_v1_ = static_cast<kova_backend *>(malloc(backend_v1_size));
        if (!table_v1_) return nullptr;
        rebuild();
    }
    return table_v1_;
}

recording_host &recording_host::without(slot s)
{
    removed_[static_cast<int>(s)] = true;
    rebuild();
    return *this;
}

recording_host &recording_host::set_abi(int abi)
{
    abi_ = abi;
    rebuild();
    return *this;
}

recording_host &recording_host::set_name(const char *name)
{
    has_name_ = name != nullptr;
    name_ = name ? name : "";
    rebuild();
    return *this;
}

int recording_host::install(kova_engine *engine)
{
    return kova_install_backend(engine, table());
}

int recording_host::install_v1(kova_engine *engine)
{
    return kova_install_backend(engine, table_v1());
}

recording_host &recording_host::accept(const char *codecs)
{
    accept_ = split(codecs, &accept_all_);
    return *this;
}

recording_host &recording_host::decode_with(decode_mode mode)
{
    mode_ = mode;
    return *this;
}

recording_host &recording_host::latency(int packets)
{
    latency_ = packets < 0 ? 0 : packets;
    return *this;
}

recording_host &recording_host::answer(slot s, int nth, int64_t value)
{
    nth_answers_[static_cast<int>(s)][nth] = value;
    return *this;
}

recording_host &recording_host::answer_always(slot s, int64_t value)
{
    always_answers_[static_cast<int>(s)] = value;
    return *this;
}

recording_host &recording_host::fail_at(slot s, int nth)
{
    return answer(s, nth, failure_answer(s));
}

recording_host &recording_host::refuse(slot s)
{
    return answer_always(s, failure_answer(s));
}

recording_host &recording_host::audio_clock_at(int64_t ticks)
{
    fixed_clock_ = ticks;
    clock_follows_ = false;
    return *this;
}

recording_host &recording_host::audio_clock_follows_writes(bool on)
{
    clock_follows_ = on;
    return *this;
}

recording_host &recording_host::audio_clock_plays(const int64_t *played)
{
    clock_played_ = played;
    return *this;
}

int64_t recording_host::audio_clock_answer() const
{
    if (!clock_follows_) return fixed_clock_;
    const int64_t v = audio_clock_value();
    return clock_played_ && v > *clock_played_ ? *clock_played_ : v;
}

recording_host &recording_host::accept_bitstream(const char *codecs)
{
    bitstream_ = split(codecs, &bitstream_all_);
    return *this;
}

recording_host &recording_host::keep_bitstream(bool on)
{
    keep_bitstream_ = on;
    return *this;
}

recording_host &recording_host::hash_pictures(bool on)
{
    hash_pictures_ = on;
    return *this;
}

recording_host &recording_host::keep_pcm(bool on)
{
    keep_pcm_ = on;
    return *this;
}

std::vector<call> recording_host::calls(slot s) const
{
    std::vector<call> out;
    for (const call &c : log_)
        if (c.which == s) out.push_back(c);
    return out;
}

int recording_host::count(slot s) const
{
    int n = 0;
    for (const call &c : log_)
        if (c.which == s) n++;
    return n;
}

std::vector<slot> recording_host::sequence() const
{
    std::vector<slot> out;
    for (const call &c : log_) out.push_back(c.which);
    return out;
}

std::string recording_host::sequence_text() const
{
    std::string out;
    for (const call &c : log_) {
        if (!out.empty()) out += ' ';
        out += slot_name(c.which);
    }
    return out;
}

void recording_host::clear_log()
{
    log_.clear();
}

testing::AssertionResult recording_host::balanced() const
{
    std::ostringstream why;
    if (pictures_outstanding()) why << pictures_outstanding() << " picture(s) never freed; ";
    if (bad_frees_) why << bad_frees_ << " bad hw_frame_free; ";
    if (stale_presents_) why << stale_presents_ << " present(s) of a freed picture; ";
    if (present_violations_) why << present_violations_ << " video_present with both or neither record; ";
    if (receives_while_holding_) why << receives_while_holding_ << " hw_receive while holding a picture; ";
    if (decoders_open()) why << decoders_open() << " decoder(s) never closed; ";
    if (bad_decoder_calls_) why << bad_decoder_calls_ << " call(s) with a dead decoder handle; ";
    if (internal_errors_) why << internal_errors_ << " exception(s) inside the host; ";
    std::string text = why.str();
    if (text.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << text << "calls: " << sequence_text();
}

call &recording_host::record(slot s)
{
    if (std::this_thread::get_id() != owner_) off_thread_calls_++;
    log_.emplace_back();
    log_.back().which = s;
    return log_.back();
}

bool recording_host::scripted(slot s, int64_t *value)
{
    int i = static_cast<int>(s);
    int n = ++calls_[i];
    auto per = nth_answers_.find(i);
    if (per != nth_answers_.end()) {
        auto it = per->second.find(n);
        if (it != per->second.end()) {
            *value = it->second;
            return true;
        }
    }
    auto all = always_answers_.find(i);
    if (all != always_answers_.end()) {
        *value = all->second;
        return true;
    }
    return false;
}

recording_host::decoder *recording_host::live_decoder(void *dec)
{
    if (!live_decoders_.count(dec)) {
        bad_decoder_calls_++;
        return nullptr;
    }
    return static_cast<decoder *>(dec);
}

// --- host decoder -------------------------------------------------------------

int32_t recording_host::on_hw_probe(const kova_hw_desc *desc)
{
    call &c = record(slot::hw_probe);
    if (desc) {
        c.desc = *desc;
        c.codec = desc->codec_name ? desc->codec_name : "";
    }
    int64_t v;
    if (scripted(slot::hw_probe, &v)) return static_cast<int32_t>(c.result = v);
    bool yes = desc && desc->codec_name && (accept_all_ || accept_.count(desc->codec_name));
    return static_cast<int32_t>(c.result = yes ? 1 : 0);
}

void *recording_host::on_hw_open(const kova_hw_desc *desc)
{
    size_t at = log_.size();
    call &c0 = record(slot::hw_open);
    if (desc) {
        c0.desc = *desc;
        c0.codec = desc->codec_name ? desc->codec_name : "";
    }
    int64_t v;
    if (scripted(slot::hw_open, &v) && v == 0) return nullptr;
    if (!desc) return nullptr;

    auto *d = new decoder;
    d->mode = mode_;
    d->tb_num = desc->time_base_num ? desc->time_base_num : 1;
    d->tb_den = desc->time_base_den ? desc->time_base_den : 1000;
    d->width = desc->width;
    d->height = desc->height;
    d->format = desc->format;
    if (d->mode == decode_mode::ffmpeg) {
        const AVCodec *codec = desc->codecpar ? avcodec_find_decoder(desc->codecpar->codec_id) : nullptr;
        d->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        bool ok = d->ctx && avcodec_parameters_to_context(d->ctx, desc->codecpar) >= 0;
        if (ok) {
            d->ctx->pkt_timebase = AVRational{d->tb_num, d->tb_den};
            d->ctx->thread_count = 1;
            ok = avcodec_open2(d->ctx, codec, nullptr) >= 0;
        }
        if (!ok) {
            avcodec_free_context(&d->ctx);
            delete d;
            return nullptr;
        }
    }
    all_decoders_.push_back(d);
    live_decoders_.insert(d);
    decoders_opened_++;
    call &c = log_[at];
    c.dec = d;
    c.result = 1;
    return d;
}

int32_t recording_host::on_hw_submit(void *dec, const uint8_t *data, int32_t size, int64_t pts, int64_t dts, int32_t key)
{
    size_t at = log_.size();
    {
        call &c = record(slot::hw_submit);
        c.dec = dec;
        c.size = size;
        c.pts = pts;
        c.dts = dts;
        c.keyframe = key;
        c.hash = data && size > 0 ? fnv1a(fnv_basis, data, static_cast<size_t>(size)) : fnv_basis;
    }
    int64_t v;
    if (scripted(slot::hw_submit, &v)) return static_cast<int32_t>(log_[at].result = v);
    decoder *d = live_decoder(dec);
    if (!d) return static_cast<int32_t>(log_[at].result = -1);

    // New packets after a flush: whatever was pending belongs to the old
    // position (the end-of-input drain is over or a seek discarded it).
    if (d->draining) {
        d->draining = false;
        d->pending.clear();
        if (d->ctx) avcodec_flush_buffers(d->ctx);
        for (AVFrame *f : d->stash) av_frame_free(&f);
        d->stash.clear();
    }

    int32_t result = 0;
    if (d->mode == decode_mode::synthetic) {
        if (data && size > 0) {
            auto *p = new picture;
            all_pictures_.push_back(p);
            p->owner = d;
            int64_t t = pts != INT64_MIN ? pts : dts != INT64_MIN ? dts : 0;
            p->pts_ticks = to_ticks(t, d->tb_num, d->tb_den);
            p->width = d->width;
            p->height = d->height;
            p->format = d->format;
            d->pending.push_back(p);
        }
    } else {
        AVPacket *pkt = av_packet_alloc();
        if (!pkt) return static_cast<int32_t>(log_[at].result = -1);
        if (data && size > 0) {
            if (av_new_packet(pkt, size) < 0) {
                av_packet_free(&pkt);
                return static_cast<int32_t>(log_[at].result = -1);
            }
            memcpy(pkt->data, data, static_cast<size_t>(size));
        }
        pkt->pts = pts;
        pkt->dts = dts;
        if (key) pkt->flags |= AV_PKT_FLAG_KEY;
        int r;
        for (;;) {
            r = avcodec_send_packet(d->ctx, pkt);
            if (r != AVERROR(EAGAIN)) break;
            // The decoder is full: take a picture out so the packet fits.
            AVFrame *f = av_frame_alloc();
            if (!f || avcodec_receive_frame(d->ctx, f) < 0) {
                av_frame_free(&f);
                break;
            }
            d->stash.push_back(f);
        }
        av_packet_free(&pkt);
        result = r < 0 && r != AVERROR(EAGAIN) ? -1 : 0;
    }
    return static_cast<int32_t>(log_[at].result = result);
}

void recording_host::deliver(decoder *d, kova_hw_frame *out, void *frame, int64_t pts_ticks, int32_t w, int32_t h, int32_t fmt)
{
    memset(out, 0, sizeof *out);
    out->frame = frame;
    out->width = w;
    out->height = h;
    out->format = fmt;
    out->pts = pts_ticks;
    live_pictures_.insert(frame);
    d->outstanding++;
    pictures_delivered_++;
}

int32_t recording_host::on_hw_receive(void *dec, kova_hw_frame *out)
{
    size_t at = log_.size();
    record(slot::hw_receive).dec = dec;
    int64_t v;
    if (scripted(slot::hw_receive, &v)) return static_cast<int32_t>(log_[at].result = v);
    decoder *d = live_decoder(dec);
    if (!d || !out) return static_cast<int32_t>(log_[at].result = -1);
    if (d->outstanding > 0) receives_while_holding_++;

    int32_t result;
    if (d->mode == decode_mode::synthetic) {
        bool ready = !d->pending.empty() && (d->draining || static_cast<int>(d->pending.size()) > latency_);
        if (ready) {
            picture *p = d->pending.front();
            d->pending.pop_front();
            deliver(d, out, p, p->pts_ticks, p->width, p->height, p->format);
            result = 0;
        } else {
            result = d->draining ? 2 : 1;
        }
    } else {
        AVFrame *f = nullptr;
        if (!d->stash.empty()) {
            f = d->stash.front();
            d->stash.pop_front();
            result = 0;
        } else {
            f = av_frame_alloc();
            int r = f ? avcodec_receive_frame(d->ctx, f) : AVERROR(ENOMEM);
            result = r == 0 ? 0 : r == AVERROR(EAGAIN) ? 1 : r == AVERROR_EOF ? 2 : -1;
            if (result != 0) av_frame_free(&f);
        }
        if (result == 0) {
            auto *p = new picture;
            all_pictures_.push_back(p);
            p->owner = d;
            p->frame = f;
            int64_t t = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            p->pts_ticks = t == AV_NOPTS_VALUE ? 0 : to_ticks(t, d->tb_num, d->tb_den);
            deliver(d, out, p, p->pts_ticks, f->width, f->height, f->format);
        }
    }
    call &c = log_[at];
    c.result = result;
    if (result == 0) {
        c.hw = *out;
        c.has_hw = true;
    }
    return result;
}

int32_t recording_host::on_hw_flush(void *dec)
{
    record(slot::hw_flush).dec = dec;
    int64_t v;
    scripted(slot::hw_flush, &v);
    decoder *d = live_decoder(dec);
    if (!d) return 0;
    d->draining = true;
    if (d->ctx) avcodec_send_packet(d->ctx, nullptr);
    return 0;
}

void recording_host::on_hw_close(void *dec)
{
    record(slot::hw_close).dec = dec;
    int64_t v;
    scripted(slot::hw_close, &v);
    decoder *d = live_decoder(dec);
    if (!d) return;
    live_decoders_.erase(dec);
    d->open = false;
    d->pending.clear();
    avcodec_free_context(&d->ctx);
    for (AVFrame *f : d->stash) av_frame_free(&f);
    d->stash.clear();
    decoders_closed_++;
}

void recording_host::release_picture(void *frame)
{
    auto *p = static_cast<picture *>(frame);
    live_pictures_.erase(frame);
    if (p->owner) p->owner->outstanding--;
    // A picture may outlive its decoder; its memory is its own.
    av_frame_free(&p->frame);
    pictures_freed_++;
}

void recording_host::on_hw_frame_free(kova_hw_frame *frame)
{
    call &c = record(slot::hw_frame_free);
    c.record = frame;
    int64_t v;
    scripted(slot::hw_frame_free, &v);
    if (!frame) {
        bad_frees_++;
        return;
    }
    c.hw = *frame;
    c.has_hw = true;
    if (!frame->frame || !live_pictures_.count(frame->frame)) {
        bad_frees_++;
        return;
    }
    release_picture(frame->frame);
    frame->frame = nullptr;
}

// --- video output -------------------------------------------------------------

int32_t recording_host::on_video_present(const kova_hw_frame *hw, const kova_video_frame *sw, int64_t pts, int64_t duration)
{
    call &c = record(slot::video_present);
    c.pts = pts;
    c.duration = duration;
    c.clock = audio_clock_answer();
    if ((hw != nullptr) == (sw != nullptr)) present_violations_++;
    if (hw) {
        c.hw = *hw;
        c.has_hw = true;
        if (!hw->frame || !live_pictures_.count(hw->frame)) {
            stale_presents_++;
        } else if (hash_pictures_) {
            const AVFrame *f = static_cast<picture *>(hw->frame)->frame;
            if (f) c.md5 = picture_md5(f->data, f->linesize, f->format, f->width, f->height);
        }
    }
    if (sw) {
        c.sw = *sw;
        c.has_sw = true;
        uint32_t h = fnv_basis;
        int row = sw->format >= 0 ? av_image_get_linesize(static_cast<AVPixelFormat>(sw->format), sw->width, 0) : 0;
        if (sw->data[0] && row > 0 && sw->linesize[0] >= row)
            for (int y = 0; y < sw->height; y++)
                h = fnv1a(h, sw->data[0] + static_cast<ptrdiff_t>(y) * sw->linesize[0], static_cast<size_t>(row));
        c.hash = h;
        if (hash_pictures_) c.md5 = picture_md5(sw->data, sw->linesize, sw->format, sw->width, sw->height);
    }
    int64_t v;
    if (scripted(slot::video_present, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

int32_t recording_host::on_video_set_hdr(const kova_hdr *hdr)
{
    call &c = record(slot::video_set_hdr);
    c.record = hdr;
    if (hdr) c.hdr = *hdr;
    int64_t v;
    if (scripted(slot::video_set_hdr, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

// --- audio ----------------------------------------------------------------------

int32_t recording_host::on_audio_configure(int32_t rate, int32_t channels, int32_t format, const char *layout)
{
    call &c = record(slot::audio_configure);
    c.rate = rate;
    c.channels = channels;
    c.format = format;
    c.layout = layout ? layout : "";
    int64_t v;
    if (scripted(slot::audio_configure, &v)) return static_cast<int32_t>(c.result = v);
    bitstream_on_ = false;
    pcm_rate_ = rate;
    pcm_channels_ = channels > 0 ? channels : 2;
    return static_cast<int32_t>(c.result = 0);
}

int32_t recording_host::on_audio_write(const uint8_t *const *planes, const int32_t *bytes, int32_t frames, int64_t pts)
{
    call &c = record(slot::audio_write);
    c.clock = audio_clock_answer();
    c.bytes = bytes ? *bytes : -1;
    c.frames = frames;
    c.pts = pts;
    if (bitstream_on_ && planes && planes[0] && bytes && *bytes > 0) {
        c.hash = fnv1a(fnv_basis, planes[0], static_cast<size_t>(*bytes));
        if (keep_bitstream_) bitstream_bytes_.insert(bitstream_bytes_.end(), planes[0], planes[0] + *bytes);
    }
    if (!bitstream_on_ && frames > 0) {
        // The buffer must hold what frames says; only that much is read.
        const int64_t need = static_cast<int64_t>(frames) * pcm_channels_ * 4;
        if (!bytes || *bytes < need) short_buffers_++;
        if (keep_pcm_ && planes && planes[0] && bytes) {
            const auto *samples = reinterpret_cast<const float *>(planes[0]);
            const int64_t n = std::min<int64_t>(need, *bytes) / 4;
            pcm_.insert(pcm_.end(), samples, samples + n);
        }
    }
    int32_t rate = bitstream_on_ ? bitstream_rate_ : pcm_rate_;
    if (rate <= 0) rate = 48000;
    int64_t d = static_cast<int64_t>(frames) * 10000000 / rate;
    clock_ticks_ = pts >= 0 ? pts + d : clock_ticks_ + d;
    clock_valid_ = true;
    int64_t v;
    if (scripted(slot::audio_write, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

int64_t recording_host::on_audio_clock()
{
    call &c = record(slot::audio_clock);
    int64_t v;
    if (scripted(slot::audio_clock, &v)) return c.result = v;
    return c.result = audio_clock_answer();
}

int32_t recording_host::on_audio_flush()
{
    call &c = record(slot::audio_flush);
    clock_valid_ = false;
    int64_t v;
    if (scripted(slot::audio_flush, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

int32_t recording_host::on_audio_configure_ex(int32_t rate, int32_t channels, int32_t mode, const char *layout,
                                              const char *codec, const uint8_t *extradata, int32_t extradata_size)
{
    call &c = record(slot::audio_configure_ex);
    c.rate = rate;
    c.channels = channels;
    c.format = mode;
    c.layout = layout ? layout : "";
    c.codec = codec ? codec : "";
    c.size = extradata_size;
    c.hash = extradata && extradata_size > 0 ? fnv1a(fnv_basis, extradata, static_cast<size_t>(extradata_size)) : fnv_basis;
    int64_t v;
    if (scripted(slot::audio_configure_ex, &v)) return static_cast<int32_t>(c.result = v);
    if (!codec) {
        bitstream_on_ = false;
        pcm_rate_ = rate;
        return static_cast<int32_t>(c.result = 0);
    }
    if (mode == 1 && (bitstream_all_ || bitstream_.count(codec))) {
        bitstream_on_ = true;
        bitstream_rate_ = rate;
        return static_cast<int32_t>(c.result = 0);
    }
    return static_cast<int32_t>(c.result = KOVA_E_UNSUPPORTED);
}

int32_t recording_host::on_audio_discontinuity(int64_t position)
{
    call &c = record(slot::audio_discontinuity);
    c.pts = position;
    int64_t v;
    if (scripted(slot::audio_discontinuity, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

// --- subtitles ------------------------------------------------------------------

int32_t recording_host::on_subtitle_overlay(const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t x,
                                            int32_t y, int64_t start, int64_t duration)
{
    call &c = record(slot::subtitle_overlay);
    c.width = w;
    c.height = h;
    c.stride = stride;
    c.x = x;
    c.y = y;
    c.pts = start;
    c.duration = duration;
    uint32_t hash = fnv_basis;
    if (rgba && h > 0 && w > 0)
        for (int r = 0; r < h; r++)
            hash = fnv1a(hash, rgba + static_cast<ptrdiff_t>(r) * stride, static_cast<size_t>(w) * 4);
    c.hash = hash;
    int64_t v;
    if (scripted(slot::subtitle_overlay, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

int32_t recording_host::on_subtitle_clear()
{
    call &c = record(slot::subtitle_clear);
    int64_t v;
    if (scripted(slot::subtitle_clear, &v)) c.result = v;
    return static_cast<int32_t>(c.result);
}

} // namespace kt
