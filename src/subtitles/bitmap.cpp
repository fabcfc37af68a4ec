// Bitmap subtitles kept as their packets and decoded again when shown, and
// their pictures scaled from the subtitle plane onto the frame.
#include "subtitles/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/av_ptr.h"
#include "core/decode.h"
#include "engine/engine.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

constexpr int32_t kFirstCapacity = 64;
// Packets a picture is decoded from at most: a stream that never says where
// decoding may start (DVB pages that only ever update) costs no more than
// this per picture.
constexpr int32_t kMaxChain = 256;
constexpr int kDecoderUsers = 3;

int be16(const uint8_t *p)
{
    return p[0] << 8 | p[1];
}

struct packet_facts {
    bool key = false;
    int64_t width = 0, height = 0; // largest plane or picture the packet declares
    void size(int64_t w, int64_t h)
    {
        if (w * h > width * height) width = w, height = h;
    }
};

// PGS segments: type, 16-bit length, payload. A presentation composition
// that starts an epoch or is an acquisition point makes FFmpeg's decoder
// forget the objects and palettes before it.
packet_facts pgs_facts(const uint8_t *p, int n)
{
    packet_facts f;
    for (int i = 0; i + 3 <= n;) {
        const int type = p[i], len = be16(p + i + 1);
        const uint8_t *pl = p + i + 3;
        if (i + 3 + len > n) break;
        if (type == 0x16 && len >= 8) {
            f.size(be16(pl), be16(pl + 2));
            if (pl[7] >> 6) f.key = true;
        } else if (type == 0x15 && len >= 11 && (pl[3] & 0x80)) {
            f.size(be16(pl + 7), be16(pl + 9)); // first fragment of an object: its size
        }
        i += 3 + len;
    }
    return f;
}

// DVB segments: sync byte 0x0f, type, page id, 16-bit length, payload. A
// page composition at an acquisition point or a mode change makes FFmpeg's
// decoder drop the regions, objects and colour tables before it.
packet_facts dvb_facts(const uint8_t *p, int n)
{
    packet_facts f;
    int i = n >= 2 && p[0] == 0x20 && p[1] == 0x00 ? 2 : 0;
    for (; i + 6 <= n && p[i] == 0x0f;) {
        const int type = p[i + 1], len = be16(p + i + 4);
        const uint8_t *pl = p + i + 6;
        if (i + 6 + len > n) break;
        if (type == 0x10 && len >= 2) {
            const int state = (pl[1] >> 2) & 3;
            if (state == 1 || state == 2) f.key = true;
        } else if (type == 0x11 && len >= 6) {
            f.size(be16(pl + 2), be16(pl + 4));
        } else if (type == 0x14 && len >= 5) {
            f.size(be16(pl + 1) + 1, be16(pl + 3) + 1);
        }
        i += 6 + len;
    }
    return f;
}

packet_facts facts(int codec_id, const uint8_t *p, int n)
{
    if (codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE) return pgs_facts(p, n);
    if (codec_id == AV_CODEC_ID_DVB_SUBTITLE) return dvb_facts(p, n);
    packet_facts f;
    f.key = true; // DVD and XSUB packets each hold a whole picture
    return f;
}

int codec_of(const kova_stream *s)
{
    return s->st && s->st->codecpar ? s->st->codecpar->codec_id : AV_CODEC_ID_NONE;
}

// The first video stream's size; 0 x 0 without one.
void video_size(const kova_engine *e, int32_t *w, int32_t *h)
{
    *w = *h = 0;
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream &v = e->streams[i];
        if (v.kind != KOVA_KIND_VIDEO || !v.st || v.st->codecpar->width <= 0 || v.st->codecpar->height <= 0) continue;
        *w = v.st->codecpar->width;
        *h = v.st->codecpar->height;
        return;
    }
}

