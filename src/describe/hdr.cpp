// Colour and HDR description of video streams: from the codec parameters at
// probe time, completed from the side data of decoded pictures.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "describe/describe.h"

namespace {

// Mastering values are kept in fixed units (chromaticity x 50000, luminance
// x 10000): some demuxers return reduced fractions whose numerators mean
// nothing on their own. Values of damaged side data are clamped instead of
// wrapping around.
int32_t chroma(AVRational q)
{
    // An unset rational has a zero denominator; it becomes 0 here, before av_q2d would divide by
    // it.
    if (!q.den) return 0;
    // A white point x of 15635/50000 may arrive reduced to 3127/10000; both give 0.3127 and so
    // 15635 here.
    const double v = av_q2d(q) * 50000;
    if (!(v > INT32_MIN)) return INT32_MIN;
    if (!(v < INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(lrint(v));
}

// The result is 64 bits wide because the largest numerator over 1, times 10000, is about 2.1e13. A
// peak of 1000/1 becomes 10000000 and a black level of 1/200 becomes 50.
int64_t lum(AVRational q)
{
    if (!q.den) return 0;
    const double v = av_q2d(q) * 10000;
    // 2^62 is far beyond any luminance and stays exact as a double.
    constexpr double limit = 4611686018427387904.0;
    if (!(v > -limit)) return static_cast<int64_t>(-limit);
    if (!(v < limit)) return static_cast<int64_t>(limit);
    return static_cast<int64_t>(llrint(v));
}

void take_mastering(kova_hdr *h, const AVMasteringDisplayMetadata *m)
{
    // Set even when the block carries neither primaries nor luminance. A part it lacks keeps the
    // value the record already had: zero after the reset in kova_hdr_from_params, or the
    // container's value when a frame brings only the other part.
    h->has_mastering = 1;
    if (m->has_primaries) {
        for (int i = 0; i < 3; i++) {
            h->prim_x[i] = chroma(m->display_primaries[i][0]);
            h->prim_y[i] = chroma(m->display_primaries[i][1]);
        }
        h->wp_x = chroma(m->white_point[0]);
        h->wp_y = chroma(m->white_point[1]);
    }
    if (m->has_luminance) {
        h->min_lum = lum(m->min_luminance);
        h->max_lum = lum(m->max_luminance);
    }
}

void take_cll(kova_hdr *h, const AVContentLightMetadata *c)
{
    h->has_cll = 1;
    h->max_cll = static_cast<int32_t>(c->MaxCLL);
    h->max_fall = static_cast<int32_t>(c->MaxFALL);
}

void update_present(kova_hdr *h)
{
    // HDR10+ does not count here: a stream whose only sign of HDR is that flag keeps present at 0,
    // and its JSON says "hdr":null beside "hdr10plus_present":1.
    h->present = h->transfer != 0 || h->has_mastering || h->has_cll || h->has_dovi ? 1 : 0;
}

} // namespace

void kova_hdr_from_params(kova_stream *s)
{
    if (!s) return;
    // The reset comes before the type check, so that a stream that is not video, or has no
    // parameters, ends with an all-zero record and not with stale values.
    memset(&s->hdr, 0, sizeof s->hdr);
    s->hdr10plus_present = 0;
    if (!s->st || !s->st->codecpar || s->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    const AVCodecParameters *par = s->st->codecpar;
    kova_hdr *h = &s->hdr;
    h->primaries = kova::enum_value(par->color_primaries);
    h->matrix = kova::enum_value(par->color_space);
    // Only the JPEG range counts as full; an unspecified range is reported as 0, like a limited
    // one.
    h->full_range = kova::enum_value(par->color_range) == AVCOL_RANGE_JPEG ? 1 : 0;
    const int32_t trc = kova::enum_value(par->color_trc);
    // 1 is PQ, 2 is HLG and 0 is everything else. hdr_json turns the code into a name, and
    // kova_hdr_probe_frames reads pictures only for streams where it is not 0.
    h->transfer = trc == AVCOL_TRC_SMPTE2084 ? 1 : trc == AVCOL_TRC_ARIB_STD_B67 ? 2 : 0;

    size_t size = 0;
    const uint8_t *d = kova::compat::stream_side_data(s->st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
    // The bytes are read in place as FFmpeg's struct, so a block shorter than the struct is
    // ignored.
    if (d && size >= sizeof(AVMasteringDisplayMetadata))
        take_mastering(h, reinterpret_cast<const AVMasteringDisplayMetadata *>(d));
    d = kova::compat::stream_side_data(s->st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
    if (d && size >= sizeof(AVContentLightMetadata)) take_cll(h, reinterpret_cast<const AVContentLightMetadata *>(d));
    d = kova::compat::stream_side_data(s->st, AV_PKT_DATA_DOVI_CONF, &size);
    if (d && size >= kova::compat::dovi_conf_min_size) {
        const auto *dv = reinterpret_cast<const AVDOVIDecoderConfigurationRecord *>(d);
        h->has_dovi = 1;
        h->dovi_profile = dv->dv_profile;
        h->dovi_level = dv->dv_level;
        h->bl_compatibility_id = dv->dv_bl_signal_compatibility_id;
        h->rpu_present = dv->rpu_present_flag;
    }
    update_present(h);
}

bool kova_hdr_from_frame(kova_stream *s, const AVFrame *frame)
{
    if (!s || !frame || frame->nb_side_data <= 0) return false;
    kova_hdr *h = &s->hdr;
    for (int i = 0; i < frame->nb_side_data; i++) {
        const AVFrameSideData *sd = frame->side_data[i];
        if (!sd) continue;
        switch (sd->type) {
        case AV_FRAME_DATA_DOVI_RPU_BUFFER:
        case AV_FRAME_DATA_DOVI_METADATA:
            // A frame proves only that Dolby Vision and its RPU are there. Profile, level and
            // compatibility id stay as the container gave them, or 0 when it gave none.
            h->has_dovi = 1;
            h->rpu_present = 1;
            break;
        case AV_FRAME_DATA_CONTENT_LIGHT_LEVEL:
            if (sd->size >= sizeof(AVContentLightMetadata))
                take_cll(h, reinterpret_cast<const AVContentLightMetadata *>(sd->data));
            break;
        case AV_FRAME_DATA_MASTERING_DISPLAY_METADATA:
            if (sd->size >= sizeof(AVMasteringDisplayMetadata))
                take_mastering(h, reinterpret_cast<const AVMasteringDisplayMetadata *>(sd->data));
            break;
        case AV_FRAME_DATA_DYNAMIC_HDR_PLUS:
            s->hdr10plus_present = 1;
            break;
        default:
            break;
        }
    }
    // Runs once after the loop, since any of the entries may have set a flag that present depends
    // on.
    update_present(h);
    return true;
}
