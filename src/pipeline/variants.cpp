// Variants of an adaptive source. FFmpeg's HLS reader makes one program per
// variant and fetches the segments of a variant's playlist only while one of
// its streams is not discarded: a variant that is discarded reads on to the
// end of the segment it is in and stops there; one that is taken back starts
// at the segment of the current time and drops what lies before it.
//
// A switch takes the new variant at once and keeps reading the old one until
// it has given its last picture before its next segment (a variant discarded
// in the middle of a segment loses the packet its reader still holds at the
// segment's end); the packets of both meet here. The old variant's go on to
// the selected streams until either one brings a key frame after the last
// picture routed, from where the new one's pictures follow; the new one's
// audio takes over where the old audio routed so far ends. Each switch thus
// fetches the new variant's segment the switch falls in and the old one's
// next segment beyond what plays. The selected streams keep their
// identity: the new variant's packets are given their index and time base,
// so the host sees one stream whose pictures go on, with no seek, no audio
// gap and the same epoch.
//
// FFmpeg's DASH reader makes one stream of each representation and reads a
// representation only while its stream is not discarded (one taken back
// starts at the segment the others are in). Its video representations are
// the variants here, each without audio: the audio stream plays on as
// selected. There is no adaptation and no switch: the capped default or the
// host's choice before playback plays throughout.
#include <cmath>
#include <cstring>

#include "core/av.h"
#include "core/decode.h"
#include "pipeline/pipeline.h"