// The plane a format's pictures are on when neither the stream nor the
// decoder states one.
void standard_plane(const kova_engine *e, const kova_stream *s, int32_t *w, int32_t *h)
{
    int32_t vw = 0, vh = 0;
    video_size(e, &vw, &vh);
    switch (codec_of(s)) {
    case AV_CODEC_ID_HDMV_PGS_SUBTITLE:
        *w = 1920, *h = 1080;
        return;
    case AV_CODEC_ID_DVB_SUBTITLE:
        *w = 720, *h = 576;
        return;
    case AV_CODEC_ID_DVD_SUBTITLE:
        *w = 720, *h = vh == 480 ? 480 : 576; // NTSC discs have 480 lines
        return;
    default:
        // XSUB and the rest draw in the video's pixels.
        if (vw > 0) *w = vw, *h = vh;
        else *w = 720, *h = 576;
        return;
    }
}

kova_bitmap_log *log_of(kova_engine *e, int32_t stream)
{
    return stream >= 0 && stream < KOVA_MAX_STREAMS ? &e->subs.bitmap_log[stream] : nullptr;
}

// One picture to draw: palette indexes on the plane.
struct picture {
    int32_t x, y, w, h;
    const uint8_t *index;
    int32_t linesize;
    const uint32_t *palette; // 0xAARRGGBB
    int32_t colors;
};

// Premultiplied colour of an index, 0 outside the picture or the palette.
struct premul {
    float a = 0, r = 0, g = 0, b = 0;
};

premul sample(const picture &p, int64_t col, int64_t row)
{
    premul c;
    if (col < 0 || row < 0 || col >= p.w || row >= p.h) return c;
    const uint8_t i = p.index[row * p.linesize + col];
    if (!p.palette || i >= p.colors) return c;
    const uint32_t argb = p.palette[i];
    c.a = static_cast<float>(argb >> 24);
    c.r = c.a * static_cast<float>((argb >> 16) & 0xFF);
    c.g = c.a * static_cast<float>((argb >> 8) & 0xFF);
    c.b = c.a * static_cast<float>(argb & 0xFF);
    return c;
}

struct box {
    int64_t x0, y0, x1, y1;
};

// A plane rectangle's pixels on a frame_w x frame_h frame.
box to_frame(int64_t x, int64_t y, int64_t w, int64_t h, int64_t pw, int64_t ph, int64_t fw, int64_t fh)
{
    box b{x * fw / pw, y * fh / ph, ((x + w) * fw + pw - 1) / pw, ((y + h) * fh + ph - 1) / ph};
    b.x0 = std::clamp<int64_t>(b.x0, 0, fw);
    b.x1 = std::clamp<int64_t>(b.x1, 0, fw);
    b.y0 = std::clamp<int64_t>(b.y0, 0, fh);
    b.y1 = std::clamp<int64_t>(b.y1, 0, fh);
    return b;
}

// Plane pixels that make one frame pixel along an axis, with their weights.
struct taps {
    std::vector<int64_t> first; // per frame pixel: its first plane pixel (picture-relative)
    std::vector<int32_t> count, offset;
    std::vector<float> weight;
};

// Frame pixels d0 .. d0 + n - 1 of an axis on which a plane pixel is
// `scale` frame pixels wide, for a picture starting at plane pixel origin.
// Enlarged, each frame pixel blends the two plane pixels around its centre
// (bilinear); reduced, it averages the plane pixels under it by how much
// of each it covers, so that fine patterns do not alias.
taps axis_taps(int64_t d0, int32_t n, double scale, int64_t origin)
{
    taps t;
    t.first.resize(static_cast<size_t>(n));
    t.count.resize(static_cast<size_t>(n));
    t.offset.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        const double d = static_cast<double>(d0 + i);
        t.offset[i] = static_cast<int32_t>(t.weight.size());
        if (scale <= 1.0) {
            const double u = (d + 0.5) * scale - 0.5 - static_cast<double>(origin);
            const double u0 = std::floor(u);
            t.first[i] = static_cast<int64_t>(u0);
            const float f = static_cast<float>(u - u0);
            t.weight.push_back(1 - f);
            t.weight.push_back(f);
            t.count[i] = 2;
            continue;
        }
        const double a = d * scale - static_cast<double>(origin), b = (d + 1) * scale - static_cast<double>(origin);
        const int64_t lo = static_cast<int64_t>(std::floor(a)), hi = static_cast<int64_t>(std::ceil(b));
        t.first[i] = lo;
        for (int64_t k = lo; k < hi; k++)
            t.weight.push_back(static_cast<float>((std::min(b, static_cast<double>(k + 1)) - std::max(a, static_cast<double>(k))) / scale));
        t.count[i] = static_cast<int32_t>(hi - lo);
    }
    return t;
}

