// Internal operations of the playback pipeline shared between its parts
// (selection, decoders, clock) and with the pumps, seek and tools.
#pragma once

#include "core/av.h"
#include "engine/engine.h"

// The record of a selection (video, audio or subtitle index), null for none.
inline kova_stream *kova_selected_stream(kova_engine *e, int32_t index)
{
    return index >= 0 && index < e->nb_streams ? &e->streams[index] : nullptr;
}
inline const kova_stream *kova_selected_stream(const kova_engine *e, int32_t index)
{
    return index >= 0 && index < e->nb_streams ? &e->streams[index] : nullptr;
}

// The pump's pacing. Audio is decoded and written while what was written
// reaches no further than this past the clock.
constexpr int64_t KOVA_AUDIO_AHEAD_TICKS = kova_ticks_from_ms(300);
// A subtitle packet is read this far ahead of the clock when subtitles alone
// pace the reading: a remote source's cue is stored before it is due.
constexpr int64_t KOVA_SUBTITLE_LEAD_TICKS = KOVA_TICKS;
// After the audio has ended, a stretch longer than this with no picture is
// not waited out (the video's times may come from another time line).
constexpr int64_t KOVA_VIDEO_GAP_TICKS = 10 * KOVA_TICKS;
// A pump with a budget naps at most this long between idle passes.
constexpr int64_t KOVA_PUMP_NAP_NS = 5 * KOVA_NS_PER_MS;

// The selected stream when it can play: null for none and for a stream
// whose decoder cannot be opened, which the pump then treats as not
// selected (it reads nothing for it and runs no step of it).
inline kova_stream *kova_playing_stream(kova_engine *e, int32_t index)
{
    kova_stream *s = kova_selected_stream(e, index);
    return s && !s->dec_failed ? s : nullptr;
}
inline const kova_stream *kova_playing_stream(const kova_engine *e, int32_t index)
{
    const kova_stream *s = kova_selected_stream(e, index);
    return s && !s->dec_failed ? s : nullptr;
}

// Limit of one packet read: the configured timeout, 5 s when none is set.
inline int32_t kova_read_timeout_ms(const kova_engine *e)
{
    return e->cfg.read_timeout_ms > 0 ? e->cfg.read_timeout_ms : 5000;
}

// Arms the limit of the next packet read and returns it in ms. The host-I/O
// read adapter compares the deadline with the real monotonic time, whatever
// clock the playback runs on.
inline int32_t kova_arm_read_deadline(kova_engine *e)
{
    const int32_t timeout_ms = kova_read_timeout_ms(e);
    e->read_deadline_ns = kova_now_ns() + kova_ns_from_ms(timeout_ms);
    return timeout_ms;
}

// Nominal duration of one picture of the stream: from its average frame
// rate, 40 ms when that is unusable.
inline int64_t kova_frame_period(const kova_stream *s)
{
    const AVRational r = s->st->avg_frame_rate;
    if (r.num > 0 && r.den > 0) return static_cast<int64_t>(r.den) * KOVA_TICKS / r.num;
    return 40 * KOVA_TICKS_PER_MS;
}

// How long a decoded picture stays: its own duration, else the period.
inline int64_t kova_picture_duration(const kova_stream *s, const AVFrame *f)
{
    const int64_t duration = kova::compat::frame_duration(f);
    return duration > 0 ? kova_ts(s->st->time_base, duration) : kova_frame_period(s);
}

// Opens the stream's decoder unless one is open: on the host when allowed
// (force_software 0, a backend with hw_probe, configuration force_sw off),
// else in software. 0 or a negative code with the last error recorded.
int kova_decoder_open(kova_engine *engine, kova_stream *stream, int force_software);

// The host decoder of a stream whose setup changes (an adaptive source's
// switch to a variant of another picture size or codec setup): the drained
// decoder is closed and one is opened for par (null: the stream's own
// parameters), whose packets keep coming in the stream's time base. When
// the host refuses, software takes over as for any fallback. 0 or a
// negative code with the last error recorded.
int kova_decoder_reopen_host(kova_engine *engine, kova_stream *stream, const AVCodecParameters *par);