namespace {

// Share of the measured throughput a variant's declared bandwidth may take:
// more when the media already read reaches further ahead of the clock.
constexpr double kSafetyLow = 0.7;
constexpr double kSafetyHigh = 0.85;
constexpr int64_t kComfortableAhead = 2 * KOVA_TICKS;
// Media fetches of the variant switched to before a further switch up.
constexpr int64_t kFetchesBeforeUp = 2;
// Fetches averaged for the estimate (the newest alone also counts: a
// throughput that fell is believed at once).
constexpr int kWindow = 3;

int64_t entry_of_program(const kova_variants &v, int program)
{
    for (int i = 0; i < v.count; i++)
        if (v.list[i].program == program) return i;
    return -1;
}

bool in_program(const AVProgram *p, int stream)
{
    for (unsigned k = 0; k < p->nb_stream_indexes; k++)
        if (static_cast<int>(p->stream_index[k]) == stream) return true;
    return false;
}

// A container stream that is one variant's video or audio.
bool is_variant_media(const kova_variants &v, int stream)
{
    for (int i = 0; i < v.count; i++)
        if (v.list[i].video == stream || v.list[i].audio == stream) return true;
    return false;
}

bool allowed(const kova_engine *e, const kova_abr_entry &x)
{
    if (!x.compatible) return false;
    if (e->cfg.max_height > 0 && x.height > e->cfg.max_height) return false;
    if (e->cfg.max_bitrate > 0 && x.bandwidth > e->cfg.max_bitrate) return false;
    return true;
}

// The variant for a throughput: the one of highest bandwidth within the
// share allowed, else the lowest allowed (or the lowest of all when the caps
// leave none).
int best_for(const kova_engine *e, double bps)
{
    const kova_variants &v = e->variants;
    int best = -1, lowest = -1, lowest_any = -1;
    for (int i = 0; i < v.count; i++) {
        const kova_abr_entry &x = v.list[i];
        if (x.compatible && (lowest_any < 0 || x.bandwidth < v.list[lowest_any].bandwidth)) lowest_any = i;
        if (!allowed(e, x)) continue;
        if (lowest < 0 || x.bandwidth < v.list[lowest].bandwidth) lowest = i;
        if (static_cast<double>(x.bandwidth) <= bps && (best < 0 || x.bandwidth > v.list[best].bandwidth)) best = i;
    }
    if (best >= 0) return best;
    return lowest >= 0 ? lowest : lowest_any;
}

// The variant when nothing is measured: the highest within the caps.
int capped_default(const kova_engine *e)
{
    return best_for(e, HUGE_VAL);
}

// Streams of the variant that plays or is switched to are read, the other
// variants' are discarded (a selected subtitle stream stays).
void apply_discard(kova_engine *e)
{
    const kova_variants &v = e->variants;
    const int want = v.switching ? v.target : v.playing;
    if (v.dash) {
        const int old = v.switching && v.keep_old ? v.playing : want;
        for (int i = 0; i < v.count; i++) {
            const int s = v.list[i].video;
            e->fmt->streams[s]->discard = i == want || i == old ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        return;
    }
    const AVProgram *keep = e->fmt->programs[v.list[want].program];
    const AVProgram *old = v.switching && v.keep_old ? e->fmt->programs[v.list[v.playing].program] : keep;
    for (int i = 0; i < v.count; i++) {
        const AVProgram *p = e->fmt->programs[v.list[i].program];
        for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
            const int s = static_cast<int>(p->stream_index[k]);
            if (s < 0 || static_cast<unsigned>(s) >= e->fmt->nb_streams) continue;
            const bool read =
                in_program(keep, s) || in_program(old, s) || s == e->sel_sub_primary || s == e->sel_sub_secondary;
            e->fmt->streams[s]->discard = read ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
    }
}

// The old variant has given its last picture: it is no longer read past the
// segment it is in.
void release_old(kova_engine *e)
{
    if (!e->variants.keep_old) return;
    e->variants.keep_old = 0;
    apply_discard(e);
}

void begin_switch(kova_engine *e, int to)
{
    kova_variants &v = e->variants;
    if (v.switching || to == v.playing || to < 0) return;
    v.target = to;
    v.switching = 1;
    v.keep_old = 1;
    v.segments_at_switch = e->net_guard.fetch.segments;
    apply_discard(e);
}

void finish_if_done(kova_engine *e)
{
    kova_variants &v = e->variants;
    if (!v.switching) return;
    const kova_abr_entry &t = v.list[v.target];
    const bool video_done = e->sel_video < 0 || t.video < 0 || v.video_from == t.video;
    const bool audio_done = e->sel_audio < 0 || t.audio < 0 || v.audio_from == t.audio;
    if (!video_done || !audio_done) return;
    v.playing = v.target;
    v.switching = 0;
    v.switches++;
}

// The choice after a new measurement: the host's variant, else the one the
// throughput allows, down at once, up once the variant playing has been
// measured.
void adapt(kova_engine *e)
{
    kova_variants &v = e->variants;
    const kova_fetch_stats &f = e->net_guard.fetch;
    if (v.switching || f.segments == v.segments_seen) return;
    v.segments_seen = f.segments;
    const int64_t window = kova_fetch_throughput(&f, kWindow);
    const int64_t newest = kova_fetch_throughput(&f, 1);
    v.throughput_bps = newest < window ? newest : window;
    // A DASH representation is fixed at the open.
    if (v.dash) return;
    if (v.chosen >= 0) {
        begin_switch(e, v.chosen);
        return;
    }
    const int64_t ahead = kova_sub_sat(e->read_end_ticks, kova_clock_now(e));
    const double share = ahead >= kComfortableAhead ? kSafetyHigh : kSafetyLow;
    const int want = best_for(e, static_cast<double>(v.throughput_bps) * share);
    if (want < 0 || want == v.playing) return;
    const bool up = v.list[want].bandwidth > v.list[v.playing].bandwidth;
    if (up && f.segments - v.segments_at_switch < kFetchesBeforeUp) return;
    begin_switch(e, want);
}

int64_t packet_ticks(const kova_engine *e, const AVStream *st, const AVPacket *pkt)
{
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : kova_pts(e, st->time_base, ts);
}

bool same_extradata(const AVCodecParameters *a, const AVCodecParameters *b)
{
    return a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || memcmp(a->extradata, b->extradata, static_cast<size_t>(a->extradata_size)) == 0);
}

bool same_setup(const AVCodecParameters *a, const AVCodecParameters *b)
{
    return same_extradata(a, b) && a->width == b->width && a->height == b->height && a->format == b->format &&
           a->profile == b->profile && a->sample_rate == b->sample_rate &&
           a->ch_layout.nb_channels == b->ch_layout.nb_channels;
}

// Gives a packet of stream from the identity of the selected stream home:
// its index and time base. The first packet of a stream whose setup differs
// from the one routed before drains the decoder first (a decoder that
// changes its picture size itself drops the pictures it holds) and brings
// the new setup as side data.
void give_identity(kova_engine *e, AVPacket *pkt, int from, int before, int home)
{
    const AVStream *src = e->fmt->streams[from];
    const AVStream *dst = e->fmt->streams[home];
    if (from != before && before >= 0 && !same_setup(src->codecpar, e->fmt->streams[before]->codecpar)) {
        kova_decode_mark_drain(pkt);
        const AVCodecParameters *par = src->codecpar;
        if (par->extradata_size > 0 && !same_extradata(par, e->fmt->streams[before]->codecpar)) {
            if (uint8_t *side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA,
                                                        static_cast<size_t>(par->extradata_size)))
                memcpy(side, par->extradata, static_cast<size_t>(par->extradata_size));
        }
    }
    if (from == home) return;
    if (av_cmp_q(src->time_base, dst->time_base) != 0) av_packet_rescale_ts(pkt, src->time_base, dst->time_base);
    pkt->stream_index = home;
}

