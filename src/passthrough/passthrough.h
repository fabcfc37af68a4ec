// Bitstream (IEC 61937) output of compressed audio: AC-3, E-AC-3, DTS and
// TrueHD packed into bursts by FFmpeg's "spdif" muxer and handed to the host
// framed like 16-bit PCM at a transport rate and channel count.
#pragma once

#include <cstdint>

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct kova_cfg;
struct kova_engine;
struct kova_stream;

constexpr int32_t KOVA_PT_UNDECIDED = 0;
constexpr int32_t KOVA_PT_PCM = 1;
constexpr int32_t KOVA_PT_BITSTREAM = 2;

// Bytes of the muxer's own I/O buffer; the first capacity of the burst buffer.
constexpr int KOVA_PT_IO_SIZE = 32768;
constexpr int32_t KOVA_PT_FIRST_CAP = 65536;

// Passthrough state of one stream record (only the selected audio stream
// uses it). Zero-filled is undecided with nothing allocated.
struct kova_pt {
    int32_t mode;             // KOVA_PT_*
    char codec[16];           // "ac3", "dts", "eac3", "truehd" while bitstream output runs, else ""
    int32_t rate;             // transport rate announced to the host (Hz)
    int32_t channels;         // transport channels (2 or 8)
    AVFormatContext *mux;     // the "spdif" muxer, owned
    AVIOContext *io;          // its write-only I/O context (buffer KOVA_PT_IO_SIZE), owned
    uint8_t *buf;             // burst bytes collected and not yet delivered, owned
    int32_t len;              // bytes pending in buf
    int32_t cap;              // capacity of buf
    int64_t bursts;           // audio_write calls made with bursts; kept for the handle's life
    int64_t bytes;            // burst bytes handed to the host; kept for the handle's life
    int64_t pts;              // time of the first timestamped packet whose bursts are pending, -1 none

    // Time counted from what was sent: once a delivery has a time, the
    // following ones are that time plus the transport frames sent since.
    int64_t anchor_pts;       // time of the anchor delivery, -1 none yet
    int64_t anchor_frames;    // transport frames sent before the anchor delivery
    int64_t sent_frames;      // transport frames handed over since the muxer opened
    int64_t packets;          // packets written since the muxer opened (their muxer timestamps)
    // The last timed packet's start and end (ticks, -1 none): a packet that
    // does not follow on from it (a gap, or a jump back) re-anchors the times.
    int64_t last_start;
    int64_t last_end;

    // Why the stream plays as PCM (a static text), null while undecided or
    // in bitstream mode.
    const char *reason;
    // PCM only while "audio_tempo" stretches it (rate not 1): the host takes
    // the codec as bitstream, and at rate 1 the stream is decided afresh.
    int32_t stretched;
};

// Reasons reported with "audio_out":"pcm".
inline constexpr const char *KOVA_PT_WHY_NOT_CONFIGURED = "not configured";
inline constexpr const char *KOVA_PT_WHY_NOT_LISTED = "codec not in list";
inline constexpr const char *KOVA_PT_WHY_NO_BACKEND = "no backend";
inline constexpr const char *KOVA_PT_WHY_V1 = "version 1 table";
inline constexpr const char *KOVA_PT_WHY_NO_CONFIGURE_EX = "no audio_configure_ex";
inline constexpr const char *KOVA_PT_WHY_DECLINED = "host declined";
inline constexpr const char *KOVA_PT_WHY_MUXER = "muxer failed";
inline constexpr const char *KOVA_PT_WHY_WRITE = "write failed";
inline constexpr const char *KOVA_PT_WHY_RATE = "rate not 1";

// The passthrough name of a codec (FFmpeg's codec id): "ac3", "dts", "eac3",
// "truehd", or null for a codec that is never passed through.
const char *kova_pt_codec_name(int codec_id);

// 1 when the configuration's "passthrough" list (its first 63 characters,
// split at commas and blanks, case-sensitive) names codec or "all", else 0.
int kova_pt_wanted(const kova_cfg *cfg, const char *codec);

// Transport rate and channel count of a codec at the stream rate R (48000
// when R < 1). AC-3 R x 2; E-AC-3 4R x 2; DTS the core's rate x 2 (core_rate,
// when positive, is the rate read from the first core frame; else R brought
// down to 48 kHz or below, where every DTS core lies); TrueHD 192000 x 8, or
// 176400 x 8 for the 44.1 kHz family, whatever R is, as the muxer always
// fills 192 kHz (176.4 kHz) MAT frames.
struct kova_pt_transport_format {
    int32_t rate;
    int32_t channels;
};
kova_pt_transport_format kova_pt_transport_for(const char *codec, int32_t stream_rate, int32_t core_rate);

// Sample rate of a DTS core frame (16-bit big-endian sync 7FFE8001) from its
// header, 0 when the bytes are not one.
int32_t kova_pt_dts_core_rate(const uint8_t *data, int size);

// Decides once per stream between PCM and bitstream output; the stream's
// mode afterwards (1 or 2). An already decided stream is left as it is.
int kova_pt_decide(kova_engine *engine, kova_stream *stream);

// Follows the rate for a stream passthrough could carry: bitstream output
// cannot be stretched, so while "audio_tempo" is on at a rate other than 1
// it goes to PCM (reason KOVA_PT_WHY_RATE) and back at 1, after the
// stretch's tail has been written. Before the next audio step.
int kova_pt_follow_rate(kova_engine *engine, kova_stream *stream);

// One packet of a bitstream stream: 0 handled (also when it made the stream
// fall back to PCM), 1 none queued, 2 none queued and the source has ended.
int kova_pt_pump(kova_engine *engine, kova_stream *stream);

// On seek and flush, for the selected audio stream: restarts bitstream
// output at the new position (pending bytes are dropped). Nothing for a PCM
// or undecided stream.
void kova_pt_reset(kova_engine *engine, kova_stream *stream);

// The stream has just become the selected audio stream in place of another
// (or of none): the host may have been set up for another stream's audio
// since it last played, so a bitstream stream is announced again (its
// decision is taken anew at the next audio pump, and its muxer restarts).
// PCM decisions stay.
void kova_pt_selected(kova_stream *stream);

// Releases the stream's muxer, I/O context and burst buffer and makes it
// undecided again; the counters stay. Null-safe.
void kova_pt_release(kova_stream *stream);

// What the status document reports of the stream's audio output.
struct kova_pt_report {
    const char *codec;   // never null
    int32_t rate;
    int32_t channels;
    int64_t bursts;
    int64_t bytes;
};
kova_pt_report kova_pt_transport(const kova_stream *stream);

// The muxer's header and frame writers (avformat_write_header,
// av_write_frame). Tests replace them to make a write fail.
extern int (*kova_pt_write_header)(AVFormatContext *mux, AVDictionary **options);
extern int (*kova_pt_write_frame)(AVFormatContext *mux, AVPacket *pkt);
