// A host backend for tests: implements every slot of the callback table,
// records each call with its arguments, answers as scripted, and keeps the
// books on host decoders and host pictures so that a test can check that
// every picture from hw_receive got exactly one hw_frame_free and every
// decoder exactly one hw_close.
//
// Behind the host-decoder slots it decodes either synthetically (one picture
// per packet, with the packet's time; no FFmpeg work, fully predictable) or
// with a real FFmpeg decoder opened from the descriptor's codec parameters.
//
//   kt::recording_host host;
//   host.accept("h264").decode_with(kt::decode_mode::ffmpeg);
//   host.fail_at(kt::slot::hw_receive, 3);   // the third hw_receive answers -1
//   ASSERT_EQ(host.install(engine), 0);
//   ... drive the engine ...
//   EXPECT_EQ(host.count(kt::slot::hw_close), 1);
//   EXPECT_TRUE(host.balanced());
//
// One host may serve several engines at once (decoders and pictures are
// tracked per handle), but it is not thread-safe. Destroy it after the
// engines it is installed on: the engines keep pointers to its tables.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"

struct AVCodecContext;
struct AVFrame;

namespace kt {

// The slots, in table order.
enum class slot : int {
    hw_probe,
    hw_open,
    hw_submit,
    hw_receive,
    hw_flush,
    hw_close,
    hw_frame_free,
    video_present,
    video_set_hdr,
    audio_configure,
    audio_write,
    audio_clock,
    audio_flush,
    subtitle_overlay,
    subtitle_clear,
    audio_configure_ex,
    audio_discontinuity,
};
constexpr int slot_count = 17;
const char *slot_name(slot s);

// Bytes of a version 1 table: everything up to and including subtitle_clear.
constexpr size_t backend_v1_size = offsetof(kova_backend, subtitle_clear) + sizeof(kova_backend::subtitle_clear);

enum class decode_mode {
    synthetic, // one picture per packet carrying the packet's time (pts, else dts)
    ffmpeg,    // FFmpeg's decoder for desc->codecpar behind the slots
};

// One recorded call. Only the fields of the slot's arguments are filled;
// pointers are kept for identity checks and must not be dereferenced after
// the call (what they pointed at was lent for the call).
struct call {
    slot which = slot::hw_probe;
    int64_t result = 0;       // the answer given (hw_open: 1 handle, 0 null; 0 for slots without result)

    // hw_probe, hw_open: the descriptor as received; its codec name copied
    kova_hw_desc desc{};
    std::string codec;        // desc.codec_name; audio_configure_ex: codec
    std::string layout;       // audio_configure, audio_configure_ex

    void *dec = nullptr;      // decoder handle: given (submit .. close) or returned (hw_open)

    // hw_submit: size, pts, dts, keyframe, hash of the bytes
    // video_present: pts, duration, hash of plane 0 (sw) ...
    // audio_write: pts; subtitle_overlay: pts = start, duration, hash of the rows
    // audio_discontinuity: pts = position
    int32_t size = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int32_t keyframe = 0;
    int64_t duration = 0;
    uint32_t hash = 0;

    // hw_receive (the picture written, when result is 0), hw_frame_free
    // (the record as given), video_present (hw argument)
    kova_hw_frame hw{};
    bool has_hw = false;
    const void *record = nullptr; // hw_frame_free: the record pointer; video_set_hdr: the hdr pointer

    // video_present (sw argument)
    kova_video_frame sw{};
    bool has_sw = false;

    kova_hdr hdr{};           // video_set_hdr: a copy of the record

    // video_present with hash_pictures on: MD5 (hex) of the picture's planes
    // packed without padding, as FFmpeg's framemd5 hashes them (software
    // pictures, and host pictures of ffmpeg decoding); "" otherwise
    std::string md5;
    // video_present, audio_write: what audio_clock would answer at that
    // moment (before the write)
    int64_t clock = -1;

    // audio_configure: rate, channels, format = sample_format
    // audio_configure_ex: rate, channels, format = mode, size = extradata_size
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t format = 0;
    // audio_write: bytes (*bytes, -1 for a null pointer), frames
    int32_t bytes = 0;
    int32_t frames = 0;
    // subtitle_overlay
    int32_t width = 0, height = 0, stride = 0, x = 0, y = 0;
};

class recording_host {
public:
    explicit recording_host(int abi = 2, const char *name = "recording");
    ~recording_host();
    recording_host(const recording_host &) = delete;
    recording_host &operator=(const recording_host &) = delete;

