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
// FFmpeg's DASH reader makes one stream of each representation, reads a
// representation only while its stream is not discarded (one discarded is
// closed at once; one taken back starts at the segment the others are in)
// and interleaves the representations it reads by their last packet's
// presentation time. Its video representations are the variants here, each
// without audio: the audio stream plays on as selected. A switch takes the
// new representation at once; its packets are dropped up to its first key
// frame after the last picture routed and held from there, while the old
// one still gives the pictures before that time (with B-frames, its last
// packets come after the new key frame). The old one's key frame at or
// after the held one ends it: it is discarded and the held packets follow.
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
// Packets a DASH switch holds at most while the old representation has not
// reached the time of the new one's key frame: past it the old one is given
// up (its last pictures are lost, playback is not).
constexpr int32_t kHoldLimit = 2048;
// What a DASH switch holds.
constexpr int32_t kHoldNone = 0;
constexpr int32_t kHoldNew = 1; // the new representation's packets from its key frame at hold_from
constexpr int32_t kHoldOld = 2; // the old one's from its key frame at hold_from

// The measurements the choice is made on: the guard's timed fetches, else,
// for FFmpeg's DASH reader where it opens segments itself (FFmpeg 5.1), the
// timed reads.
const kova_fetch_stats &measurements(const kova_engine *e)
{
    const kova_fetch_stats &f = e->net_guard.fetch;
    return e->variants.dash && f.segments == 0 ? e->variants.reads : f;
}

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
    v.segments_at_switch = measurements(e).segments;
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
    const kova_fetch_stats &f = measurements(e);
    if (v.switching || f.segments == v.segments_seen) return;
    v.segments_seen = f.segments;
    const int64_t window = kova_fetch_throughput(&f, kWindow);
    const int64_t newest = kova_fetch_throughput(&f, 1);
    v.throughput_bps = newest < window ? newest : window;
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
// from the one the decoder was given last (or of any stream after a
// reposition, when that is not known) drains the decoder first (a decoder
// that changes its picture size itself drops the pictures it holds) and
// brings the new setup as side data.
// A packet held (DASH) reaches the decoder after those routed meanwhile:
// the first one held is compared with what the decoder has and the setup is
// noted when the held packets are given out; the others held are not
// compared.
enum class given { now, held_first, held };

void give_identity(kova_engine *e, AVPacket *pkt, int from, int home, given when = given::now)
{
    kova_variants &v = e->variants;
    const AVStream *src = e->fmt->streams[from];
    const AVStream *dst = e->fmt->streams[home];
    int32_t &setup = src->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? v.video_setup : v.audio_setup;
    const AVCodecParameters *had = setup >= 0 ? e->fmt->streams[setup]->codecpar : nullptr;
    if (when != given::held && (!had || (from != setup && !same_setup(src->codecpar, had)))) {
        kova_decode_mark_drain(pkt);
        const int64_t t = packet_ticks(e, src, pkt);
        v.setups[v.nb_setups % 8] = {t, from};
        v.nb_setups++;
        const AVCodecParameters *par = src->codecpar;
        if (par->extradata_size > 0 && (!had || !same_extradata(par, had))) {
            if (uint8_t *side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA,
                                                        static_cast<size_t>(par->extradata_size)))
                memcpy(side, par->extradata, static_cast<size_t>(par->extradata_size));
        }
    }
    if (when == given::now) setup = from;
    if (from == home) return;
    if (av_cmp_q(src->time_base, dst->time_base) != 0) av_packet_rescale_ts(pkt, src->time_base, dst->time_base);
    pkt->stream_index = home;
}

void note_video(kova_variants &v, int64_t t)
{
    if (t != AV_NOPTS_VALUE && (!v.video_seen || t > v.video_last_pts)) {
        v.video_last_pts = t;
        v.video_seen = 1;
    }
}

// Moves the packets held to those given next, in their order.
void give_held(kova_variants &v)
{
    while (AVPacket *p = kova_q_pop(&v.held)) {
        if (kova_q_push_over(&v.out, p) < 0) av_packet_free(&p);
    }
}