// Draws one picture from a pw x ph plane onto the canvas showing the
// fw x fh frame from (ox, oy). Same sizes copy the pixels; otherwise each
// frame pixel is blended from the plane pixels (axis_taps) in premultiplied
// colour, so that transparent neighbours add no colour.
int draw_picture(const picture &p, int32_t pw, int32_t ph, uint8_t *canvas, int32_t cw, int32_t ch, int32_t ox,
                 int32_t oy, int32_t fw, int32_t fh)
{
    if (p.w <= 0 || p.h <= 0 || !p.index) return 0;
    const box fb = to_frame(p.x, p.y, p.w, p.h, pw, ph, fw, fh);
    // The part of it the canvas shows.
    const int64_t x0 = std::max<int64_t>(fb.x0, ox), x1 = std::min<int64_t>(fb.x1, static_cast<int64_t>(ox) + cw);
    const int64_t y0 = std::max<int64_t>(fb.y0, oy), y1 = std::min<int64_t>(fb.y1, static_cast<int64_t>(oy) + ch);
    if (x0 >= x1 || y0 >= y1) return 0;
    const int32_t tw = static_cast<int32_t>(x1 - x0), th = static_cast<int32_t>(y1 - y0);
    std::vector<uint8_t> tile;
    taps cols, rows;
    const bool same = pw == fw && ph == fh;
    try {
        tile.assign(static_cast<size_t>(tw) * static_cast<size_t>(th) * 4, 0);
        if (!same) {
            cols = axis_taps(x0, tw, static_cast<double>(pw) / fw, p.x);
            rows = axis_taps(y0, th, static_cast<double>(ph) / fh, p.y);
        }
    } catch (...) {
        return KOVA_E_NOMEM;
    }
    for (int32_t ty = 0; ty < th; ty++) {
        uint8_t *out = tile.data() + static_cast<size_t>(ty) * static_cast<size_t>(tw) * 4;
        for (int32_t tx = 0; tx < tw; tx++, out += 4) {
            premul c;
            if (same) {
                c = sample(p, x0 + tx - p.x, y0 + ty - p.y);
            } else {
                for (int32_t j = 0; j < rows.count[ty]; j++) {
                    const float wy = rows.weight[static_cast<size_t>(rows.offset[ty] + j)];
                    for (int32_t i = 0; i < cols.count[tx]; i++) {
                        const float w = wy * cols.weight[static_cast<size_t>(cols.offset[tx] + i)];
                        if (w <= 0) continue;
                        const premul s = sample(p, cols.first[tx] + i, rows.first[ty] + j);
                        c.a += s.a * w, c.r += s.r * w, c.g += s.g * w, c.b += s.b * w;
                    }
                }
            }
            if (c.a < 0.5f) continue;
            const auto channel = [&](float premultiplied) {
                return static_cast<uint8_t>(std::clamp(std::lround(premultiplied / c.a), 0L, 255L));
            };
            out[0] = channel(c.r);
            out[1] = channel(c.g);
            out[2] = channel(c.b);
            out[3] = static_cast<uint8_t>(std::clamp(std::lround(c.a), 0L, 255L));
        }
    }
    kova_composite_rgba(canvas, cw, ch, tile.data(), tw, th, static_cast<int32_t>(x0 - ox),
                        static_cast<int32_t>(y0 - oy));
    return 0;
}

// A decoded subtitle, released when it goes out of scope.
struct subtitle {
    AVSubtitle sub{};
    bool valid = false;
    subtitle() = default;
    subtitle(const subtitle &) = delete;
    subtitle &operator=(const subtitle &) = delete;
    ~subtitle() { clear(); }
    void clear()
    {
        if (valid) avsubtitle_free(&sub);
        sub = AVSubtitle{};
        valid = false;
    }
};

