/*
 * sdl-player: a small media player over kova and SDL2.
 *
 * It is written the way a host application uses the library: only the public
 * header and the shared library of kova, plus SDL2 for the window and the
 * audio device, and FFmpeg's libswscale for the few picture formats SDL has
 * no texture for. The player installs its own backend table (version 2):
 *   - video_present uploads software-decoded pictures into an SDL YUV
 *     texture (planar 4:2:0 and NV12/NV21 directly, everything else, 10-bit
 *     formats among them, converted to 8-bit 4:2:0 first);
 *   - subtitle_overlay / subtitle_clear keep one RGBA texture drawn over the
 *     picture at its position;
 *   - audio_configure opens an SDL audio device for the stream's PCM,
 *     audio_write queues the PCM on it, and audio_clock answers the media
 *     time of what the device has actually played: what was queued minus
 *     what is still waiting in SDL's queue and the device buffer;
 *   - audio_configure_ex declines bitstream (passthrough) output: SDL plays
 *     PCM only.
 * The event loop drives kova_pump between SDL events. Sound plays at every
 * rate: the engine time-stretches the PCM ("audio_tempo"), and the audio
 * clock counts each chunk's samples at the rate it was written at.
 *
 * Keys: space pause/play, left/right seek 10 s, up/down 60 s, Page Down /
 * Page Up next / previous chapter, s next subtitle stream (or off), a next
 * audio stream, [ and ] slower/faster, f full screen, i status line, q or
 * Escape quit.
 *
 * Standard output gets one line per event, for scripts and tests:
 *   "open <w>x<h> <duration s>", "paused at <s>" (the time of the picture on
 *   screen once paused: at the start with --pause, on space and after every
 *   seek while paused), "playing from <s>", "seek <target s> landed <s>",
 *   "rate <x>", "audio <stream>", "subtitle <stream> [plane <w>x<h>]" or
 *   "subtitle off", "chapter <n> <title>" (before its seek), "window
 *   <w>x<h>" (the size the window opened at, fitted to the screen), "info
 *   on <text>" or "info off" (once the status line is drawn or removed),
 *   "end presented <n> dropped <n> max_drift_ms <ms>" (the end of the source
 *   was played; figures of the status document).
 * With SDL_PLAYER_TRACE=FILE set (for tests) the player also writes the PCM
 * it queues to FILE.f32 and, to FILE, one line "write <first frame>
 * <frames> <pts>" per chunk queued and "show <pts> <frames played>" per
 * picture put on screen, so that sound and picture can be compared.
 * The exit status is 0 when the source was played to its end or the user
 * quit, 1 when it could not be opened, 2 for bad usage.
 */
#include <kova.h>

#include <SDL.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "font.h"

#define TICKS KOVA_TICKS_PER_SECOND
#define MAX_STREAMS 64
#define AUDIO_CHUNKS 256

/* One chunk of PCM queued on the device: where it starts in the count of
 * frames queued since the last flush, and its media time. */
typedef struct audio_chunk {
    int64_t start_frame;
    int64_t pts;
    double rate; /* media seconds per second of its samples */
} audio_chunk;

#define NB_PICTURES 3

typedef struct picture {
    SDL_Texture *tex;
    Uint32 format;
    int w, h;
    int yuv_generation; /* the YUV conversion mode the texture was made under */
    int64_t pts;
} picture;

typedef struct player {
    kova_engine *engine;
    kova_backend table;

    SDL_Window *window;
    SDL_Renderer *renderer;

    /* Video: the engine presents a picture up to one frame period before
     * its time, so each one is uploaded into a texture of its own and shown
     * when the clock reaches it. */
    picture pictures[NB_PICTURES];
    int shown;                     /* index of the picture on screen, -1 none */
    int queued[NB_PICTURES];       /* pictures waiting for their time, oldest first */
    int nb_queued;
    int video_w, video_h; /* the stream's size, for the window and overlays */
    double sar;
    struct SwsContext *sws;
    uint8_t *conv;
    size_t conv_size;
    int64_t shown_pts;
    int64_t presented; /* video_present calls */
    SDL_YUV_CONVERSION_MODE yuv_mode;
    int yuv_generation; /* counts mode changes: renderers may fix the mode per texture */

    /* Subtitle overlay. */
    SDL_Texture *overlay;
    int ov_w, ov_h, ov_x, ov_y;
    int ov_shown;
    int plane_w, plane_h; /* the picture subtitles' plane (reported), 0 for text */

    /* Audio. */
    SDL_AudioDeviceID device;
    SDL_AudioSpec device_format; // what the opened audio device plays
    int audio_ok; /* SDL's audio subsystem is up */
    int muted;    /* PCM is discarded (rates other than 1 without "audio_tempo") */
    int tempo;    /* the engine stretches the PCM to the rate */
    int audio_told; /* a failed device open was reported */
    audio_chunk chunks[AUDIO_CHUNKS];
    int chunk_head, chunk_count;
    int64_t frames_queued;
    int64_t played_counted; /* the device's played count when it last moved */
    Uint64 played_at;       /* and when that was (performance counter) */
    int audio_done; /* the engine's audio has run out and the device has played it */
    char declined[64];

    /* Streams and transport. */
    int audio_streams[MAX_STREAMS], nb_audio;
    int sub_streams[MAX_STREAMS], nb_subs;
    int sub_pos; /* -1: off */
    int paused;
    int fullscreen;
    int show_info;
    char info[512];
    Uint32 info_at;
    double rate;
    int dirty;
    char last_error[256];
    int64_t duration;

    /* Test trace (SDL_PLAYER_TRACE). */
    FILE *trace, *trace_pcm;
} player;

static const double rates[] = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 4.0};
#define NB_RATES ((int)(sizeof rates / sizeof rates[0]))

static void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static double seconds(int64_t ticks) { return (double)ticks / (double)TICKS; }

/* ------------------------------------------------------------------------ */
/* Reading the engine's one-line JSON documents                              */
/* ------------------------------------------------------------------------ */

/* The text right after "key": in doc, or null. The documents are flat enough
 * for this: the keys asked for occur once. */
