// The subtitle subsystem: the cue store with its one-time scan of local
// sources and the ingest of remote sources' packets, timed delivery, cue
// queries and overrides, and the state all of it keeps in the handle.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "subtitles/bitmap.h"
#include "subtitles/cue.h"
#include "subtitles/render_state.h"

struct AVPacket;
struct kova_engine;
struct kova_stream;

// Bounds of the subtitle delay in ticks (ten minutes either way).
constexpr int64_t KOVA_SUB_DELAY_MAX = 6000000000LL;

// State of the subtitle subsystem, embedded in the handle as `subs`. Valid
// when zero-filled; released by kova_subs_release.
struct kova_subs {
    // cue store
    int32_t scanned;               // the one-time scan has started ("subs_scanned"); blocks a
                                   // second scan and ingestion
    int32_t scan_cut;              // the scan of a host-I/O source stopped at its read deadline;
                                   // the next query resumes it
    int64_t scan_resume_us;        // where it stopped: the time of the last subtitle packet read
                                   // (FFmpeg's microseconds)

    // delivery; the overlay bookkeeping is reset by selection, seek, delay
    // and override changes, the scan and the renderer's clear
    int64_t subtitle_delay;        // ticks added to every cue time; within +-KOVA_SUB_DELAY_MAX
    int32_t overlay_visible;       // the host shows an overlay given by subtitle_overlay
    int32_t last_cue[2];           // per rendering slot: cue presented last, -1 none
    int64_t last_cue_time[2];      // render time (clock minus delay) of that presentation
    int32_t next_cursor[64];       // kova_next_subtitle position per stream; -1 restarts at the last seek
    int32_t forced_only[2];        // per rendering slot: only forced cues are shown

    // bitmap streams: their packets, and decoders for the two slots and burning
    kova_bitmap_log bitmap_log[64];
    kova_bitmap_decoder bitmap_dec[3];

    // rendering
    int32_t track_stream[2];       // per slot: stream whose cues the libass track holds; -1 stale

    // --- rendering and external sources (render.cpp, ass.cpp, external.cpp) ---
    ASS_Library *ass_library;      // made by the first text rendering; null before and after close
    // One renderer per slot (the primary one made with the library, the
    // secondary on first use): libass tells whether a frame changed by
    // comparing it with the renderer's previous frame.
    ASS_Renderer *ass_renderer[2];
    ASS_Track *ass_track[2];       // per slot: the synthesized script of track_stream; null when none
    kova_sub_style track_style[2]; // per slot: the style settings the track was made with
    int32_t ass_ready;             // library and primary renderer exist
    int32_t ass_width, ass_height; // frame size the renderers are configured for
    char default_font[512];        // first font file loaded from disk; empty when none
    kova_glyph_gaps glyph_gaps;    // code points no font has (libass's failed fallback searches)
    int64_t ass_renders;           // ass_render_frame calls for the slots, for tests
    kova_slot_view view[2];        // per slot: what it contributes to the overlay on screen
    int32_t ext_count;             // external sources added, 0 to KOVA_EXT_MAX
    kova_ext_source ext_sources[KOVA_EXT_MAX];
};

// ---------------------------------------------------------------------------
// Cue store
// ---------------------------------------------------------------------------

// True when the codec's cues are pictures (FFmpeg's bitmap subtitle codecs:
// DVB, PGS, DVD, XSUB); every other subtitle codec gives text cues.
bool kova_image_subtitle_codec(int codec_id);

// Appends cue to the stream's array, growing it from 64 by doubling, and
// files it in the start order. The array takes the cue's memory over (the
// record is zeroed); when no entry can be had or a limit of cue.h refuses
// it, the cue is released and counted in cues_dropped. Cues of an image stream
// are cut at their neighbours in time first (kova_cues_cut). 1 stored, 0
// dropped.
int kova_cue_append(kova_stream *stream, kova_cue *cue);

// Releases the stream's cues and both arrays, and zeroes its store fields.
void kova_cues_release(kova_stream *stream);