// 1 when the packet goes on (perhaps under the selected stream's identity),
// 0 when it is dropped.
int route(kova_engine *e, AVPacket *pkt)
{
    kova_variants &v = e->variants;
    const int s = pkt->stream_index;
    if (!v.count || s < 0 || static_cast<unsigned>(s) >= e->fmt->nb_streams || !is_variant_media(v, s)) return 1;
    const AVStream *st = e->fmt->streams[s];
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const int home = video ? e->sel_video : e->sel_audio;
    // Nothing of this kind is selected, or the selection is no variant's:
    // the pump decides as for any source.
    if (home < 0 || !is_variant_media(v, home)) return 1;
    const int64_t t = packet_ticks(e, st, pkt);
    const kova_abr_entry *target = v.switching ? &v.list[v.target] : nullptr;
    if (video) {
        const int before = v.video_from;
        const bool new_group = (pkt->flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE &&
                               (!v.video_seen ||
                                t > kova_add_sat(v.video_last_pts, kova_frame_period(&e->streams[home]) / 2));
        if (s == v.video_from && target && s != target->video && new_group) {
            // The old variant's next segment begins: its pictures end here,
            // and the new variant's key frame at this time takes over.
            v.video_from = -1;
            release_old(e);
            return 0;
        }
        if (s != v.video_from) {
            if (!target || s != target->video || !new_group) return 0;
            v.video_from = s;
            release_old(e);
        }
        if (t != AV_NOPTS_VALUE && (!v.video_seen || t > v.video_last_pts)) {
            v.video_last_pts = t;
            v.video_seen = 1;
        }
        give_identity(e, pkt, s, before, home);
    } else {
        const int before = v.audio_from;
        const int64_t duration = pkt->duration > 0 ? kova_ts(st->time_base, pkt->duration) : 0;
        if (s != v.audio_from) {
            if (!target || s != target->audio || t == AV_NOPTS_VALUE) return 0;
            // The new audio starts where the old one routed so far ends.
            const int64_t tolerance = duration > 0 ? duration / 2 : kova_ticks_from_ms(10);
            if (v.audio_seen && t < kova_sub_sat(v.audio_end, tolerance)) return 0;
            v.audio_from = s;
        }
        if (t != AV_NOPTS_VALUE) {
            const int64_t end = kova_add_sat(t, duration);
            if (!v.audio_seen || end > v.audio_end) v.audio_end = end;
            v.audio_seen = 1;
        }
        give_identity(e, pkt, s, before, home);
    }
    finish_if_done(e);
    return 1;
}

int variant_of_stream(const kova_variants &v, int stream)
{
    for (int i = 0; i < v.count; i++)
        if (v.list[i].video == stream || v.list[i].audio == stream) return i;
    return -1;
}

// The video representations of a DASH manifest, numbered as the info
// document numbers every representation: in stream order, counting those
// with a "variant_bitrate".
void dash_entries(kova_engine *e)
{
    kova_variants &v = e->variants;
    const AVFormatContext *fmt = e->fmt;
    int32_t index = 0;
    for (unsigned i = 0; i < fmt->nb_streams && v.count < KOVA_MAX_VARIANTS; i++) {
        const AVStream *st = fmt->streams[i];
        const AVDictionaryEntry *rate = av_dict_get(st->metadata, "variant_bitrate", nullptr, 0);
        if (!rate) continue;
        const int32_t at = index++;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || static_cast<int>(i) >= e->nb_streams) continue;
        kova_abr_entry &x = v.list[v.count++];
        x = kova_abr_entry{};
        x.program = at;
        x.bandwidth = strtoll(rate->value, nullptr, 10);
        x.height = st->codecpar->height;
        x.video = static_cast<int32_t>(i);
        x.audio = -1;
    }
    v.dash = v.count > 0;
}

} // namespace