static const char *json_at(const char *doc, const char *key)
{
    char pat[64];
    snprintf(pat, sizeof pat, "\"%s\":", key);
    const char *p = strstr(doc, pat);
    return p ? p + strlen(pat) : NULL;
}

static double json_num(const char *doc, const char *key, double fallback)
{
    const char *p = json_at(doc, key);
    if (!p || *p == '"' || *p == 'n') return fallback;
    return strtod(p, NULL);
}

/* Copies a string member (without unescaping; the player only shows it). */
static void json_str(const char *doc, const char *key, char *out, size_t cap)
{
    out[0] = 0;
    const char *p = json_at(doc, key);
    if (!p || *p != '"') return;
    p++;
    size_t n = 0;
    while (p[n] && p[n] != '"' && n + 1 < cap) n++;
    memcpy(out, p, n);
    out[n] = 0;
}

/* ------------------------------------------------------------------------ */
/* Video                                                                     */
/* ------------------------------------------------------------------------ */

static int ensure_texture(player *p, picture *pic, Uint32 format, int w, int h)
{
    if (pic->tex && pic->format == format && pic->w == w && pic->h == h && pic->yuv_generation == p->yuv_generation)
        return 0;
    if (pic->tex) SDL_DestroyTexture(pic->tex);
    pic->tex = SDL_CreateTexture(p->renderer, format, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!pic->tex) {
        fprintf(stderr, "sdl-player: SDL_CreateTexture: %s\n", SDL_GetError());
        return -1;
    }
    pic->format = format;
    pic->w = w;
    pic->h = h;
    pic->yuv_generation = p->yuv_generation;
    return 0;
}

/* Converts a picture SDL has no texture for into 8-bit planar 4:2:0. */
static int upload_converted(player *p, picture *pic, const kova_video_frame *f)
{
    const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t need = (size_t)w * h + 2 * (size_t)cw * ch;
    if (need > p->conv_size) {
        uint8_t *n = realloc(p->conv, need);
        if (!n) return -1;
        p->conv = n;
        p->conv_size = need;
    }
    p->sws = sws_getCachedContext(p->sws, w, h, (enum AVPixelFormat)f->format, w, h, AV_PIX_FMT_YUV420P,
                                  SWS_BILINEAR, NULL, NULL, NULL);
    if (!p->sws) {
        static int told;
        if (!told++) fprintf(stderr, "sdl-player: cannot convert pixel format %d\n", f->format);
        return -1;
    }
    uint8_t *dst[4] = {p->conv, p->conv + (size_t)w * h, p->conv + (size_t)w * h + (size_t)cw * ch, NULL};
    int dst_ls[4] = {w, cw, cw, 0};
    const uint8_t *src[4];
    int src_ls[4];
    for (int i = 0; i < 4; i++) {
        src[i] = f->data[i];
        src_ls[i] = f->linesize[i];
    }
    sws_scale(p->sws, src, src_ls, 0, h, dst, dst_ls);
    if (ensure_texture(p, pic, SDL_PIXELFORMAT_IYUV, w, h) < 0) return -1;
    return SDL_UpdateYUVTexture(pic->tex, NULL, dst[0], dst_ls[0], dst[1], dst_ls[1], dst[2], dst_ls[2]);
}

static int upload(player *p, picture *pic, const kova_video_frame *f)
{
    const int positive = f->linesize[0] > 0 && (f->linesize[1] >= 0) && (f->linesize[2] >= 0);
    switch (positive ? f->format : AV_PIX_FMT_NONE) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        if (ensure_texture(p, pic, SDL_PIXELFORMAT_IYUV, f->width, f->height) < 0) return -1;
        return SDL_UpdateYUVTexture(pic->tex, NULL, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                    f->data[2], f->linesize[2]);
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
        if (ensure_texture(p, pic, f->format == AV_PIX_FMT_NV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_NV21, f->width,
                           f->height) < 0)
            return -1;
        return SDL_UpdateNVTexture(pic->tex, NULL, f->data[0], f->linesize[0], f->data[1], f->linesize[1]);
    default:
        return upload_converted(p, pic, f);
    }
}

/* The matrix rule of FFmpeg's scaler (and so of kova's grab): BT.709 only
 * when the stream says so; an unspecified matrix is BT.601 whatever the
 * picture size (SDL's automatic mode would take BT.709 for HD). */
static void set_yuv_mode(player *p, int matrix, int full_range)
{
    SDL_YUV_CONVERSION_MODE m = SDL_YUV_CONVERSION_BT601;
    if (full_range) m = SDL_YUV_CONVERSION_JPEG;
    else if (matrix == 1) m = SDL_YUV_CONVERSION_BT709;
    else if (matrix == 9 || matrix == 10) m = SDL_YUV_CONVERSION_AUTOMATIC; /* BT.2020: SDL's nearest */
    if (m != p->yuv_mode) {
        p->yuv_mode = m;
        p->yuv_generation++;
        SDL_SetYUVConversionMode(m);
        p->dirty = 1;
    }
}

static void show_next(player *p);
static int64_t frames_played(player *p);

static int32_t on_video_present(void *ctx, const kova_hw_frame *hw, const kova_video_frame *sw, int64_t pts,
                                int64_t duration_ticks)
{
    (void)duration_ticks;
    player *p = ctx;
    if (hw || !sw) return 0; /* this player never decodes on the host */
    if (sw->format == AV_PIX_FMT_YUVJ420P && p->yuv_mode != SDL_YUV_CONVERSION_JPEG) set_yuv_mode(p, 0, 1);
    p->presented++;
    if (p->nb_queued == NB_PICTURES - 1) show_next(p); /* never more than one frame period early */
    int free_slot = 0;
    for (int i = 0; i < NB_PICTURES; i++) {
        int used = i == p->shown;
        for (int k = 0; k < p->nb_queued; k++) used |= p->queued[k] == i;
        if (!used) free_slot = i;
    }
    picture *pic = &p->pictures[free_slot];
    if (upload(p, pic, sw) == 0) {
        pic->pts = pts;
        p->queued[p->nb_queued++] = free_slot;
    }
    return 0;
}

