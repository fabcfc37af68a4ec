// The stream table as JSON: one object per stream record.
#include <cstring>

#include "describe/describe.h"

namespace {

// Accepts a null stream, as a record without an AVStream has, and gives "" for it. The text
// belongs to the stream's metadata.
const char *tag(const AVStream *st, const char *key)
{
    const AVDictionaryEntry *e = st ? av_dict_get(st->metadata, key, nullptr, 0) : nullptr;
    return e && e->value ? e->value : "";
}

const char *codec_name(const AVCodecParameters *par)
{
    const AVCodecDescriptor *d = par ? avcodec_descriptor_get(par->codec_id) : nullptr;
    return d && d->name ? d->name : "unknown";
}

const char *name_or_empty(const char *name)
{
    return name ? name : "";
}

const char *profile_name(const AVCodecParameters *par)
{
    // FFmpeg returns null for a profile it has no name for, which becomes "".
    return par ? name_or_empty(avcodec_profile_name(par->codec_id, par->profile)) : "";
}

int bit_depth(const AVCodecParameters *par)
{
    // The stated sample depth wins; the pixel format is consulted only when it is missing, and any
    // format not listed then counts as 8 bits.
    if (par->bits_per_raw_sample > 0) return par->bits_per_raw_sample;
    switch (par->format) {
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_P010LE:
    case AV_PIX_FMT_YUV420P12LE: // deliberately 10, like the two above
        return 10;
    default:
        return 8;
    }
}

// Identity of a record made for an external subtitle file. Container streams
// have none.
struct external_id {
    int external;
    // Borrowed from the stream record, not copied, so it must not outlive that record.
    const char *file;
};

external_id external_of(const kova_stream *s)
{
    return s->external ? external_id{1, s->file} : external_id{0, ""};
}

void hdr_json(kova_buf *b, const kova_hdr *h)
{
    const char *transfer = h->transfer == 1 ? "pq" : h->transfer == 2 ? "hlg" : "sdr";
    kova_buf_printf(b, "{\"transfer\":\"%s\",\"transfer_code\":%d,\"primaries\":%d,\"matrix\":%d,\"full_range\":%d",
                    transfer, h->transfer, h->primaries, h->matrix, h->full_range);
    // Each optional block is left out entirely when its flag is 0, so a host can tell "not stated"
    // from a stated zero. Chromaticity is in units of 1/50000 and luminance in units of 1/10000,
    // as hdr.cpp stores them.
    if (h->has_mastering)
        kova_buf_printf(b,
                        ",\"mastering\":{\"prim_x\":[%d,%d,%d],\"prim_y\":[%d,%d,%d],\"wp_x\":%d,\"wp_y\":%d,"
                        "\"min_lum\":%lld,\"max_lum\":%lld}",
                        h->prim_x[0], h->prim_x[1], h->prim_x[2], h->prim_y[0], h->prim_y[1], h->prim_y[2], h->wp_x,
                        h->wp_y, static_cast<long long>(h->min_lum), static_cast<long long>(h->max_lum));
    if (h->has_cll) kova_buf_printf(b, ",\"cll\":{\"max_cll\":%d,\"max_fall\":%d}", h->max_cll, h->max_fall);
    if (h->has_dovi)
        kova_buf_printf(b, ",\"dovi\":{\"profile\":%d,\"level\":%d,\"bl_compatibility_id\":%d,\"rpu_present\":%d}",
                        h->dovi_profile, h->dovi_level, h->bl_compatibility_id, h->rpu_present);
    kova_buf_puts(b, "}");
}

} // namespace