    // --- tables -----------------------------------------------------------
    // The full table (all 28 slots, reserved ones null) with the configured
    // abi and name; slots removed with without() are null. Rebuilt in place
    // whenever the configuration changes, so an installed table follows.
    const kova_backend *table();
    // A table of exactly backend_v1_size bytes in its own heap block with
    // abi 1: under AddressSanitizer any read past subtitle_clear is caught.
    const kova_backend *table_v1();
    recording_host &without(slot s);
    recording_host &set_abi(int abi);
    recording_host &set_name(const char *name); // null gives a table without name
    int install(kova_engine *engine);    // kova_install_backend(engine, table())
    int install_v1(kova_engine *engine); // kova_install_backend(engine, table_v1())

    // --- behaviour ----------------------------------------------------------
    // Codecs hw_probe accepts, comma separated, or "all"; none by default.
    recording_host &accept(const char *codecs);
    recording_host &decode_with(decode_mode mode);
    // Synthetic decoding: a picture is handed out only once this many later
    // packets were submitted (or after hw_flush), like a reordering decoder.
    recording_host &latency(int packets);
    // The nth call (1-based) of the slot answers value instead of doing its
    // work: the decoder is not touched, no picture is made. hw_open: 0 gives
    // null. Ignored for the slots without a result.
    recording_host &answer(slot s, int nth, int64_t value);
    // Every call answers value (nth-call answers win).
    recording_host &answer_always(slot s, int64_t value);
    // The slot's failure answer on its nth call, or on every call:
    // hw_probe 0, hw_open null, audio_configure_ex -9, others -1.
    recording_host &fail_at(slot s, int nth);
    recording_host &refuse(slot s);
    // audio_clock: a fixed answer (default -1, "not known")...
    recording_host &audio_clock_at(int64_t ticks);
    // ...or the end of the audio written so far at the configured rate
    // (48000 Hz when unknown), -1 until the first write and after audio_flush.
    recording_host &audio_clock_follows_writes(bool on = true);
    // ...and never beyond *played (ticks), which the test moves the way a
    // device plays: the clock then runs in the test's time, not as fast as
    // audio is written. Null removes the limit.
    recording_host &audio_clock_plays(const int64_t *played);
    // Codecs audio_configure_ex accepts (comma separated or "all"); none by
    // default, answering -9.
    recording_host &accept_bitstream(const char *codecs);
    // Hash every presented picture into call::md5.
    recording_host &hash_pictures(bool on = true);
    // Keep the PCM of every audio_write (frames x channels floats, channels
    // as configured, 2 when audio_configure said 0).
    recording_host &keep_pcm(bool on = true);
    // Keep the bytes of every bitstream audio_write, concatenated.
    recording_host &keep_bitstream(bool on = true);

    // --- the record -------------------------------------------------------
    const std::vector<call> &log() const { return log_; }
    std::vector<call> calls(slot s) const;
    int count(slot s) const;
    std::vector<slot> sequence() const;
    // Slot names in call order, joined by blanks ("hw_probe hw_open ...").
    std::string sequence_text() const;
    void clear_log();

    // --- the books --------------------------------------------------------
    int pictures_delivered() const { return pictures_delivered_; }
    int pictures_freed() const { return pictures_freed_; }
    int pictures_outstanding() const { return static_cast<int>(live_pictures_.size()); }
    // hw_frame_free of a picture not outstanding (never delivered, already
    // freed) or of a record whose frame is null.
    int bad_frees() const { return bad_frees_; }
    // Calls that arrived on a thread other than the one that made the host:
    // the engine calls the host only on the thread that called into it.
    int off_thread_calls() const { return off_thread_calls_; }
    // video_present of a host picture that is not outstanding.
    int stale_presents() const { return stale_presents_; }
    // video_present with both or neither of hw and sw.
    int present_violations() const { return present_violations_; }
    // hw_receive while a picture of that decoder is still outstanding.
    int receives_while_holding() const { return receives_while_holding_; }
    int decoders_opened() const { return decoders_opened_; }
    int decoders_closed() const { return decoders_closed_; }
    int decoders_open() const { return static_cast<int>(live_decoders_.size()); }
    // Calls of submit, receive, flush or close with a handle not open.
    int bad_decoder_calls() const { return bad_decoder_calls_; }
    // Exceptions caught inside a slot (the engine is C: none may cross it).
    int internal_errors() const { return internal_errors_; }
    // Every delivered picture freed exactly once, every decoder closed once,
    // no call with a dead handle, no present violation.
    testing::AssertionResult balanced() const;

    // Current audio clock state (for follows-writes mode).
    int64_t audio_clock_value() const { return clock_valid_ ? clock_ticks_ : -1; }
    // What audio_clock answers now, unscripted, without recording a call.
    int64_t audio_clock_answer() const;