// The codec parameters a packet marked for a new setup (see
// kova_decode_mark_drain) brings: those of the variant's own stream it came
// from; null when not known.
const AVCodecParameters *kova_variant_setup(const kova_engine *engine, const kova_stream *stream, const AVPacket *packet);

// Threads a software video decoder gets from the configuration's
// "sw_threads": the count itself, or for 0 one per core; 1 to 16.
int kova_sw_thread_count(const kova_cfg *cfg);

// Gives a software video decoder, before it opens, the configuration's
// threads: kova_sw_thread_count of them, with frame and slice threading when
// more than one.
void kova_use_sw_threads(AVCodecContext *dec, const kova_cfg *cfg);

// Leaves the host decoder for good (closing it when open), logs reason and
// reopens in software; 0 or the software open's failure.
int kova_use_fallback(kova_engine *engine, kova_stream *stream, int reason);

// Appends {stream, reason, clock} while fewer than 16 entries are logged.
void kova_fallback_record(kova_engine *engine, int32_t stream_index, int32_t reason);

// Receive step of the software video decoder, without feeding it (the
// decoding step with no queue): 0 frame, 1 needs input, 2 drained, -8 when
// the stream is on the host decoder, other negative codes for failures. Opens
// the decoder when none is open.
int kova_decode_video_frame(kova_engine *engine, kova_stream *stream, AVFrame *frame);

// Records a failure of the decoding step (core/decode.h) as the handle's last
// error: KOVA_E_CODEC with send_name or receive_name, whichever call failed.
int kova_decode_failed(kova_engine *engine, int error, int32_t failed_call, const char *send_name,
                       const char *receive_name);

// Completes the video stream's HDR record from a picture its software decoder
// delivered and, when the picture carried side data, hands the record to the
// backend's video_set_hdr.
void kova_video_hdr_update(kova_engine *engine, kova_stream *stream, const AVFrame *frame);

// Releases the stream's held pictures (host and software), host decoder,
// software decoder and resampler; the stream can be opened again afterwards.
void kova_stream_release_decoders(kova_engine *engine, kova_stream *stream);

// The selected audio stream has run out: nothing of it is queued or
// pending, and the source can give no more of it (read to its end, or the
// reading on for it has spent its byte budget).
bool kova_audio_exhausted(const kova_engine *engine, const kova_stream *audio);

// The monotonic time the clock runs on (ns).
int64_t kova_clock_ns(const kova_engine *engine);

// A decoded-frame record for the stream: its spare one, else a new one; null
// when memory runs out. Giving it back empties it and keeps it as the spare
// (or frees it when there is one already). Null is ignored.
AVFrame *kova_frame_take(kova_stream *stream);
void kova_frame_give_back(kova_stream *stream, AVFrame *frame);

// One step of the selected video stream: 0 a picture was presented (or the
// host decoder failed and software took over), 1 nothing due or more input
// needed, 2 the stream is finished, negative on failure.
int kova_pump_video(kova_engine *engine);

// The seek behind kova_seek, without its closed check: 0, -4 without a
// source, -7 when the demuxer refuses. landed (may be null) receives the
// media time the seek landed on.
int kova_seek_common(kova_engine *engine, int64_t target_ticks, int32_t fast, int64_t *landed);

// Notes a packet just read from the demuxer: the key packets of the
// selected video stream and the reads between them (the stream's key-frame
// interval, which sizes the seek landing's back-off and its work).
void kova_note_read(kova_engine *engine, const AVPacket *packet);

// Work a seek landing or a grab may do, in steps (a packet read or a picture
// looked at): 20,000, or four key-frame intervals of the stream (in packets
// read, as the stream has shown them) when that is more.
int64_t kova_landing_step_limit(const kova_stream *video);

// The wall-clock limit of a landing or a grab, on the engine's clock: only an
// outer guard far beyond what the work limit allows on a slow machine.
constexpr int64_t KOVA_LANDING_GUARD_NS = 60 * KOVA_NS_PER_SECOND;