bool drawable(const AVSubtitleRect *r)
{
    return r && r->type == SUBTITLE_BITMAP && r->data[0] && r->w > 0 && r->h > 0 && r->linesize[0] >= r->w;
}

// Decodes the cue's packets with the user's kept decoder, leaving the last
// subtitle that came out in `out`. 0, or -3 / -5.
int decode_cue(kova_engine *e, const kova_stream *s, const kova_cue *cue, int user, subtitle *out)
{
    kova_bitmap_log *log = log_of(e, s->index);
    if (!log || cue->packet_first < 0 || cue->packet_last >= log->count || cue->packet_first > cue->packet_last)
        return KOVA_E_NOMEM;
    kova_bitmap_decoder &d = e->subs.bitmap_dec[user];
    const bool reuse = d.dec && d.stream == s->index && d.next > cue->packet_first && d.next <= cue->packet_last;
    if (!reuse) {
        avcodec_free_context(&d.dec);
        d.dec = kova_bitmap_open_decoder(e, s);
        if (!d.dec) return KOVA_E_CODEC;
        d.stream = s->index;
        d.next = cue->packet_first;
    }
    kova::packet_ptr pkt = kova::make_packet();
    if (!pkt) return KOVA_E_NOMEM;
    for (; d.next <= cue->packet_last; d.next++) {
        const kova_bitmap_packet &kp = log->items[d.next];
        pkt->data = kp.data;
        pkt->size = kp.size;
        pkt->pts = pkt->dts = kp.pts;
        subtitle sub;
        int got = 0;
        if (avcodec_decode_subtitle2(d.dec, &sub.sub, &got, pkt.get()) >= 0 && got) {
            sub.valid = true;
            if (d.next == cue->packet_last) {
                out->clear();
                out->sub = sub.sub;
                out->valid = true;
                sub.valid = false;
                sub.sub = AVSubtitle{};
            }
        }
    }
    pkt->data = nullptr;
    pkt->size = 0;
    return out->valid ? 0 : KOVA_E_CODEC;
}

} // namespace

AVCodecContext *kova_bitmap_open_decoder(const kova_engine *e, const kova_stream *s)
{
    if (!s || !s->st) return nullptr;
    const AVCodec *codec = avcodec_find_decoder(s->st->codecpar->codec_id);
    if (!codec) return nullptr;
    kova::codec_ctx_ptr dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), s->st->codecpar) < 0) return nullptr;
    dec->pkt_timebase = s->st->time_base;
    // Decoders check the plane and picture sizes they are given against it;
    // a declared size past it would keep the decoder from opening, and the
    // packets are checked (and refused with a message) anyway.
    kova_limit_pixels(dec.get(), e->cfg.max_pixels);
    if (static_cast<int64_t>(dec->width) * dec->height > dec->max_pixels) dec->width = dec->height = 0;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) return nullptr;
    return dec.release();
}

int32_t kova_bitmap_keep(kova_engine *e, kova_stream *s, const AVPacket *pkt)
{
    kova_bitmap_log *log = s ? log_of(e, s->index) : nullptr;
    if (!log || !pkt || !pkt->data || pkt->size <= 0) return -1;
    // The packets count against the bytes a stream's cues may hold.
    if (s->cue_bytes + log->bytes + pkt->size > KOVA_MAX_STREAM_CUE_BYTES) {
        s->cues_dropped++;
        return -2;
    }
    const packet_facts f = facts(codec_of(s), pkt->data, pkt->size);
    if (f.width * f.height > e->cfg.max_pixels) {
        kova_set_err(e, KOVA_E_RANGE, "subtitle stream %d: a %lldx%lld picture is past the limit of %lld pixels",
                     s->index, static_cast<long long>(f.width), static_cast<long long>(f.height),
                     static_cast<long long>(e->cfg.max_pixels));
        return -2;
    }
    if (log->count == log->cap) {
        const int32_t cap = log->cap ? log->cap * 2 : kFirstCapacity;
        auto *grown = static_cast<kova_bitmap_packet *>(realloc(log->items, static_cast<size_t>(cap) * sizeof(kova_bitmap_packet)));
        if (!grown) return -1;
        log->items = grown;
        log->cap = cap;
    }
    // Decoders read up to the padding past the end.
    auto *data = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return -1;
    memcpy(data, pkt->data, static_cast<size_t>(pkt->size));
    if (log->count == 0) log->last_key = -1;
    const int32_t index = log->count++;
    log->items[index] = kova_bitmap_packet{data, pkt->size, f.key ? 1 : 0, pkt->pts};
    log->bytes += pkt->size;
    if (f.key) log->last_key = index;
    return index;
}