// The DASH switch completes at the new representation's key frame: the
// old one is no longer read.
void take_new(kova_engine *e)
{
    kova_variants &v = e->variants;
    v.holding = kHoldNone;
    v.video_from = v.video_setup = v.list[v.target].video;
    release_old(e);
    finish_if_done(e);
}

// Holds a copy of pkt; false when memory ran out (nothing is held then).
bool hold(kova_variants &v, const AVPacket *pkt)
{
    if (!v.held.items) kova_q_init(&v.held, 64);
    if (!v.out.items) kova_q_init(&v.out, 64);
    AVPacket *copy = av_packet_clone(pkt);
    if (copy && kova_q_push_over(&v.held, copy) == 0) return true;
    av_packet_free(&copy);
    return false;
}

// Routing of a DASH representation's video packet during a switch: 1 it
// goes on, 0 it is dropped or held. Segments of the representations of an
// adaptation set start at the same times, each with a key frame; the
// reader gives the two representations in step, so that either one's key
// frame at a segment start can come first. The first to come is held with
// what follows it until the other's shows where the switch falls.
int route_dash_video(kova_engine *e, AVPacket *pkt, int64_t t, int home)
{
    kova_variants &v = e->variants;
    const int s = pkt->stream_index;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) && t != AV_NOPTS_VALUE;
    const int64_t half = kova_frame_period(&e->streams[home]) / 2;
    const bool starts_group = key && (!v.video_seen || t > kova_add_sat(v.video_last_pts, half));
    const int target = v.switching ? v.list[v.target].video : -1;
    if (s == v.video_from) {
        if (v.holding == kHoldNew && key && t >= kova_sub_sat(v.hold_from, half)) {
            // The old one's pictures end before the held key frame.
            give_held(v);
            take_new(e);
            return 0;
        }
        if (v.holding == kHoldOld || (target >= 0 && v.holding == kHoldNone && starts_group)) {
            if (v.holding == kHoldNone) v.hold_from = t;
            give_identity(e, pkt, s, home, given::held);
            if (hold(v, pkt) && kova_q_depth(&v.held) < kHoldLimit) {
                v.holding = kHoldOld;
                return 0;
            }
            // The new one does not come: the old one plays on.
            give_held(v);
            v.holding = kHoldNone;
            return 0;
        }
        note_video(v, t);
        give_identity(e, pkt, s, home);
        return 1;
    }
    if (target < 0 || s != target) return 0;
    if (v.holding == kHoldNew) {
        give_identity(e, pkt, s, home, given::held);
        if (!hold(v, pkt) || kova_q_depth(&v.held) >= kHoldLimit) {
            // The old one does not reach the held key frame: the new one
            // plays now (its pictures from the old one's last are lost).
            give_held(v);
            take_new(e);
        }
        return 0;
    }
    if (!key) return 0;
    if (v.holding == kHoldOld) {
        if (t < kova_sub_sat(v.hold_from, half)) return 0;
        if (t <= kova_add_sat(v.hold_from, half)) {
            // Both start a segment here: the new one's plays.
            kova_q_clear(&v.held);
            give_identity(e, pkt, s, home);
            take_new(e);
            note_video(v, t);
            return 1;
        }
        // The new one starts later: the old one plays on up to it.
        give_held(v);
        v.holding = kHoldNone;
    } else if (!starts_group) {
        return 0;
    }
    v.hold_from = t;
    give_identity(e, pkt, s, home, given::held_first);
    if (hold(v, pkt)) v.holding = kHoldNew;
    return 0;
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
    if (video && v.dash) return route_dash_video(e, pkt, t, home);
    if (video) {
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
        give_identity(e, pkt, s, home);
    } else {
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
        give_identity(e, pkt, s, home);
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
    kova_variants_release(e);
    kova_variants &v = e->variants;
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
    const bool dash = fmt->iformat && fmt->iformat->name && strcmp(fmt->iformat->name, "dash") == 0;
    if (!v.count && dash) dash_entries(e);
    // One variant is nothing to choose from.
    const int first = variant_of_stream(v, e->sel_video >= 0 ? e->sel_video : e->sel_audio);
    if (v.count < 2 || first < 0) {
        v = kova_variants{};
        v.dash_reader = dash;
        return;
    }
    v.dash_reader = dash;
    // A switch keeps the decoders: only variants of the same codecs qualify.
    const kova_abr_entry &f = v.list[first];
    for (int i = 0; i < v.count; i++) {
        kova_abr_entry &x = v.list[i];
        auto codec = [&](int s) { return s >= 0 ? fmt->streams[s]->codecpar->codec_id : AV_CODEC_ID_NONE; };
        x.compatible = (e->sel_video < 0 || codec(x.video) == codec(f.video)) &&
                       (e->sel_audio < 0 || codec(x.audio) == codec(f.audio));
    }
    v.chosen = -1;
    // The first measurement is the opening's own fetches (HLS: the first
    // segment of every variant). FFmpeg's DASH reader opens with the
    // initialization segments alone: it starts at the lowest variant, and
    // the first segment it fetches may take it up at once.
    v.segments_seen = measurements(e).segments;
    v.throughput_bps = kova_fetch_throughput(&measurements(e), KOVA_FETCH_LOG);
    const bool measured = v.throughput_bps > 0;
    int start = first;
    if (measured) start = best_for(e, static_cast<double>(v.throughput_bps) * kSafetyLow);
    else if (v.dash || !allowed(e, f)) start = best_for(e, 0);
    if (start < 0) start = first;
    v.playing = start;
    const kova_abr_entry &s = v.list[start];
    if (e->sel_video >= 0 && s.video >= 0) e->sel_video = s.video;
    if (e->sel_audio >= 0 && s.audio >= 0) e->sel_audio = s.audio;
    v.video_from = v.video_setup = e->sel_video;
    v.audio_from = v.audio_setup = e->sel_audio;
    v.segments_at_switch = measured ? v.segments_seen : v.segments_seen - kFetchesBeforeUp;
    apply_discard(e);
}