// A landing's decoder: the seek's is the stream's own, the grab's a
// private one with its own queue and end-of-input flag.
struct kova_landing {
    AVCodecContext *dec;
    kova_q *queue;
    int32_t *end_sent;
    int64_t lo;       // the first picture accepted lies at or after lo (ticks)
    bool fast;        // the first picture decoded is accepted, wherever it lies
    bool from_start;  // the demuxer stands at the source's first packet: nothing earlier to back off to
};

// The seek's landing rule: decodes from the demuxer's position (already
// moved for the target t) to the first picture at or after l.lo, and when
// the first key packet or picture after a reposition lies a frame period or
// more past l.lo (the demuxer landed after the key frame before the target,
// as MPEG-TS and MPEG-PS seeks do), repositions one key-frame interval
// before t (1 s while the stream has shown none), then twice, four and eight
// times that, and starts over. Packets of v go through l.queue (those before
// the first key packet after a reposition are dropped once v has shown
// flagged key packets), others are dropped; the work is bounded by
// kova_landing_step_limit, the time by KOVA_LANDING_GUARD_NS. 0 with the
// picture in out and its time in *pts; 1 when no picture was accepted (the
// steps or the time ran out, the input ended, or decoding failed, whose
// message is the last error).
int kova_land_picture(kova_engine *engine, kova_stream *v, const kova_landing &l, int64_t t, AVFrame *out,
                      int64_t *pts);

// Playback has moved the demuxer or holds something of the source since the
// open (or a seek): anything read, queued, decoded, shown or written.
bool kova_playback_started(const kova_engine *engine);

// The demuxer's seek call (av_seek_frame). Tests replace it to watch or
// refuse repositions.
extern int (*kova_av_seek_frame)(AVFormatContext *fmt, int stream_index, int64_t timestamp, int flags);

// Adaptive sources (pipeline/variants.cpp). kova_variants_start finds the
// variants after the probe and the default selection, chooses the first one
// from the opening's own fetches (within "max_height" and "max_bitrate") and
// selects its streams. kova_read_packet is av_read_frame for every reader of
// the playback: it makes the choice anew after each segment fetch and gives
// the packets of the variant that plays the selected streams' identity,
// dropping the other variants'. kova_variants_repositioned ends a switch
// under way before the demuxer moves.
void kova_variants_start(kova_engine *engine);
int kova_read_packet(kova_engine *engine, AVPacket *packet);
void kova_variants_repositioned(kova_engine *engine);
// Appends the status members of the variants to b.
void kova_variants_status_into(const kova_engine *engine, kova_buf *b);

// One step of the selected audio stream: 0 a frame was decoded (and written),
// 1 nothing to do, 2 the decoder ended, negative on failure; in bitstream mode
// the passthrough pump's answer.
int kova_pump_audio(kova_engine *engine);

// "audio_tempo": takes PCM (interleaved float) the audio step would write
// and writes it time-stretched to the rate instead: 1 taken, 0 not taken
// (no stretch; a chain's tail has been written first), negative on failure.
int kova_tempo_write(kova_engine *engine, kova_stream *s, const uint8_t *pcm, int frames, int sample_rate,
                     int channels, int64_t pts);
// Writes the chain's tail at the end of input.
int kova_tempo_drain(kova_engine *engine, kova_stream *s);
// The chain holds sound not yet written.
bool kova_tempo_holds(const kova_stream *s);
// Drops what the chain holds (seek, flush, another selection).
void kova_tempo_reset(kova_stream *s);
void kova_tempo_free(kova_stream *s);

// The next pump pass would read a packet (the pump's own condition).
bool kova_pump_would_read(const kova_engine *engine);

// When the next picture, audio write or subtitle change is due, on the
// playback clock (see kova_next_due_ticks): -1 when nothing is.
int64_t kova_due_ticks(kova_engine *engine);

// Position of language in a list of ISO 639 codes separated by commas (the
// "audio_lang" and "sub_lang" form), 0 for the first; -1 when the list
// does not name it, for an empty or undetermined language and for null.
// Two-letter and both three-letter forms of a code are the same language.
int kova_lang_rank(const char *preferences, const char *language);