void kova_bitmap_break(kova_engine *e, int32_t stream)
{
    kova_bitmap_log *log = e ? log_of(e, stream) : nullptr;
    if (!log || log->count == 0) return;
    // Packets read after the jump do not continue the ones before it: the
    // next key (or the first packet after the jump) starts a picture.
    log->last_key = -(log->count + 1);
}

int kova_bitmap_cue(kova_engine *e, const kova_stream *s, const AVCodecContext *dec, const AVSubtitle *sub,
                    int32_t packet, kova_cue *cue)
{
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    int32_t count = 0;
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const AVSubtitleRect *r = sub->rects ? sub->rects[i] : nullptr;
        if (!drawable(r)) continue;
        x0 = std::min<int64_t>(x0, r->x);
        y0 = std::min<int64_t>(y0, r->y);
        x1 = std::max<int64_t>(x1, static_cast<int64_t>(r->x) + r->w);
        y1 = std::max<int64_t>(y1, static_cast<int64_t>(r->y) + r->h);
        count++;
    }
    if (count == 0) return 0;
    int32_t pw = dec && dec->width > 0 && dec->height > 0 ? dec->width : 0;
    int32_t ph = pw ? dec->height : 0;
    if (!pw) standard_plane(e, s, &pw, &ph);
    if (x0 < 0 || y0 < 0 || x1 > pw || y1 > ph) {
        return kova_set_err(e, KOVA_E_RANGE, "subtitle stream %d: a picture reaching (%lld,%lld) lies outside its %dx%d plane",
                            s->index, static_cast<long long>(x1), static_cast<long long>(y1), pw, ph);
    }
    const kova_bitmap_log *log = log_of(e, s->index);
    int32_t first = packet;
    if (log && packet >= 0) {
        // The latest key at or before the packet, never before a jump.
        first = log->last_key >= 0 ? log->last_key : -(log->last_key + 1);
        if (first > packet) first = packet;
        if (packet - first >= kMaxChain) first = packet - kMaxChain + 1;
    }
    cue->kind = KOVA_CUE_IMAGE;
    cue->x = static_cast<int32_t>(x0);
    cue->y = static_cast<int32_t>(y0);
    cue->w = static_cast<int32_t>(x1 - x0);
    cue->h = static_cast<int32_t>(y1 - y0);
    cue->rects = count;
    cue->plane_w = pw;
    cue->plane_h = ph;
    cue->packet_first = first;
    cue->packet_last = packet;
    return 1;
}

void kova_bitmap_stream_plane(const kova_engine *e, const kova_stream *s, int32_t *w, int32_t *h)
{
    *w = *h = 0;
    if (!e || !s || s->kind != KOVA_KIND_SUBTITLE || !s->st || !kova_image_subtitle_codec(codec_of(s))) return;
    for (int32_t i = 0; s->cues && i < s->nb_cues; i++) {
        if (s->cues[i].kind == KOVA_CUE_IMAGE && s->cues[i].plane_w > 0) {
            *w = s->cues[i].plane_w;
            *h = s->cues[i].plane_h;
            return;
        }
    }
    const AVCodecParameters *par = s->st->codecpar;
    if (par->width > 0 && par->height > 0 && static_cast<int64_t>(par->width) * par->height <= e->cfg.max_pixels) {
        *w = par->width;
        *h = par->height;
        return;
    }
    standard_plane(e, s, w, h);
}