    // The PCM kept by keep_pcm, interleaved, and its channel count.
    const std::vector<float> &pcm() const { return pcm_; }
    int pcm_channels() const { return pcm_channels_; }
    // PCM audio_write calls whose buffer was smaller than frames x channels x 4.
    int short_buffers() const { return short_buffers_; }
    // The bitstream kept by keep_bitstream.
    const std::vector<uint8_t> &bitstream() const { return bitstream_bytes_; }
    // Whether audio_configure_ex accepted bitstream output and no PCM
    // configuration came after it.
    bool bitstream_on() const { return bitstream_on_; }

    // Slot implementations (public for the table's trampolines).
    int32_t on_hw_probe(const kova_hw_desc *desc);
    void *on_hw_open(const kova_hw_desc *desc);
    int32_t on_hw_submit(void *dec, const uint8_t *data, int32_t size, int64_t pts, int64_t dts, int32_t key);
    int32_t on_hw_receive(void *dec, kova_hw_frame *out);
    int32_t on_hw_flush(void *dec);
    void on_hw_close(void *dec);
    void on_hw_frame_free(kova_hw_frame *frame);
    int32_t on_video_present(const kova_hw_frame *hw, const kova_video_frame *sw, int64_t pts, int64_t duration);
    int32_t on_video_set_hdr(const kova_hdr *hdr);
    int32_t on_audio_configure(int32_t rate, int32_t channels, int32_t format, const char *layout);
    int32_t on_audio_write(const uint8_t *const *planes, const int32_t *bytes, int32_t frames, int64_t pts);
    int64_t on_audio_clock();
    int32_t on_audio_flush();
    int32_t on_subtitle_overlay(const uint8_t *rgba, int32_t w, int32_t h, int32_t stride, int32_t x, int32_t y,
                                int64_t start, int64_t duration);
    int32_t on_subtitle_clear();
    int32_t on_audio_configure_ex(int32_t rate, int32_t channels, int32_t mode, const char *layout,
                                  const char *codec, const uint8_t *extradata, int32_t extradata_size);
    int32_t on_audio_discontinuity(int64_t position);

    void note_internal_error() { internal_errors_++; }

private:
    struct picture;
    struct decoder;

    void rebuild();
    call &record(slot s);
    // The scripted answer for this call of s, if any (call numbers count
    // every call of the slot, scripted or not).
    bool scripted(slot s, int64_t *value);
    decoder *live_decoder(void *dec);
    void deliver(decoder *d, kova_hw_frame *out, void *frame, int64_t pts_ticks, int32_t w, int32_t h, int32_t fmt);
    void release_picture(void *frame);

    int abi_;
    std::string name_;
    bool has_name_ = true;
    bool removed_[slot_count] = {};
    kova_backend table_{};
    kova_backend *table_v1_ = nullptr;

    std::set<std::string> accept_;
    bool accept_all_ = false;
    std::set<std::string> bitstream_;
    bool bitstream_all_ = false;
    decode_mode mode_ = decode_mode::synthetic;
    int latency_ = 0;
    std::map<int, std::map<int, int64_t>> nth_answers_;
    std::map<int, int64_t> always_answers_;
    int calls_[slot_count] = {};
    std::thread::id owner_ = std::this_thread::get_id();
    int off_thread_calls_ = 0;

    bool hash_pictures_ = false;
    bool keep_pcm_ = false;
    bool keep_bitstream_ = false;
    std::vector<uint8_t> bitstream_bytes_;
    std::vector<float> pcm_;
    int pcm_channels_ = 2;
    int short_buffers_ = 0;

    int64_t fixed_clock_ = -1;
    bool clock_follows_ = false;
    const int64_t *clock_played_ = nullptr;
    bool clock_valid_ = false;
    int64_t clock_ticks_ = 0;
    int32_t pcm_rate_ = 0;
    int32_t bitstream_rate_ = 0;
    bool bitstream_on_ = false;

    std::vector<call> log_;

    // Pictures and decoders are kept until the host goes away, so that no
    // address is ever reused and a stale handle is always recognised.
    std::vector<picture *> all_pictures_;
    std::set<void *> live_pictures_;
    std::vector<decoder *> all_decoders_;
    std::set<void *> live_decoders_;
    int pictures_delivered_ = 0;
    int pictures_freed_ = 0;
    int bad_frees_ = 0;
    int stale_presents_ = 0;
    int present_violations_ = 0;
    int receives_while_holding_ = 0;
    int decoders_opened_ = 0;
    int decoders_closed_ = 0;
    int bad_decoder_calls_ = 0;
    int internal_errors_ = 0;
};

} // namespace kt
