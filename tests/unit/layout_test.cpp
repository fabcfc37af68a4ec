// The records of the public header are a binary interface: hosts written in
// other languages lay them out by hand. Any change of size, offset or field
// type fails to compile here.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kova.h"

// Checks the public records entirely at compile time, so nothing here runs and the file passes by
// compiling. The type checks come first and hold on every ABI; the offsets and sizes follow under
// a guard for 64-bit pointers, because the numbers depend on pointer width. The last checks return
// to every ABI with a size formula for the backend table and the values of some constants. Each
// macro puts the record and field name into the message, so a failed build names the field that
// moved.
#define KOVA_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// decltype of a member gives its declared type without array decay, so array lengths, const and
// every parameter of a callback count in the comparison. The commas inside the callback types are
// protected by their own parentheses and do not split the macro arguments.
#define KOVA_IS(type, field, t) static_assert(std::is_same_v<decltype(type::field), t>, #type "." #field " type")

namespace {

// --- field types (every ABI) ---------------------------------------------------

KOVA_IS(kova_io, opaque, void *);
KOVA_IS(kova_io, read, int (*)(void *, uint8_t *, int));
KOVA_IS(kova_io, seek, int64_t (*)(void *, int64_t, int));
KOVA_IS(kova_io, size, int64_t (*)(void *));
KOVA_IS(kova_io, interrupt, int (*)(void *));
KOVA_IS(kova_io, reserved, void *[4]);

KOVA_IS(kova_hdr, present, int32_t);
KOVA_IS(kova_hdr, prim_x, int32_t[3]);
KOVA_IS(kova_hdr, prim_y, int32_t[3]);
KOVA_IS(kova_hdr, min_lum, int64_t);
KOVA_IS(kova_hdr, max_lum, int64_t);
KOVA_IS(kova_hdr, rpu_present, int32_t);

KOVA_IS(kova_hw_desc, codec_name, const char *);
KOVA_IS(kova_hw_desc, extradata, const uint8_t *);
KOVA_IS(kova_hw_desc, extradata_size, int32_t);
KOVA_IS(kova_hw_desc, time_base_den, int32_t);
KOVA_IS(kova_hw_desc, reserved, int32_t);
// The elaborated name needs only a declaration, so no FFmpeg header is included. The struct must
// already be declared at global scope by kova.h: otherwise this line would introduce a new type
// inside the unnamed namespace and the comparison would fail.
KOVA_IS(kova_hw_desc, codecpar, const struct AVCodecParameters *);

KOVA_IS(kova_hw_frame, frame, void *);
KOVA_IS(kova_hw_frame, format, int32_t);
KOVA_IS(kova_hw_frame, pts, int64_t);
KOVA_IS(kova_hw_frame, reserved, uint64_t);

KOVA_IS(kova_video_frame, format, int32_t);
KOVA_IS(kova_video_frame, reserved, int32_t);
KOVA_IS(kova_video_frame, data, const uint8_t *[4]);
KOVA_IS(kova_video_frame, linesize, int32_t[4]);

KOVA_IS(kova_backend, abi, int32_t);
KOVA_IS(kova_backend, name, const char *);
KOVA_IS(kova_backend, ctx, void *);
KOVA_IS(kova_backend, hw_probe, int32_t (*)(void *, const kova_hw_desc *));
KOVA_IS(kova_backend, hw_open, void *(*)(void *, const kova_hw_desc *));
KOVA_IS(kova_backend, hw_submit, int32_t (*)(void *, void *, const uint8_t *, int32_t, int64_t, int64_t, int32_t));
KOVA_IS(kova_backend, hw_receive, int32_t (*)(void *, void *, kova_hw_frame *));
KOVA_IS(kova_backend, hw_flush, int32_t (*)(void *, void *));
KOVA_IS(kova_backend, hw_close, void (*)(void *, void *));
KOVA_IS(kova_backend, hw_frame_free, void (*)(void *, kova_hw_frame *));
KOVA_IS(kova_backend, video_present,
        int32_t (*)(void *, const kova_hw_frame *, const kova_video_frame *, int64_t, int64_t));
KOVA_IS(kova_backend, video_set_hdr, int32_t (*)(void *, const kova_hdr *));
KOVA_IS(kova_backend, audio_configure, int32_t (*)(void *, int32_t, int32_t, int32_t, const char *));
KOVA_IS(kova_backend, audio_write, int32_t (*)(void *, const uint8_t *const *, const int32_t *, int32_t, int64_t));
KOVA_IS(kova_backend, audio_clock, int64_t (*)(void *));
KOVA_IS(kova_backend, audio_flush, int32_t (*)(void *));
KOVA_IS(kova_backend, subtitle_overlay,
        int32_t (*)(void *, const uint8_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int64_t, int64_t));
KOVA_IS(kova_backend, subtitle_clear, int32_t (*)(void *));
// An array of three function pointers, not a pointer to an array.
KOVA_IS(kova_backend, reserved_a, void (*[3])(void));
KOVA_IS(kova_backend, audio_configure_ex,
        int32_t (*)(void *, int32_t, int32_t, int32_t, const char *, const char *, const uint8_t *, int32_t));
KOVA_IS(kova_backend, audio_discontinuity, int32_t (*)(void *, int64_t));
KOVA_IS(kova_backend, reserved_b, void (*[8])(void));

// --- sizes and offsets (64-bit hosts: LP64 and LLP64) ----------------------------

#if UINTPTR_MAX == UINT64_MAX

static_assert(sizeof(kova_io) == 72);
KOVA_AT(kova_io, opaque, 0);
KOVA_AT(kova_io, read, 8);
KOVA_AT(kova_io, seek, 16);
KOVA_AT(kova_io, size, 24);
KOVA_AT(kova_io, interrupt, 32);
// Four pointers of 8 bytes from 40 end at 72, the size of the record.
KOVA_AT(kova_io, reserved, 40);

static_assert(sizeof(kova_hdr) == 104);
KOVA_AT(kova_hdr, present, 0);
KOVA_AT(kova_hdr, transfer, 4);
KOVA_AT(kova_hdr, primaries, 8);
KOVA_AT(kova_hdr, matrix, 12);
KOVA_AT(kova_hdr, full_range, 16);
KOVA_AT(kova_hdr, has_mastering, 20);
KOVA_AT(kova_hdr, prim_x, 24);
KOVA_AT(kova_hdr, prim_y, 36);
KOVA_AT(kova_hdr, wp_x, 48);
KOVA_AT(kova_hdr, wp_y, 52);
// Fourteen 32-bit values come before this one, 14 * 4 = 56, already a multiple of 8, so the 64-bit
// field follows without a gap.
KOVA_AT(kova_hdr, min_lum, 56);
KOVA_AT(kova_hdr, max_lum, 64);
KOVA_AT(kova_hdr, has_cll, 72);
KOVA_AT(kova_hdr, max_cll, 76);
KOVA_AT(kova_hdr, max_fall, 80);
KOVA_AT(kova_hdr, has_dovi, 84);
KOVA_AT(kova_hdr, dovi_profile, 88);
KOVA_AT(kova_hdr, dovi_level, 92);
KOVA_AT(kova_hdr, bl_compatibility_id, 96);
// Ends at 104, a multiple of 8, so the record has no tail padding.
KOVA_AT(kova_hdr, rpu_present, 100);

static_assert(sizeof(kova_hw_desc) == 88);
KOVA_AT(kova_hw_desc, codec_name, 0);
KOVA_AT(kova_hw_desc, extradata, 8);
KOVA_AT(kova_hw_desc, extradata_size, 16);
KOVA_AT(kova_hw_desc, width, 20);
KOVA_AT(kova_hw_desc, height, 24);
KOVA_AT(kova_hw_desc, profile, 28);
KOVA_AT(kova_hw_desc, level, 32);
KOVA_AT(kova_hw_desc, format, 36);
KOVA_AT(kova_hw_desc, bits_per_sample, 40);
KOVA_AT(kova_hw_desc, sample_rate, 44);
KOVA_AT(kova_hw_desc, channels, 48);
KOVA_AT(kova_hw_desc, color_primaries, 52);
KOVA_AT(kova_hw_desc, color_trc, 56);
KOVA_AT(kova_hw_desc, color_space, 60);
KOVA_AT(kova_hw_desc, color_range, 64);
KOVA_AT(kova_hw_desc, time_base_num, 68);
KOVA_AT(kova_hw_desc, time_base_den, 72);
KOVA_AT(kova_hw_desc, reserved, 76); // where padding would be otherwise
KOVA_AT(kova_hw_desc, codecpar, 80);

static_assert(sizeof(kova_hw_frame) == 40);
KOVA_AT(kova_hw_frame, frame, 0);
KOVA_AT(kova_hw_frame, width, 8);
KOVA_AT(kova_hw_frame, height, 12);
KOVA_AT(kova_hw_frame, format, 16);
// format ends at 20, and a 64-bit integer needs a multiple of 8 here, so bytes 20 to 23 are
// padding that no field names. Hosts that lay the record out by hand must skip them.
KOVA_AT(kova_hw_frame, pts, 24);
KOVA_AT(kova_hw_frame, reserved, 32);

static_assert(sizeof(kova_video_frame) == 64);
KOVA_AT(kova_video_frame, width, 0);
KOVA_AT(kova_video_frame, height, 4);
KOVA_AT(kova_video_frame, format, 8);
KOVA_AT(kova_video_frame, reserved, 12); // where padding would be otherwise
KOVA_AT(kova_video_frame, data, 16);
// The four pointers from 16 end at 48, and four 32-bit values end at 64, the whole record.
KOVA_AT(kova_video_frame, linesize, 48);

// 8 bytes for abi and its padding, 2 * 8 for name and ctx, and 28 * 8 for the function slots: 8 +
// 16 + 224 = 248.
static_assert(sizeof(kova_backend) == 248);
KOVA_AT(kova_backend, abi, 0);
// abi fills only 4 bytes; the next 4 are padding that aligns this pointer.
KOVA_AT(kova_backend, name, 8);
KOVA_AT(kova_backend, ctx, 16);
KOVA_AT(kova_backend, hw_probe, 24);
KOVA_AT(kova_backend, hw_open, 32);
KOVA_AT(kova_backend, hw_submit, 40);
KOVA_AT(kova_backend, hw_receive, 48);
KOVA_AT(kova_backend, hw_flush, 56);
KOVA_AT(kova_backend, hw_close, 64);
KOVA_AT(kova_backend, hw_frame_free, 72);
KOVA_AT(kova_backend, video_present, 80);
KOVA_AT(kova_backend, video_set_hdr, 88);
KOVA_AT(kova_backend, audio_configure, 96);
KOVA_AT(kova_backend, audio_write, 104);
KOVA_AT(kova_backend, audio_clock, 112);
KOVA_AT(kova_backend, audio_flush, 120);
KOVA_AT(kova_backend, subtitle_overlay, 128);
KOVA_AT(kova_backend, subtitle_clear, 136);
KOVA_AT(kova_backend, reserved_a, 144); // a version 1 table may end here
// The three reserved slots from 144 take 24 bytes, hence 168. Changing their number would move
// every entry from here on.
KOVA_AT(kova_backend, audio_configure_ex, 168);
KOVA_AT(kova_backend, audio_discontinuity, 176);
// Eight slots from 184 end at 248. A new entry that takes one of them must shrink this array by
// one to keep the size of the table.
KOVA_AT(kova_backend, reserved_b, 184);

#endif

// One integer, two pointers and 28 slots, whatever the pointer size.
static_assert(sizeof(kova_backend) == offsetof(kova_backend, name) + 2 * sizeof(void *) + 28 * sizeof(void (*)(void)));

// Values hosts see in results and documents.
static_assert(KOVA_E_BACKEND == -12 && KOVA_E_UNSUPPORTED == -9 && KOVA_E_CLOSED == -10);
// The playback tests compare fallback reasons by name, so they would still pass after a
// renumbering; the numbers themselves are held here.
static_assert(KOVA_FALLBACK_PROBE == 1 && KOVA_FALLBACK_OPEN == 2 && KOVA_FALLBACK_DECODE == 3);
static_assert(KOVA_BACKEND_ABI_MIN == 1 && KOVA_BACKEND_ABI_MAX == 2);

} // namespace