/* Puts the oldest waiting picture on screen. */
static void show_next(player *p)
{
    if (p->nb_queued == 0) return;
    p->shown = p->queued[0];
    const picture *pic = &p->pictures[p->shown];
    p->shown_pts = pic->pts;
    if (pic->w != p->video_w || pic->h != p->video_h) {
        /* The picture size changed within the stream. */
        p->video_w = pic->w;
        p->video_h = pic->h;
    }
    memmove(p->queued, p->queued + 1, sizeof p->queued[0] * (size_t)--p->nb_queued);
    p->dirty = 1;
    if (p->trace) fprintf(p->trace, "show %lld %lld\n", (long long)p->shown_pts, (long long)(p->device ? frames_played(p) : -1));
}

/* Shows the pictures whose time has come. */
static void show_due(player *p, int64_t now)
{
    while (p->nb_queued > 0 && p->pictures[p->queued[0]].pts <= now) show_next(p);
}

static int32_t on_video_set_hdr(void *ctx, const kova_hdr *hdr)
{
    set_yuv_mode(ctx, hdr->matrix, hdr->full_range);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Subtitle overlay                                                          */
/* ------------------------------------------------------------------------ */

static int32_t on_subtitle_overlay(void *ctx, const uint8_t *rgba, int32_t width, int32_t height, int32_t stride,
                                   int32_t x, int32_t y, int64_t start_ticks, int64_t duration_ticks)
{
    (void)start_ticks;
    (void)duration_ticks;
    player *p = ctx;
    if (!rgba || width < 1 || height < 1) return 0;
    if (!p->overlay || p->ov_w != width || p->ov_h != height) {
        if (p->overlay) SDL_DestroyTexture(p->overlay);
        p->overlay = SDL_CreateTexture(p->renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, width, height);
        if (!p->overlay) {
            p->ov_shown = 0;
            return 0;
        }
        SDL_SetTextureBlendMode(p->overlay, SDL_BLENDMODE_BLEND);
    }
    SDL_UpdateTexture(p->overlay, NULL, rgba, stride);
    p->ov_w = width;
    p->ov_h = height;
    p->ov_x = x;
    p->ov_y = y;
    p->ov_shown = 1;
    p->dirty = 1;
    return 0;
}

static int32_t on_subtitle_clear(void *ctx)
{
    player *p = ctx;
    if (p->ov_shown) p->dirty = 1;
    p->ov_shown = 0;
    return 0;
}

/* The plane a picture subtitle stream's cues are placed on, as the stream
 * document reports it (the engine scales them from there onto the picture). */
static void measure_plane(player *p, int stream)
{
    p->plane_w = p->plane_h = 0;
    if (stream < 0) return;
    const char *doc = kova_stream_json(p->engine, stream);
    if (json_num(doc, "image_subtitle", 0) != 1) return;
    p->plane_w = (int)json_num(doc, "plane_w", 0);
    p->plane_h = (int)json_num(doc, "plane_h", 0);
}

/* ------------------------------------------------------------------------ */
/* Audio                                                                     */
/* ------------------------------------------------------------------------ */

static void audio_reset(player *p)
{
    if (p->device) SDL_ClearQueuedAudio(p->device);
    p->chunk_head = p->chunk_count = 0;
    p->frames_queued = 0;
    p->played_counted = -1;
    p->audio_done = 0;
}

static int32_t on_audio_configure(void *ctx, int32_t sample_rate, int32_t channels, int32_t sample_format,
                                  const char *layout)
{
    (void)layout;
    player *p = ctx;
    /* The PCM comes at 48000 Hz in 2 channels when the stream says nothing. */
    const int rate = sample_rate > 0 ? sample_rate : 48000;
    const int chans = channels > 0 ? channels : 2;
    if (sample_format != 3 || !p->audio_ok) return -1;
    if (p->device && p->device_format.freq == rate && p->device_format.channels == chans) return 0;
    if (p->device) SDL_CloseAudioDevice(p->device);
    audio_reset(p);
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)(chans > 255 ? 255 : chans);
    want.samples = 1024;
    p->device = SDL_OpenAudioDevice(NULL, 0, &want, &p->device_format, 0);
    if (!p->device) {
        /* The engine asks again for every chunk: said once, and playback
         * goes on without sound, paced by the system clock. */
        if (!p->audio_told++)
            fprintf(stderr, "sdl-player: no audio device opened (%s): playing without sound\n", SDL_GetError());
        p->audio_ok = 0;
        return -1;
    }
    SDL_PauseAudioDevice(p->device, p->paused);
    return 0;
}

/* The media time that frames of a chunk cover: stretched PCM covers the
 * chunk's rate times its own duration. */
static int64_t media_ticks(const player *p, const audio_chunk *c, int64_t frames)
{
    return (int64_t)((double)frames * TICKS * c->rate / p->device_format.freq + 0.5);
}

static int32_t on_audio_write(void *ctx, const uint8_t *const *planes, const int32_t *bytes, int32_t frames,
                              int64_t pts)
{
    (void)bytes;
    player *p = ctx;
    if (!p->device || p->muted || frames <= 0) return 0;
    if (pts < 0) {
        /* No time: it follows the chunk before it. */
        if (p->chunk_count == 0) return 0;
        const audio_chunk *last = &p->chunks[(p->chunk_head + p->chunk_count - 1) % AUDIO_CHUNKS];
        pts = last->pts + media_ticks(p, last, p->frames_queued - last->start_frame);
    }
    audio_chunk *c;
    if (p->chunk_count < AUDIO_CHUNKS) {
        c = &p->chunks[(p->chunk_head + p->chunk_count) % AUDIO_CHUNKS];
        p->chunk_count++;
    } else {
        c = &p->chunks[p->chunk_head];
        p->chunk_head = (p->chunk_head + 1) % AUDIO_CHUNKS;
    }
    c->start_frame = p->frames_queued;
    c->pts = pts;
    c->rate = p->tempo ? p->rate : 1.0;
    const Uint32 size = (Uint32)frames * p->device_format.channels * 4;
    if (p->trace) {
        fprintf(p->trace, "write %lld %d %lld\n", (long long)p->frames_queued, frames, (long long)pts);
        fwrite(planes[0], 1, size, p->trace_pcm);
    }
    p->frames_queued += frames;
    SDL_QueueAudio(p->device, planes[0], size);
    p->audio_done = 0;
    return 0;
}