namespace {

// FFmpeg's DASH reader reads on the representation whose last packet is the
// earliest, and reports the end of everything when that one ends, so that
// the others' last packets are never read. A stream that ended near the
// duration (not one whose segment failed in the middle) is discarded and
// the reading goes on; true when it was.
bool dash_read_on(kova_engine *e)
{
    kova_variants &v = e->variants;
    if (!v.dash_reader || e->duration_ticks <= 0) return false;
    int ended = -1, open = 0;
    const unsigned n = e->fmt->nb_streams < 64 ? e->fmt->nb_streams : 64;
    for (unsigned i = 0; i < n; i++) {
        if (!(v.seen >> i & 1) || (v.ended >> i & 1) || e->fmt->streams[i]->discard >= AVDISCARD_ALL) continue;
        open++;
        if (ended < 0 || v.last_ticks[i] < v.last_ticks[ended]) ended = static_cast<int>(i);
    }
    constexpr int64_t kNearTheEnd = 2 * KOVA_TICKS;
    if (open < 2 || v.last_ticks[ended] < kova_sub_sat(e->duration_ticks, kNearTheEnd)) return false;
    v.ended |= uint64_t{1} << ended;
    e->fmt->streams[ended]->discard = AVDISCARD_ALL;
    return true;
}

// A read took ns: the time of the network when the reader fetches past the
// guard, measured from one key frame of the video that plays to the next.
void note_read(kova_engine *e, const AVPacket *pkt, int64_t ns)
{
    kova_variants &v = e->variants;
    const int s = pkt->stream_index;
    if (!v.dash_reader || s < 0 || static_cast<unsigned>(s) >= e->fmt->nb_streams) return;
    if (v.count && s == v.video_from && (pkt->flags & AV_PKT_FLAG_KEY) && v.read_bytes > 0) {
        // The first stretch was mostly fetched by the opening's probe: its
        // reads wait for no network.
        if (v.read_stretches++ > 0) kova_fetch_add_timed(&v.reads, v.read_bytes, v.read_ns);
        v.read_bytes = v.read_ns = 0;
    }
    v.read_bytes += pkt->size;
    v.read_ns += ns;
    if (s >= 64) return;
    const int64_t t = packet_ticks(e, e->fmt->streams[s], pkt);
    if (t == AV_NOPTS_VALUE) return;
    v.last_ticks[s] = t;
    v.seen |= uint64_t{1} << s;
}

} // namespace