int kova_stream_json_into(kova_engine *e, kova_buf *b, int index)
{
    if (!e || !b || index < 0 || index >= e->nb_streams) return KOVA_E_RANGE;
    const kova_stream *s = &e->streams[index];
    const AVStream *st = s->st;
    // The AVStream may be absent, so st and par can be null here and each use below carries its
    // own default.
    const AVCodecParameters *par = st ? st->codecpar : nullptr;
    const external_id ext = external_of(s);

    // Described before the room is counted, because its length is part of the sum. It stays empty
    // for kinds other than audio.
    char layout[128] = {0};
    if (par && s->kind == KOVA_KIND_AUDIO) av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);

    // The numbers and keys of the largest (video) object with every HDR
    // member stay well below the fixed part.
    size_t room = 2048 + kova_describe_json_room(codec_name(par)) + kova_describe_json_room(tag(st, "language")) +
                  kova_describe_json_room(tag(st, "title")) + kova_describe_json_room(ext.file) + kova_describe_json_room(layout) +
                  kova_describe_json_room(profile_name(par));
    // The one claim for the whole object. It comes before the first append, so a failure leaves b
    // as it was and no later append can cut the object short.
    if (!kova_describe_reserve(b, room)) return KOVA_E_NOMEM;

    const unsigned disposition = st ? static_cast<unsigned>(st->disposition) : 0u;
    kova_buf_printf(b, "{\"index\":%d,\"kind\":\"%s\",\"codec\":", index, kova_kind_name(s->kind));
    kova_buf_json_str(b, codec_name(par));
    kova_buf_printf(b, ",\"profile\":%d,\"level\":%d,\"bit_rate\":%lld,\"language\":", par ? par->profile : 0,
                    par ? par->level : 0, static_cast<long long>(par ? par->bit_rate : 0));
    kova_buf_json_str(b, tag(st, "language"));
    kova_buf_puts(b, ",\"title\":");
    kova_buf_json_str(b, tag(st, "title"));
    // "forced" repeats one bit of the disposition for convenience: 65 is default (1) plus forced
    // (64) and gives 1.
    kova_buf_printf(b, ",\"disposition\":%u,\"forced\":%d", disposition,
                    disposition & AV_DISPOSITION_FORCED ? 1 : 0);

    switch (s->kind) {
    case KOVA_KIND_SUBTITLE:
        kova_buf_printf(b, ",\"external\":%d,\"file\":", ext.external);
        kova_buf_json_str(b, ext.file);
        {
            // Both start at 0, so that is what gets printed if the call below sets nothing.
            int32_t plane_w = 0, plane_h = 0;
            kova_bitmap_stream_plane(e, s, &plane_w, &plane_h);
            kova_buf_printf(b, ",\"image_subtitle\":%d,\"plane_w\":%d,\"plane_h\":%d",
                            par && kova_image_subtitle_codec(par->codec_id) ? 1 : 0, plane_w, plane_h);
        }
        kova_buf_printf(b, ",\"cues_dropped\":%d", s->cues_dropped);
        break;
    case KOVA_KIND_AUDIO:
        kova_buf_printf(b, ",\"sample_rate\":%d,\"channels\":%d,\"sample_fmt\":%d,\"layout\":",
                        par ? par->sample_rate : 0, par ? par->ch_layout.nb_channels : 0, par ? par->format : -1);
        kova_buf_json_str(b, layout);
        break;
    case KOVA_KIND_VIDEO: {
        // 0/1 is FFmpeg's way of saying that a ratio is unknown; the same value stands in when
        // there is no stream.
        const AVRational sar = st ? st->sample_aspect_ratio : AVRational{0, 1};
        const AVRational fps = st ? st->avg_frame_rate : AVRational{0, 1};
        kova_buf_printf(b, ",\"width\":%d,\"height\":%d,\"pix_fmt\":%d,\"sar\":\"%d/%d\",\"fps\":\"%d/%d\",\"bit_depth\":%d",
                        par ? par->width : 0, par ? par->height : 0, par ? par->format : -1, sar.num, sar.den,
                        fps.num, fps.den, par ? bit_depth(par) : 8);
        // The bitstream's ratio, as the probe read it: where the container
        // states none (MPEG-TS) it is the only one.
        const AVRational coded = par ? par->sample_aspect_ratio : AVRational{0, 1};
        kova_buf_printf(b, ",\"coded_sar\":\"%d/%d\"", coded.num, coded.den);
        kova_buf_puts(b, ",\"hdr\":");
        if (s->hdr.present) hdr_json(b, &s->hdr);
        else kova_buf_puts(b, "null");
        // Written outside the "hdr" object, so the flag is still reported when that object is
        // null.
        kova_buf_printf(b, ",\"hdr10plus_present\":%d", s->hdr10plus_present);
        break;
    }
    default:
        break;
    }
    // The names of FFmpeg's numbers above, for hosts without its headers.
    kova_buf_puts(b, ",\"profile_name\":");
    kova_buf_json_str(b, profile_name(par));
    if (s->kind == KOVA_KIND_AUDIO) {
        kova_buf_puts(b, ",\"sample_fmt_name\":");
        // The format number can be -1 or unknown to FFmpeg; the name lookup then returns null and
        // "" is written.
        kova_buf_json_str(b, par ? name_or_empty(av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format))) : "");
    } else if (s->kind == KOVA_KIND_VIDEO) {
        kova_buf_puts(b, ",\"pix_fmt_name\":");
        kova_buf_json_str(b, par ? name_or_empty(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) : "");
    }
    kova_buf_puts(b, "}");
    return 0;
}

bool kova_describe_reserve(kova_buf *b, size_t n)
{
    if (!b) return false;
    const size_t len = b->len;
    // The comparison is strict to keep one byte for the terminator: with cap 64 and len 40, n = 23
    // fits and n = 24 does not. Testing cap > len first keeps the unsigned subtraction from
    // wrapping.
    if (b->data && b->cap > len && b->cap - len > n) return true;
    // kova_buf grows only by appending, so claim the room with filler and
    // take it back; an append either fits completely or leaves the text as
    // it was, which tells the two cases apart.
    static const char filler[512] = {};
    bool ok = true;
    // Claims the room in pieces of at most 512 bytes: n = 1300 goes in as 512, 512 and 276.
    for (size_t left = n; left > 0;) {
        const size_t k = left < sizeof filler ? left : sizeof filler;
        const size_t before = b->len;
        kova_buf_put(b, filler, k);
        if (b->len != before + k) {
            ok = false;
            break;
        }
        left -= k;
    }
    // Taking the length back hides the filler but keeps the capacity it claimed. This also runs
    // after a failure, when some pieces may already be in, and the terminator is put back at the
    // old end of the text.
    b->len = len;
    if (b->data) b->data[len] = '\0';
    // A buffer that still has no memory fails even for n = 0, where the loop never ran.
    return ok && b->data;
}

KOVA_EXPORT int kova_stream_index_at(const kova_engine *e, int i) noexcept
{
    // Record indexes are plain table positions, so this only checks the range: a valid i comes
    // back unchanged and anything else gives -1.
    return e && i >= 0 && i < e->nb_streams ? i : -1;
}

KOVA_EXPORT const char *kova_stream_json(kova_engine *e, int index) noexcept
{
    if (!e) return "{}";
    // This is the buffer kova_info_json also writes to, so the text returned by an earlier call of
    // either is gone from here on, even when this call fails.
    kova_buf_reset(&e->doc_buf);
    if (kova_stream_json_into(e, &e->doc_buf, index) != 0) {
        kova_buf_reset(&e->doc_buf);
        return "{}";
    }
    return kova_buf_text(&e->doc_buf, "{}");
}