bool kova_bitmap_frame_box(const kova_cue *c, int32_t fw, int32_t fh, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
    if (!c || c->w <= 0 || c->h <= 0 || fw <= 0 || fh <= 0) return false;
    const int64_t pw = c->plane_w > 0 ? c->plane_w : fw, ph = c->plane_h > 0 ? c->plane_h : fh;
    const box b = to_frame(c->x, c->y, c->w, c->h, pw, ph, fw, fh);
    if (b.x0 >= b.x1 || b.y0 >= b.y1) return false;
    *x = static_cast<int32_t>(b.x0);
    *y = static_cast<int32_t>(b.y0);
    *w = static_cast<int32_t>(b.x1 - b.x0);
    *h = static_cast<int32_t>(b.y1 - b.y0);
    return true;
}

int kova_bitmap_draw(kova_engine *e, const kova_stream *s, const kova_cue *cue, int user, uint8_t *canvas,
                     int32_t cw, int32_t ch, int32_t ox, int32_t oy, int32_t fw, int32_t fh)
{
    if (!e || !s || !cue || !canvas || cw <= 0 || ch <= 0 || fw <= 0 || fh <= 0 || user < 0 || user >= kDecoderUsers)
        return KOVA_E_NOMEM;
    const int32_t pw = cue->plane_w > 0 ? cue->plane_w : fw, ph = cue->plane_h > 0 ? cue->plane_h : fh;
    if (cue->pixels) {
        // A picture held in memory (made by hand, not read from a stream).
        if (cue->w <= 0 || cue->h <= 0) return KOVA_E_NOMEM;
        const picture p{cue->x, cue->y, cue->w, cue->h, cue->pixels, cue->w, cue->palette, cue->palette ? cue->nb_colors : 0};
        return draw_picture(p, pw, ph, canvas, cw, ch, ox, oy, fw, fh);
    }
    subtitle sub;
    const int r = decode_cue(e, s, cue, user, &sub);
    if (r < 0) return r;
    int drawn = 0;
    for (unsigned i = 0; i < sub.sub.num_rects; i++) {
        const AVSubtitleRect *rect = sub.sub.rects[i];
        if (!drawable(rect)) continue;
        const picture p{rect->x,       rect->y,    rect->w, rect->h, rect->data[0], rect->linesize[0],
                        reinterpret_cast<const uint32_t *>(rect->data[1]), rect->data[1] ? rect->nb_colors : 0};
        const int d = draw_picture(p, pw, ph, canvas, cw, ch, ox, oy, fw, fh);
        if (d < 0) return d;
        drawn++;
    }
    return drawn ? 0 : KOVA_E_CODEC;
}

void kova_bitmaps_release(kova_engine *e)
{
    if (!e) return;
    for (int32_t i = 0; i < KOVA_MAX_STREAMS; i++) kova_bitmap_forget(e, i);
    for (kova_bitmap_decoder &d : e->subs.bitmap_dec) {
        avcodec_free_context(&d.dec);
        d = kova_bitmap_decoder{};
    }
}

int64_t kova_bitmap_bytes(const kova_engine *e, int32_t stream)
{
    return e && stream >= 0 && stream < KOVA_MAX_STREAMS ? e->subs.bitmap_log[stream].bytes : 0;
}

void kova_bitmap_clamp_end(const kova_engine *e, const kova_stream *s, kova_cue *cue)
{
    if (!e || !s || !cue || e->duration_ticks <= 0 || !kova_image_subtitle_codec(codec_of(s))) return;
    if (cue->end_ticks <= e->duration_ticks) return;
    cue->end_ticks = cue->start_ticks < e->duration_ticks ? e->duration_ticks : kova_add_sat(cue->start_ticks, KOVA_TICKS);
}

void kova_bitmap_forget(kova_engine *e, int32_t stream)
{
    kova_bitmap_log *log = e ? log_of(e, stream) : nullptr;
    if (!log) return;
    for (int32_t i = 0; i < log->count; i++) free(log->items[i].data);
    free(log->items);
    *log = kova_bitmap_log{};
    for (kova_bitmap_decoder &d : e->subs.bitmap_dec)
        if (d.dec && d.stream == stream) {
            avcodec_free_context(&d.dec);
            d = kova_bitmap_decoder{};
        }
}