int kova_read_packet(kova_engine *e, AVPacket *pkt)
{
    kova_variants &v = e->variants;
    for (;;) {
        if (AVPacket *next = kova_q_pop(&v.out)) {
            av_packet_move_ref(pkt, next);
            av_packet_free(&next);
            note_video(v, packet_ticks(e, e->fmt->streams[pkt->stream_index], pkt));
            return 0;
        }
        const int64_t started = v.dash_reader ? kova_now_ns() : 0;
        const int r = av_read_frame(e->fmt, pkt);
        if (r == AVERROR_EOF && v.holding != kHoldNone) {
            // The source ended while waiting for the other representation:
            // what is held plays.
            give_held(v);
            if (v.holding == kHoldNew) take_new(e);
            v.holding = kHoldNone;
            continue;
        }
        if (r == AVERROR_EOF && dash_read_on(e)) continue;
        if (r >= 0 && v.dash_reader) note_read(e, pkt, kova_now_ns() - started);
        if (r < 0 || !v.count) return r;
        adapt(e);
        if (route(e, pkt)) return r;
        av_packet_unref(pkt);
    }
}

void kova_variants_repositioned(kova_engine *e)
{
    kova_variants &v = e->variants;
    // Streams that ended are read again from the new position.
    for (unsigned i = 0; i < 64 && i < e->fmt->nb_streams; i++)
        if (v.ended >> i & 1) e->fmt->streams[i]->discard = AVDISCARD_DEFAULT;
    v.ended = v.seen = 0;
    if (!v.count) return;
    kova_q_clear(&v.held);
    kova_q_clear(&v.out);
    v.holding = kHoldNone;
    // What the decoders were given last may have been dropped with the
    // packets held or queued.
    v.video_setup = v.audio_setup = -1;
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

const AVCodecParameters *kova_variant_setup(const kova_engine *e, const kova_stream *s, const AVPacket *pkt)
{
    const kova_variants &v = e->variants;
    if (!s || !s->st || !pkt) return nullptr;
    const int64_t t = packet_ticks(e, s->st, pkt);
    const int64_t half = kova_frame_period(s) / 2;
    for (int32_t k = v.nb_setups - 1; k >= 0 && k >= v.nb_setups - 8; k--) {
        const kova_variants::setup &x = v.setups[k % 8];
        if (t == AV_NOPTS_VALUE || x.ticks == AV_NOPTS_VALUE) continue;
        if (x.ticks >= kova_sub_sat(t, half) && x.ticks <= kova_add_sat(t, half) && x.stream >= 0 &&
            static_cast<unsigned>(x.stream) < e->fmt->nb_streams)
            return e->fmt->streams[x.stream]->codecpar;
    }
    return nullptr;
}

void kova_variants_release(kova_engine *e)
{
    kova_q_free(&e->variants.held);
    kova_q_free(&e->variants.out);
    e->variants = kova_variants{};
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
    v.chosen = static_cast<int32_t>(entry);
    if (entry < 0) return 0;
    if (!kova_playback_started(e) && !v.switching) {
        // Nothing read yet: the variant plays from the start.
        const int to = static_cast<int>(entry);
        v.playing = to;
        const kova_abr_entry &x = v.list[to];
        const int video = e->sel_video, audio = e->sel_audio;
        if (video >= 0 && x.video >= 0) e->sel_video = x.video;
        if (audio >= 0 && x.audio >= 0) e->sel_audio = x.audio;
        if (e->sel_audio != audio) {
            if (kova_stream *a = kova_selected_stream(e, e->sel_audio)) kova_pt_selected(a);
        }
        v.video_from = v.video_setup = e->sel_video;
        v.audio_from = v.audio_setup = e->sel_audio;
        apply_discard(e);
        return 0;
    }
    // Taken at the next read (after a switch under way has completed).
    v.segments_seen = -1;
    return 0;
}