// Records that limits of the stream refused cues: KOVA_E_NOMEM with a
// message naming the stream, the count and the limits. Returns the code.
int kova_subs_report_dropped(kova_engine *engine, const kova_stream *stream);

// Ends cues of an image stream at the start of the cue that follows them in
// time: every stored cue that is still showing when cue starts ends there,
// and cue itself ends no later than the first stored cue starting after it.
// A picture thus leaves the screen when the stream's next event comes, also
// when its decoder gives it no end (PGS) or a long time-out (DVB).
void kova_cues_cut(kova_stream *stream, kova_cue *cue);

// The one-time scan of every embedded subtitle stream of a local source. s
// must be a subtitle stream (else -4). A path source is read by a second
// demuxer on the same file, so that playback is not disturbed; a host-I/O
// source through playback's own, under a 4 s read deadline, and then put
// back where playback needs it. 0 when the scan ran or had already been
// attempted, -5 when no packet could be allocated.
int kova_subs_load(kova_engine *engine, kova_stream *stream);

// The scan a query of cues makes: the first one, or, when the read deadline
// cut the last pass off (host-I/O sources), the rest of it from where it
// stopped. Nothing for remote sources. 0, or -5 without a packet.
int kova_subs_query(kova_engine *engine);

// Scans when the stream's cues come from the scan: -4 for null arguments or a
// stream that is not a subtitle stream, 0 for external streams and remote
// sources, else the result of kova_subs_load.
int kova_subs_ensure(kova_engine *engine, kova_stream *stream);

// Hands one packet of a selected embedded subtitle stream of a remote source
// to the cue store. The packet is borrowed: the caller frees it. 0, or -5 when
// a decoder context cannot be had.
int kova_subs_ingest_packet(kova_engine *engine, kova_stream *stream, AVPacket *pkt);

// A packet the pump or a seek's landing read: handed to the ingest when it
// belongs to a selected embedded subtitle stream of a remote source (and the
// source was never scanned). Borrowed.
void kova_subs_offer_packet(kova_engine *engine, AVPacket *pkt);

// Frees what the subsystem holds for the handle: the cues of every stream
// record (the arrays too), the external sources and libass. Called once by
// the lifecycle root, after the streams' decoders and queues are gone.
void kova_subs_release(kova_engine *engine);

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

// The pump's subtitle step: 1 when no subtitle slot is selected, else what
// rendering at the playback clock answers (0 an overlay was presented, 1
// nothing new, negative on failure).
int kova_pump_subs(kova_engine *engine);

// Clock time (ticks) of the next change of the selected subtitles after
// clock: a stored cue of a selected stream starting or ending (the delay
// applied), or the next redraw of an animated text on screen; -1 when none
// is to come.
int64_t kova_subs_next_change(const kova_engine *engine, int64_t clock);

// Index of the first cue, in stored order, current at render time t
// (start_ticks <= t < end_ticks, stored times); -1 when none.
int32_t kova_cue_current(const kova_stream *stream, int64_t t);

// Whether a cue is forced: marked so by its decoder, or of a stream marked
// forced (its disposition). A null cue asks for the stream alone.
bool kova_cue_forced(const kova_stream *stream, const kova_cue *cue);

// The dialogue text of a cue: the Text field of its decoder event line, else
// the whole line, else the payload text, else "".
const char *cue_text_field(const kova_cue *cue);

// Marks the libass track of every slot built from stream `index` stale, so
// that the next rendering rebuilds it with the stream's new cues.
void kova_subs_track_stale(kova_engine *engine, int32_t index);

// Takes the overlay off the screen (subtitle_clear when the backend has it)
// and forgets which cue each slot showed; forget_times also forgets when
// (stream selection does, a seek keeps the times).
void kova_subs_overlay_reset(kova_engine *engine, bool forget_times);

// Subtitle bookkeeping after the demuxer moved: iterators restart at the
// landing time, the handle's epoch counts the seek and the overlay is reset,
// keeping the slots' times.
void kova_more_on_seek(kova_engine *engine);