/* Frames the device has played since the last flush: everything queued
 * minus what still waits in SDL's queue and in the device's own buffer.
 * That count moves a device buffer at a time; between its moves the time
 * since the last one is added (at most a buffer), so that pictures are not
 * held back by up to a buffer's duration. */
static int64_t frames_played(player *p)
{
    const int64_t waiting = SDL_GetQueuedAudioSize(p->device) / (4 * p->device_format.channels);
    const int64_t counted = p->frames_queued - waiting - p->device_format.samples;
    const Uint64 now = SDL_GetPerformanceCounter();
    if (counted != p->played_counted) {
        p->played_counted = counted;
        p->played_at = now;
        return counted;
    }
    if (p->paused) {
        p->played_at = now;
        return counted;
    }
    int64_t extra = (int64_t)((double)(now - p->played_at) / (double)SDL_GetPerformanceFrequency() *
                              p->device_format.freq);
    if (extra > p->device_format.samples) extra = p->device_format.samples;
    return counted + extra;
}

static int64_t on_audio_clock(void *ctx)
{
    player *p = ctx;
    /* Once all the audio there is has been played the clock stops
     * answering: the engine goes on with its system clock from the last
     * answer, for the pictures after the audio. */
    if (!p->device || p->muted || p->chunk_count == 0 || p->audio_done) return -1;
    const int64_t played = frames_played(p);
    if (played <= 0) return -1; /* nothing of this audio heard yet */
    int i = p->chunk_count - 1;
    const audio_chunk *c = &p->chunks[(p->chunk_head + i) % AUDIO_CHUNKS];
    while (i > 0 && c->start_frame > played) {
        i--;
        c = &p->chunks[(p->chunk_head + i) % AUDIO_CHUNKS];
    }
    return c->pts + media_ticks(p, c, played - c->start_frame);
}

static int32_t on_audio_flush(void *ctx)
{
    audio_reset(ctx);
    return 0;
}

static int32_t on_audio_configure_ex(void *ctx, int32_t rate, int32_t channels, int32_t mode, const char *layout,
                                     const char *codec, const uint8_t *extradata, int32_t extradata_size)
{
    (void)rate;
    (void)channels;
    (void)mode;
    (void)layout;
    (void)extradata;
    (void)extradata_size;
    player *p = ctx;
    if (!codec) codec = "";
    if (strcmp(p->declined, codec) != 0) {
        snprintf(p->declined, sizeof p->declined, "%s", codec);
        fprintf(stderr,
                "sdl-player: bitstream output of %s declined: SDL's audio device takes PCM only, the engine "
                "decodes it\n",
                codec);
    }
    return 1;
}