void kova_variants_start(kova_engine *e)
{
    kova_variants &v = e->variants;
    v = kova_variants{};
    const AVFormatContext *fmt = e->fmt;
    if (!fmt) return;
    for (unsigned p = 0; p < fmt->nb_programs && v.count < KOVA_MAX_VARIANTS; p++) {
        const AVProgram *prog = fmt->programs[p];
        const AVDictionaryEntry *rate = av_dict_get(prog->metadata, "variant_bitrate", nullptr, 0);
        if (!rate) continue;
        kova_abr_entry &x = v.list[v.count];
        x = kova_abr_entry{};
        x.program = static_cast<int32_t>(p);
        x.bandwidth = strtoll(rate->value, nullptr, 10);
        x.video = x.audio = -1;
        for (unsigned k = 0; k < prog->nb_stream_indexes; k++) {
            const int s = static_cast<int>(prog->stream_index[k]);
            if (s < 0 || static_cast<unsigned>(s) >= fmt->nb_streams || s >= e->nb_streams) continue;
            const AVCodecParameters *par = fmt->streams[s]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && x.video < 0) {
                x.video = s;
                x.height = par->height;
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && x.audio < 0) {
                x.audio = s;
            }
        }
        v.count++;
    }
    if (!v.count && fmt->iformat && fmt->iformat->name && strcmp(fmt->iformat->name, "dash") == 0) dash_entries(e);
    // One variant is nothing to choose from.
    const int first = variant_of_stream(v, e->sel_video >= 0 ? e->sel_video : e->sel_audio);
    if (v.count < 2 || first < 0) {
        v = kova_variants{};
        return;
    }
    // A switch keeps the decoders: only variants of the same codecs qualify.
    const kova_abr_entry &f = v.list[first];
    for (int i = 0; i < v.count; i++) {
        kova_abr_entry &x = v.list[i];
        auto codec = [&](int s) { return s >= 0 ? fmt->streams[s]->codecpar->codec_id : AV_CODEC_ID_NONE; };
        x.compatible = (e->sel_video < 0 || codec(x.video) == codec(f.video)) &&
                       (e->sel_audio < 0 || codec(x.audio) == codec(f.audio));
    }
    v.chosen = -1;
    // The first measurement is the opening's own fetches (the first segment
    // of every variant).
    v.segments_seen = e->net_guard.fetch.segments;
    v.throughput_bps = kova_fetch_throughput(&e->net_guard.fetch, KOVA_FETCH_LOG);
    int start = first;
    if (v.dash) start = capped_default(e);
    else if (v.throughput_bps > 0) start = best_for(e, static_cast<double>(v.throughput_bps) * kSafetyLow);
    else if (!allowed(e, f)) start = best_for(e, 0);
    if (start < 0) start = first;
    v.playing = start;
    const kova_abr_entry &s = v.list[start];
    if (e->sel_video >= 0 && s.video >= 0) e->sel_video = s.video;
    if (e->sel_audio >= 0 && s.audio >= 0) e->sel_audio = s.audio;
    v.video_from = e->sel_video;
    v.audio_from = e->sel_audio;
    v.segments_at_switch = v.segments_seen;
    apply_discard(e);
}