static int32_t on_audio_discontinuity(void *ctx, int64_t position_ticks)
{
    (void)position_ticks;
    player *p = ctx;
    p->audio_done = 0;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Clock mode and transport                                                  */
/* ------------------------------------------------------------------------ */

static int audio_active(const player *p)
{
    return kova_selected(p->engine, 1) >= 0 && p->audio_ok && !p->muted;
}

/* The host's audio clock rules while audio plays at normal speed. Without it
 * (no audio, other speeds, audio ended) the engine's system clock paces
 * playback: its video-driven clock would run as fast as pictures decode. */
static void apply_clock_mode(player *p)
{
    kova_set_config(p->engine, audio_active(p) ? "{\"clock_system\":false}" : "{\"clock_system\":true}");
}

static void render(player *p);

/* Where playback is: the picture on screen while paused (the engine's clock
 * does not stop by itself), else the clock. */
static int64_t position(player *p)
{
    if (p->paused && p->shown >= 0) return p->shown_pts;
    return kova_clock_now(p->engine);
}

/* Shows the picture a seek landed on (or the next one), while paused: the
 * engine presents it at once whatever its clock says. */
static void show_one_picture(player *p)
{
    const int64_t before = p->presented;
    const int r = kova_step(p->engine, 1);
    if (r < 0) fprintf(stderr, "sdl-player: step: %s\n", kova_last_error(p->engine));
    if (p->presented == before) return;
    show_next(p); /* the first picture after the seek is the one it landed on */
    render(p);
    say("paused at %.3f", seconds(p->shown_pts));
}

static void seek_to(player *p, int64_t target)
{
    /* Pictures presented before the seek will not be shown. */
    p->nb_queued = 0;
    if (target < 0) target = 0;
    const int64_t duration = kova_duration_ticks(p->engine);
    if (duration > 0 && target > duration) target = duration;
    if (kova_seek(p->engine, target, 0) != 0) {
        fprintf(stderr, "sdl-player: seek: %s\n", kova_last_error(p->engine));
        return;
    }
    apply_clock_mode(p);
    say("seek %.3f landed %.3f", seconds(target), seconds(kova_last_seek_landed_ticks(p->engine)));
    if (p->paused) show_one_picture(p);
}

static void set_paused(player *p, int paused)
{
    p->paused = paused;
    if (paused) kova_pause(p->engine);
    else kova_play(p->engine);
    if (p->device) SDL_PauseAudioDevice(p->device, paused);
    p->played_at = SDL_GetPerformanceCounter(); /* the device stood still until now */
    p->dirty = 1;
}

static void change_rate(player *p, int step)
{
    int i = 0;
    while (i < NB_RATES - 1 && rates[i] < p->rate - 1e-9) i++;
    i += step;
    if (i < 0 || i >= NB_RATES) return;
    const int was_normal = p->rate == 1.0;
    p->rate = rates[i];
    const int64_t now = position(p);
    /* The rate change re-anchors the system clock at the current reading. */
    kova_set_rate(p->engine, p->rate);
    if (kova_selected(p->engine, 1) >= 0 && p->audio_ok && !p->tempo) {
        if (was_normal && p->rate != 1.0) {
            /* SDL plays the PCM at its own rate: other speeds go without sound. */
            p->muted = 1;
            audio_reset(p);
            apply_clock_mode(p);
        } else if (!was_normal && p->rate == 1.0) {
            p->muted = 0;
            apply_clock_mode(p);
            seek_to(p, now); /* restarts the audio where the picture is */
        }
    }
    say("rate %.2f", p->rate);
}

/* Page Down: the first chapter that starts after the picture; Page Up: the
 * start of the chapter the picture is in, or of the one before when the
 * picture is within 2 s of that start. */
static void chapter_key(player *p, int step)
{
    const int n = kova_chapter_count(p->engine);
    if (n <= 0) return;
    const int64_t now = position(p);
    int cur = 0;
    for (int i = 0; i < n; i++)
        if (strtoll(kova_chapter_field(p->engine, i, "start_ticks"), NULL, 10) <= now) cur = i;
    int target = cur + (step > 0 ? 1 : 0);
    if (step < 0 && now - strtoll(kova_chapter_field(p->engine, cur, "start_ticks"), NULL, 10) < 2 * TICKS)
        target = cur - 1;
    if (target < 0) target = 0;
    if (target >= n) return;
    say("chapter %d %s", target, kova_chapter_field(p->engine, target, "title"));
    seek_to(p, strtoll(kova_chapter_field(p->engine, target, "start_ticks"), NULL, 10));
}

static void next_audio(player *p)
{
    if (p->nb_audio < 2) return;
    const int cur = kova_selected(p->engine, 1);
    int pos = 0;
    while (pos < p->nb_audio && p->audio_streams[pos] != cur) pos++;
    const int next = p->audio_streams[(pos + 1) % p->nb_audio];
    const int64_t now = position(p);
    if (kova_select(p->engine, -1, next, -1, -1) != 0) return;
    say("audio %d", next);
    seek_to(p, now); /* the new stream's packets start where the picture is */
}

static void next_subtitle(player *p)
{
    if (p->nb_subs == 0) {
        say("subtitle off");
        return;
    }
    p->sub_pos = p->sub_pos + 1 >= p->nb_subs ? -1 : p->sub_pos + 1;
    const int idx = p->sub_pos < 0 ? -2 : p->sub_streams[p->sub_pos];
    if (kova_select(p->engine, -1, -1, idx, -1) != 0) {
        fprintf(stderr, "sdl-player: select: %s\n", kova_last_error(p->engine));
        return;
    }
    measure_plane(p, idx);
    if (idx < 0) say("subtitle off");
    else if (p->plane_w > 0) say("subtitle %d plane %dx%d", idx, p->plane_w, p->plane_h);
    else say("subtitle %d", idx);
    /* Paused, nothing pumps: landing on the same picture again brings the
     * overlay up to date. */
    if (p->paused && p->shown >= 0) seek_to(p, p->shown_pts);
}

/* ------------------------------------------------------------------------ */
/* Drawing                                                                   */
/* ------------------------------------------------------------------------ */

static SDL_Rect video_rect(const player *p)
{
    int ww, wh;
    SDL_GetRendererOutputSize(p->renderer, &ww, &wh);
    SDL_Rect r = {0, 0, ww, wh};
    if (p->video_w <= 0 || p->video_h <= 0) return r;
    const double aspect = p->video_w * p->sar / p->video_h;
    if (ww > wh * aspect) {
        r.w = (int)(wh * aspect + 0.5);
        r.x = (ww - r.w) / 2;
    } else {
        r.h = (int)(ww / aspect + 0.5);
        r.y = (wh - r.h) / 2;
    }
    return r;
}

static void draw_text(SDL_Renderer *ren, const char *text, int x, int y, int scale)
{
    SDL_Rect cells[18];
    for (const char *t = text; *t; t++, x += 4 * scale) {
        const glyph *g = NULL;
        for (size_t i = 0; i < sizeof font_glyphs / sizeof font_glyphs[0]; i++)
            if (font_glyphs[i].c == *t) g = &font_glyphs[i];
        if (!g) continue;
        int n = 0;
        for (int k = 0; k < 18; k++)
            if (g->rows[k] == '#') cells[n++] = (SDL_Rect){x + (k % 3) * scale, y + (k / 3) * scale, scale, scale};
        SDL_RenderFillRects(ren, cells, n);
    }
}

/* h:mm:ss of a time in ticks (negative times as 0). */
static void clock_text(int64_t ticks, char *out, size_t cap)
{
    long long t = ticks > 0 ? (long long)(ticks / TICKS) : 0;
    snprintf(out, cap, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
}

/* "Audio 1 (aac eng)" or "Audio off", "Subtitle 3 (subrip eng)" or
 * "Subtitle off": the stream that plays, by its index, codec and language. */
static void stream_text(player *p, const char *what, int stream, char *out, size_t cap)
{
    if (stream < 0) {
        snprintf(out, cap, "%s off", what);
        return;
    }
    const char *doc = kova_stream_json(p->engine, stream);
    char codec[32], lang[16];
    json_str(doc, "codec", codec, sizeof codec);
    json_str(doc, "language", lang, sizeof lang);
    snprintf(out, cap, "%s %d (%s%s%s)", what, stream, codec[0] ? codec : "?", lang[0] ? " " : "", lang);
}

static void update_info(player *p)
{
    const char *doc = kova_status_json(p->engine);
    char out[32], at[32], total[32], audio[96], sub[96];
    json_str(doc, "audio_out", out, sizeof out);
    clock_text(p->paused ? p->shown_pts : (int64_t)json_num(doc, "clock_ticks", 0), at, sizeof at);
    clock_text(p->duration, total, sizeof total);
    stream_text(p, "Audio", kova_selected(p->engine, 1), audio, sizeof audio);
    stream_text(p, "Subtitle", kova_selected(p->engine, 2), sub, sizeof sub);
    snprintf(p->info, sizeof p->info, "%s / %s  %s  x%.2f  %s%s  %s  Shown %.0f  Dropped %.0f  Drift %.1f ms", at,
             total, p->paused ? "Paused" : "Playing", json_num(doc, "rate", 1), audio, p->muted ? " Muted" : "",
             sub, json_num(doc, "presented", 0), json_num(doc, "dropped", 0), json_num(doc, "mean_abs_drift_ms", 0));
    p->info_at = SDL_GetTicks();
}

static void render(player *p)
{
    SDL_SetRenderDrawColor(p->renderer, 0, 0, 0, 255);
    SDL_RenderClear(p->renderer);
    const SDL_Rect vr = video_rect(p);
    if (p->shown >= 0) SDL_RenderCopy(p->renderer, p->pictures[p->shown].tex, NULL, &vr);
    if (p->ov_shown && p->overlay) {
        /* Overlay positions are in the picture's pixels (a text overlay is
         * the box of its text, placed by x and y; picture subtitles are
         * scaled there from their plane by the engine). */
        const int fw = p->video_w > 0 ? p->video_w : 1280, fh = p->video_h > 0 ? p->video_h : 720;
        const double sx = (double)vr.w / fw, sy = (double)vr.h / fh;
        SDL_Rect r = {vr.x + (int)(p->ov_x * sx), vr.y + (int)(p->ov_y * sy), (int)(p->ov_w * sx + 0.5),
                      (int)(p->ov_h * sy + 0.5)};
        SDL_RenderCopy(p->renderer, p->overlay, NULL, &r);
    }
    if (p->show_info) {
        int ww, wh;
        SDL_GetRendererOutputSize(p->renderer, &ww, &wh);
        const int scale = ww >= 1280 ? 3 : ww >= 640 ? 2 : 1;
        SDL_Rect bg = {0, wh - 9 * scale, ww, 9 * scale}; /* a 6-row font with a row of margin around it */
        SDL_SetRenderDrawBlendMode(p->renderer, SDL_BLENDMODE_BLEND);
        SDL_SetRenderDrawColor(p->renderer, 0, 0, 0, 160);
        SDL_RenderFillRect(p->renderer, &bg);
        SDL_SetRenderDrawColor(p->renderer, 255, 255, 255, 255);
        draw_text(p->renderer, p->info, 2 * scale, wh - 8 * scale, scale);
    }
    SDL_RenderPresent(p->renderer);
    p->dirty = 0;
}

/* ------------------------------------------------------------------------ */
/* Events                                                                    */
/* ------------------------------------------------------------------------ */

/* Returns 0 to go on, 1 to quit. */
static int handle_event(player *p, const SDL_Event *ev)
{
    if (ev->type == SDL_QUIT) return 1;
    if (ev->type == SDL_WINDOWEVENT) {
        p->dirty = 1;
        return 0;
    }
    if (ev->type != SDL_KEYDOWN) return 0;
    const int64_t now = position(p);
    switch (ev->key.keysym.sym) {
    case SDLK_q:
    case SDLK_ESCAPE: return 1;
    case SDLK_SPACE:
        set_paused(p, !p->paused);
        if (p->paused) {
            render(p);
            say("paused at %.3f", seconds(p->shown_pts));
        } else {
            say("playing from %.3f", seconds(now));
        }
        break;
    case SDLK_LEFT: seek_to(p, now - 10 * TICKS); break;
    case SDLK_RIGHT: seek_to(p, now + 10 * TICKS); break;
    case SDLK_DOWN: seek_to(p, now - 60 * TICKS); break;
    case SDLK_UP: seek_to(p, now + 60 * TICKS); break;
    case SDLK_PAGEDOWN: chapter_key(p, +1); break;
    case SDLK_PAGEUP: chapter_key(p, -1); break;
    case SDLK_s: next_subtitle(p); break;
    case SDLK_a: next_audio(p); break;
    case SDLK_LEFTBRACKET: change_rate(p, -1); break;
    case SDLK_RIGHTBRACKET: change_rate(p, +1); break;
    case SDLK_f:
        p->fullscreen = !p->fullscreen;
        SDL_SetWindowFullscreen(p->window, p->fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        p->dirty = 1;
        break;
    case SDLK_i:
        p->show_info = !p->show_info;
        if (p->show_info) update_info(p);
        render(p);
        if (p->show_info) say("info on %s", p->info);
        else say("info off");
        break;
    default: break;
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Setting up                                                                */
/* ------------------------------------------------------------------------ */

static void install_table(player *p)
{
    kova_backend *t = &p->table;
    memset(t, 0, sizeof *t);
    t->abi = 2;
    t->name = "sdl-player";
    t->ctx = p;
    /* No host decoding: the hw_* slots stay null, the engine decodes. */
    t->video_present = on_video_present;
    t->video_set_hdr = on_video_set_hdr;
    t->audio_configure = on_audio_configure;
    t->audio_write = on_audio_write;
    t->audio_clock = on_audio_clock;
    t->audio_flush = on_audio_flush;
    t->subtitle_overlay = on_subtitle_overlay;
    t->subtitle_clear = on_subtitle_clear;
    t->audio_configure_ex = on_audio_configure_ex;
    t->audio_discontinuity = on_audio_discontinuity;
    if (kova_install_backend(p->engine, t) != 0)
        fprintf(stderr, "sdl-player: install backend: %s\n", kova_last_error(p->engine));
}

static void describe_streams(player *p)
{
    const int n = kova_nb_streams(p->engine);
    const int video = kova_selected(p->engine, 0);
    char kind[16];
    for (int i = 0; i < n; i++) {
        json_str(kova_stream_json(p->engine, i), "kind", kind, sizeof kind);
        if (strcmp(kind, "audio") == 0) p->audio_streams[p->nb_audio++] = i;
        else if (strcmp(kind, "subtitle") == 0) p->sub_streams[p->nb_subs++] = i;
    }
    /* s goes on from the engine's default choice (a forced or default
     * track may be on from the start). */
    const int sub = kova_selected(p->engine, 2);
    for (int k = 0; k < p->nb_subs; k++)
        if (p->sub_streams[k] == sub) p->sub_pos = k;
    if (video >= 0) {
        const char *doc = kova_stream_json(p->engine, video);
        p->video_w = (int)json_num(doc, "width", 0);
        p->video_h = (int)json_num(doc, "height", 0);
        char sar[32];
        json_str(doc, "sar", sar, sizeof sar);
        int num = 0, den = 0;
        if (sscanf(sar, "%d/%d", &num, &den) == 2 && num > 0 && den > 0) p->sar = (double)num / den;
        const char *hdr = json_at(doc, "hdr");
        if (hdr && *hdr == '{') set_yuv_mode(p, (int)json_num(hdr, "matrix", 2), (int)json_num(hdr, "full_range", 0));
    }
}

static const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s && s[1] ? s + 1 : path;
}

/* Seconds, or [h:]mm:ss with an optional fraction; -1 for anything else. */
static double parse_time(const char *text)
{
    double parts[3] = {0, 0, 0};
    int n = 0;
    const char *t = text;
    for (;;) {
        if (*t < '0' || *t > '9') return -1;
        char *end;
        const double v = strtod(t, &end);
        if (n == 3) return -1;
        parts[n++] = v;
        if (*end == 0) break;
        if (*end != ':' || (strchr(t, '.') && strchr(t, '.') < end)) return -1; /* a fraction only at the end */
        t = end + 1;
    }
    if (n > 1 && (parts[n - 1] >= 60 || (n == 3 && parts[1] >= 60))) return -1;
    return n == 1 ? parts[0] : n == 2 ? parts[0] * 60 + parts[1] : parts[0] * 3600 + parts[1] * 60 + parts[2];
}

static int usage(void)
{
    fprintf(stderr,
            "usage: sdl-player [--start TIME] [--pause] [--no-audio] [--config JSON] [--sub-style JSON]\n"
            "                  [--sub-file FILE] SOURCE\n"
            "TIME is seconds (12.5) or [h:]mm:ss[.fff]\n"
            "keys: space pause, left/right 10 s, up/down 60 s, Page Down/Up chapters,\n"
            "      s subtitles, a audio, [ ] speed, f full screen, i status line, q quit\n");
    return 2;
}

/* How long the loop waits for events before there is work again: until the
 * engine's next due moment or the time of the first queued picture,
 * whichever comes first, rounded up to whole ms. Paused, or with nothing
 * due, only events wake it (and the checks for the end and the status line,
 * every 100 ms; 500 ms while paused). */
static int wait_ms(player *p)
{
    const int64_t ms_ns = 1000000;
    int64_t wait_ns = (p->paused ? 500 : 100) * ms_ns;
    if (p->show_info && wait_ns > 250 * ms_ns) wait_ns = 250 * ms_ns;
    if (p->paused) return (int)(wait_ns / ms_ns);
    const int64_t due = kova_next_due_ns(p->engine);
    if (due >= 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t left = due - ((int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec);
        if (left < wait_ns) wait_ns = left;
    }
    if (p->nb_queued > 0) {
        const int64_t ahead = p->pictures[p->queued[0]].pts - kova_clock_now(p->engine);
        const int64_t left = (int64_t)((double)ahead * (1000000000.0 / TICKS) / p->rate);
        if (left < wait_ns) wait_ns = left;
    }
    return wait_ns > 0 ? (int)((wait_ns + ms_ns - 1) / ms_ns) : 0;
}

int main(int argc, char **argv)
{
    const char *source = NULL, *config = NULL, *sub_style = NULL, *sub_file = NULL;
    double start = 0;
    int start_paused = 0, no_audio = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
            start = parse_time(argv[++i]);
            if (start < 0) {
                fprintf(stderr, "sdl-player: --start takes seconds or [h:]mm:ss[.fff], not '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--sub-file") == 0 && i + 1 < argc) sub_file = argv[++i];
        else if (strcmp(argv[i], "--pause") == 0) start_paused = 1;
        else if (strcmp(argv[i], "--no-audio") == 0) no_audio = 1;
        else if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) config = argv[++i];
        else if (strcmp(argv[i], "--sub-style") == 0 && i + 1 < argc) sub_style = argv[++i];
        else if (argv[i][0] == '-' && argv[i][1]) return usage();
        else if (!source) source = argv[i];
        else return usage();
    }
    if (!source) return usage();

    static player pl; /* zero-filled */
    player *p = &pl;
    p->sar = 1.0;
    p->rate = 1.0;
    p->sub_pos = -1;
    p->shown = -1;
    p->yuv_mode = SDL_YUV_CONVERSION_AUTOMATIC;

    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        fprintf(stderr, "sdl-player: no display to open a window on (SDL: %s); set DISPLAY or SDL_VIDEODRIVER\n",
                SDL_GetError());
        return 1;
    }
    /* Without a display SDL falls back on its window-less drivers: the
     * player would play unseen. Only a driver asked for by name is taken. */
    const char *driver = SDL_GetCurrentVideoDriver(), *asked = getenv("SDL_VIDEODRIVER");
    if (driver && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0) &&
        !(asked && strstr(asked, driver))) {
        fprintf(stderr, "sdl-player: no display to open a window on; set DISPLAY or WAYLAND_DISPLAY (or "
                        "SDL_VIDEODRIVER=%s to play without a window)\n", driver);
        SDL_Quit();
        return 1;
    }
    if (!no_audio) {
        p->audio_ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        if (!p->audio_ok) {
            fprintf(stderr, "sdl-player: no audio device opened (%s): playing without sound\n", SDL_GetError());
            p->audio_told = 1;
        }
    }
    const char *trace = getenv("SDL_PLAYER_TRACE");
    if (trace && *trace) {
        char pcm[4096];
        snprintf(pcm, sizeof pcm, "%s.f32", trace);
        p->trace = fopen(trace, "w");
        p->trace_pcm = fopen(pcm, "wb");
        if (!p->trace || !p->trace_pcm) {
            fprintf(stderr, "sdl-player: cannot write the trace %s\n", trace);
            return 1;
        }
    }
    SDL_SetYUVConversionMode(p->yuv_mode);

    p->engine = kova_open_path(source, config);
    if (!p->engine) {
        fprintf(stderr, "sdl-player: cannot open %s: %s\n", source, kova_last_open_error());
        SDL_Quit();
        return 1;
    }
    if (sub_style) {
        /* The look of text subtitles, e.g. {"scale_percent":150,"box":true}. */
        char *text = malloc(strlen(sub_style) + 16);
        int ok = text && sub_style[0] == '{';
        if (ok) {
            sprintf(text, "{\"sub_style\":%s}", sub_style);
            ok = kova_set_config(p->engine, text) == 0;
        }
        free(text);
        if (!ok) {
            fprintf(stderr, "sdl-player: --sub-style takes a JSON object\n");
            kova_close(p->engine);
            SDL_Quit();
            return 2;
        }
    }
    /* Sound at every rate: the engine stretches it (an older library that
     * does not know the key leaves the player muting other rates). */
    p->tempo = kova_set_config(p->engine, "{\"audio_tempo\":true}") == 0 &&
               strstr(kova_get_config(p->engine), "\"audio_tempo\":true") != NULL;
    install_table(p);
    int sub_added = -1;
    if (sub_file) {
        sub_added = kova_add_external_subtitle(p->engine, sub_file);
        if (sub_added < 0) {
            fprintf(stderr, "sdl-player: cannot add %s: %s\n", sub_file, kova_last_error(p->engine));
            kova_close(p->engine);
            SDL_Quit();
            return 1;
        }
    }
    describe_streams(p);
    p->duration = kova_duration_ticks(p->engine);
    if (!p->audio_ok) kova_select(p->engine, -1, -2, -1, -1);

    int w = p->video_w > 0 ? (int)(p->video_w * p->sar + 0.5) : 640;
    int h = p->video_h > 0 ? p->video_h : 360;
    /* A picture larger than the screen opens scaled down to fit it, its
     * aspect kept. */
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0 &&
        (w > usable.w || h > usable.h)) {
        const double f = (double)usable.w / w < (double)usable.h / h ? (double)usable.w / w : (double)usable.h / h;
        w = (int)(w * f);
        h = (int)(h * f);
    }
    p->window = SDL_CreateWindow(base_name(source), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                 SDL_WINDOW_RESIZABLE);
    if (p->window) p->renderer = SDL_CreateRenderer(p->window, -1, 0);
    if (!p->renderer) {
        fprintf(stderr, "sdl-player: cannot create a window: %s\n", SDL_GetError());
        kova_close(p->engine);
        SDL_Quit();
        return 1;
    }
    say("open %dx%d %.3f", p->video_w, p->video_h, seconds(kova_duration_ticks(p->engine)));
    say("window %dx%d", w, h);
    if (sub_added >= 0) {
        /* The added file's stream plays. */
        int k = 0;
        while (k < p->nb_subs - 1 && p->sub_streams[k] != sub_added) k++;
        p->sub_pos = k - 1;
        next_subtitle(p);
    }
    render(p);

    apply_clock_mode(p);
    p->paused = 1;
    if (start > 0) {
        if (kova_seek(p->engine, (int64_t)(start * TICKS), 0) != 0)
            fprintf(stderr, "sdl-player: seek: %s\n", kova_last_error(p->engine));
    }
    if (start_paused) show_one_picture(p);
    else set_paused(p, 0);

    int quit = 0, ended = 0;
    while (!quit) {
        SDL_Event ev;
        while (!quit && SDL_PollEvent(&ev)) quit = handle_event(p, &ev);
        if (quit) break;
        int r = 1;
        if (!p->paused) {
            r = kova_pump(p->engine, 0);
            if (r < 0 && strcmp(p->last_error, kova_last_error(p->engine)) != 0) {
                snprintf(p->last_error, sizeof p->last_error, "%s", kova_last_error(p->engine));
                fprintf(stderr, "sdl-player: %s\n", p->last_error);
            }
            const int waiting = p->device && SDL_GetQueuedAudioSize(p->device) > 0;
            /* The engine says when its audio has run out; the device then
             * plays what it holds. */
            if (audio_active(p) && !waiting && kova_audio_ended(p->engine)) p->audio_done = 1;
            /* Every packet is used and the audio played: the end comes when
             * the clock has passed the end of what was read (the last
             * pictures wait for their time until then). */
            if (r == 2 && !waiting && (!audio_active(p) || p->audio_done) &&
                kova_clock_now(p->engine) >= (int64_t)json_num(kova_status_json(p->engine), "read_end_ticks", 0)) {
                ended = 1;
                quit = 1;
            }
        }
        if (!p->paused) show_due(p, kova_clock_now(p->engine));
        if (p->show_info && SDL_TICKS_PASSED(SDL_GetTicks(), p->info_at + 250)) {
            update_info(p);
            p->dirty = 1;
        }
        if (p->dirty) render(p);
        const int ms = quit ? 0 : wait_ms(p);
        if (ms > 0 && SDL_WaitEventTimeout(&ev, ms)) quit = handle_event(p, &ev);
    }
    if (ended) {
        const char *doc = kova_status_json(p->engine);
        say("end presented %.0f dropped %.0f max_drift_ms %.3f", json_num(doc, "presented", 0),
            json_num(doc, "dropped", 0), json_num(doc, "max_drift_ms", 0));
    }

    kova_close(p->engine);
    if (p->device) SDL_CloseAudioDevice(p->device);
    if (p->overlay) SDL_DestroyTexture(p->overlay);
    for (int i = 0; i < NB_PICTURES; i++)
        if (p->pictures[i].tex) SDL_DestroyTexture(p->pictures[i].tex);
    SDL_DestroyRenderer(p->renderer);
    SDL_DestroyWindow(p->window);
    sws_freeContext(p->sws);
    free(p->conv);
    if (p->trace) fclose(p->trace);
    if (p->trace_pcm) fclose(p->trace_pcm);
    SDL_Quit();
    return 0;
}