int kova_read_packet(kova_engine *e, AVPacket *pkt)
{
    for (;;) {
        const int r = av_read_frame(e->fmt, pkt);
        if (r < 0 || !e->variants.count) return r;
        adapt(e);
        if (route(e, pkt)) return r;
        av_packet_unref(pkt);
    }
}

void kova_variants_repositioned(kova_engine *e)
{
    kova_variants &v = e->variants;
    if (!v.count) return;
    // The demuxer starts over at the new position: the variant switched to
    // plays from there.
    if (v.switching) {
        v.playing = v.target;
        v.switching = 0;
        v.switches++;
    }
    const kova_abr_entry &p = v.list[v.playing];
    if (p.video >= 0) v.video_from = p.video;
    if (p.audio >= 0) v.audio_from = p.audio;
    v.video_seen = v.audio_seen = 0;
    apply_discard(e);
}

int kova_variant_playing(const kova_engine *e)
{
    const kova_variants &v = e->variants;
    return v.count ? v.list[v.playing].program : -1;
}

void kova_variants_status_into(const kova_engine *e, kova_buf *b)
{
    const kova_variants &v = e->variants;
    kova_buf_printf(b, ",\"variant\":%d,\"variant_chosen\":%d,\"throughput_bps\":%lld,\"variant_switches\":%lld,"
                       "\"fetched_bytes\":%lld",
                    kova_variant_playing(e), v.count && v.chosen >= 0 ? v.list[v.chosen].program : -1,
                    static_cast<long long>(v.throughput_bps), static_cast<long long>(v.switches),
                    static_cast<long long>(e->net_guard.fetch.bytes));
}

KOVA_EXPORT int kova_select_variant(kova_engine *e, int32_t index) noexcept
{
    if (!e) return KOVA_E_ARG;
    if (e->closed) return KOVA_E_CLOSED;
    if (kova_busy(e)) return kova_refuse_busy(e, "kova_select_variant");
    kova_variants &v = e->variants;
    if (!v.count) return kova_set_err(e, KOVA_E_UNAVAILABLE, "kova_select_variant: the source has no variants");
    if (index < -1) return kova_set_err(e, KOVA_E_ARG, "kova_select_variant: index %d", index);
    const int64_t entry = index >= 0 ? entry_of_program(v, index) : -1;
    if (index >= 0 && entry < 0) return kova_set_err(e, KOVA_E_RANGE, "kova_select_variant: no variant %d", index);
    if (entry >= 0 && !v.list[entry].compatible)
        return kova_set_err(e, KOVA_E_UNSUPPORTED, "kova_select_variant: variant %d has other codecs", index);
    // FFmpeg's DASH reader interleaves representations by time, so the old
    // one's last pictures can come after the new one's key frame: no
    // switch during playback.
    if (v.dash && (kova_playback_started(e) || v.switching))
        return kova_set_err(e, KOVA_E_UNSUPPORTED, "kova_select_variant: a DASH representation is chosen before playback");
    v.chosen = static_cast<int32_t>(entry);
    // Automatic for DASH is the capped default, taken as a choice is.
    const int64_t to_entry = entry < 0 && v.dash ? capped_default(e) : entry;
    if (to_entry < 0) return 0;
    if (!kova_playback_started(e) && !v.switching) {
        // Nothing read yet: the variant plays from the start.
        const int to = static_cast<int>(to_entry);
        v.playing = to;
        const kova_abr_entry &x = v.list[to];
        const int video = e->sel_video, audio = e->sel_audio;
        if (video >= 0 && x.video >= 0) e->sel_video = x.video;
        if (audio >= 0 && x.audio >= 0) e->sel_audio = x.audio;
        if (e->sel_audio != audio) {
            if (kova_stream *a = kova_selected_stream(e, e->sel_audio)) kova_pt_selected(a);
        }
        v.video_from = e->sel_video;
        v.audio_from = e->sel_audio;
        apply_discard(e);
        return 0;
    }
    // Taken at the next read (after a switch under way has completed).
    v.segments_seen = -1;
    return 0;
}
