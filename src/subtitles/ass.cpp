// libass: set-up with the source's attachment fonts, a font directory and
// the system fonts; the synthesized script of a subtitle stream; release.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "subtitles/cue.h"
#include "subtitles/render.h"
#include "subtitles/subtitles.h"

namespace {

constexpr uint64_t kFontBytes = 16777216;  // all disk fonts of a handle, and the largest one file
constexpr int32_t kFontFiles = 24;         // files taken from directories
constexpr int32_t kFontDirDepth = 3;       // subdirectory levels below a font directory

constexpr const char *kFontExtensions[] = {".ttf", ".otf", ".ttc", ".otc"};

// Single files tried last, in order, when libass has no automatic provider;
// then the usual font directories of Linux and Android.
constexpr const char *kSystemFontFiles[] = {
    "/System/Library/Fonts/Core/HelveticaNeue.ttc",  "/System/Library/Fonts/HelveticaNeue.ttc",
    "/System/Library/Fonts/Core/Helvetica.ttc",      "/System/Library/Fonts/Helvetica.ttc",
    "/System/Library/Fonts/Supplemental/Arial.ttf", "/System/Library/Fonts/Core/AvenirNext.ttc",
};
constexpr const char *kSystemFontDirs[] = {"/usr/share/fonts", "/system/fonts"};

// The header of scripts synthesized for streams without one of their own.
// PlayRes is the frame, so the default style is sized for it: FFmpeg's
// SRT-to-ASS header (Arial 16, outline 1, no shadow, margins 10 on a 384 x 288
// script) scaled to the frame, so the same file looks alike at every size.
constexpr char kScriptInfo[] = "[Script Info]\nScriptType: v4.00+\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n";
constexpr char kStylesFormat[] =
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";
constexpr double kDefaultLines = 288;    // script height of FFmpeg's header
constexpr double kDefaultColumns = 384;  // and its width
constexpr double kDefaultFontSize = 16;
constexpr double kDefaultMargin = 10;
constexpr char kEventsSection[] =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// libass reports through the message callback only; the engine writes no
// log. One message is read: a fallback search that found no font for a code
// point (libass repeats it on every rendering of the text).
constexpr char kNoFallback[] = "fontselect: failed to find any fallback with glyph 0x%X";

void on_message(int, const char *fmt, va_list ap, void *data)
{
    if (!data || !fmt || strncmp(fmt, kNoFallback, sizeof kNoFallback - 1) != 0) return;
    kova_glyph_gaps &gaps = static_cast<kova_engine *>(data)->subs.glyph_gaps;
    gaps.misses++;
    va_list args;
    va_copy(args, ap);
    const uint32_t cp = va_arg(args, unsigned);
    va_end(args);
    for (int32_t i = 0; i < gaps.count; i++)
        if (gaps.code[i] == cp) return;
    if (gaps.count >= KOVA_GLYPH_GAPS) return;
    gaps.code[gaps.count++] = cp;
    gaps.fresh = 1;
}

bool font_extension(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (!dot) return false;
    for (const char *ext : kFontExtensions)
        if (strcasecmp(dot, ext) == 0) return true;
    return false;
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void add_attachment_fonts(kova_engine *e)
{
    for (int i = 0; i < e->nb_streams; i++) {
        const AVStream *st = e->streams[i].st;
        if (!st || st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
        if (!st->codecpar->extradata || st->codecpar->extradata_size <= 0) continue;
        const AVDictionaryEntry *fn = av_dict_get(st->metadata, "filename", nullptr, 0);
        char name[256];
        snprintf(name, sizeof name, "%s", fn && fn->value ? fn->value : "attachment");
        if (!font_extension(name)) continue;
        // The limit of a font file on disk holds for attachments too: libass
        // keeps its own copy of every font it is given.
        if (static_cast<uint64_t>(st->codecpar->extradata_size) > kFontBytes) continue;
        ass_add_font(e->subs.ass_library, name, reinterpret_cast<const char *>(st->codecpar->extradata),
                     st->codecpar->extradata_size);
    }
}

// An automatic provider (fontconfig, CoreText, DirectWrite) answers for the
// fonts of the system; loading system files into memory is then only cost.
bool has_system_provider(ASS_Library *lib)
{
    ASS_DefaultFontProvider *list = nullptr;
    size_t n = 0;
    ass_get_available_font_providers(lib, &list, &n);
    bool found = false;
    for (size_t i = 0; i < n; i++)
        if (list[i] != ASS_FONTPROVIDER_NONE && list[i] != ASS_FONTPROVIDER_AUTODETECT) found = true;
    free(list);
    return found;
}

void configure(kova_engine *e, ASS_Renderer *r, int32_t w, int32_t h)
{
    ass_set_frame_size(r, w, h);
    ass_set_storage_size(r, w, h);
    ass_set_pixel_aspect(r, 1.0);
    ass_set_margins(r, 0, 0, 0, 0);
    ass_set_use_margins(r, 0);
    ass_set_fonts(r, e->subs.default_font[0] ? e->subs.default_font : nullptr, "sans-serif",
                  ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
}

// Writes text into the script as one line: a raw line break would end the
// Dialogue line, so it becomes ASS's hard break; carriage returns go.
void put_line_text(kova_buf *b, const char *text, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        kova_buf_put(b, text + run, i - run);
        if (c == '\n') kova_buf_puts(b, "\\N");
        run = i + 1;
    }
    kova_buf_put(b, text + run, n - run);
}

// 0xRRGGBBAA (AA opacity) as ASS writes a colour: &HAABBGGRR, AA transparency.
void put_colour(kova_buf *b, uint32_t rgba)
{
    const unsigned r = rgba >> 24, g = (rgba >> 16) & 0xFF, bl = (rgba >> 8) & 0xFF, a = 255 - (rgba & 0xFF);
    kova_buf_printf(b, "&H%02X%02X%02X%02X", a, bl, g, r);
}

// The Default style for a width x height script: the default look scaled to
// the frame, changed by the host's style settings.
void put_default_style(kova_buf *b, int32_t width, int32_t height, const kova_sub_style &st)
{
    const double line = height / kDefaultLines; // one line of the default script, in frame pixels
    // The family goes between commas: a comma or line break in it would
    // shift every field after it.
    char family[sizeof st.font];
    size_t n = 0;
    for (const char *p = st.font[0] ? st.font : "Arial"; *p && n + 1 < sizeof family; p++)
        if (*p != ',' && *p != '\n' && *p != '\r') family[n++] = *p;
    family[n] = '\0';
    kova_buf_printf(b, "Style: Default,%s,%.2f,", family, kDefaultFontSize * line * st.scale_percent / 100.0);
    put_colour(b, st.color);
    kova_buf_puts(b, ",&H000000FF,");
    put_colour(b, st.box ? st.box_color : st.outline_color);
    kova_buf_puts(b, ",");
    put_colour(b, st.box ? st.box_color : 0x000000FFu);
    const int alignment = st.position == KOVA_SUB_TOP ? 8 : st.position == KOVA_SUB_MIDDLE ? 5 : 2;
    const double margin_v = st.margin_permille >= 0 ? height * st.margin_permille / 1000.0 : kDefaultMargin * line;
    kova_buf_printf(b, ",0,0,0,0,100,100,0,0,%d,%.2f,0,%d,%d,%d,%d,1\n", st.box ? 3 : 1,
                    line * st.outline_percent / 100.0, alignment,
                    static_cast<int>(lround(kDefaultMargin * width / kDefaultColumns)),
                    static_cast<int>(lround(kDefaultMargin * width / kDefaultColumns)),
                    static_cast<int>(lround(margin_v)));
}

void put_dialogue(kova_buf *b, const kova_cue *cue, const char *src)
{
    char start[32], end[32];
    kova_ass_time(cue->start_ticks, start);
    kova_ass_time(cue->end_ticks, end);
    const char *text = cue->override;

    // A decoder event line: ReadOrder, Layer, Style, Name, MarginL, MarginR,
    // MarginV, Effect, Text (which may hold commas itself).
    const char *comma[8];
    int found = 0;
    for (const char *p = src; *p && found < 8; p++)
        if (*p == ',') comma[found++] = p;
    if (found == 8) {
        const char *layer = comma[0] + 1;
        kova_buf_puts(b, "Dialogue: ");
        put_line_text(b, layer, static_cast<size_t>(comma[1] - layer));
        kova_buf_printf(b, ",%s,%s", start, end);
        for (int f = 1; f < 7; f++) {
            kova_buf_puts(b, ",");
            put_line_text(b, comma[f] + 1, static_cast<size_t>(comma[f + 1] - comma[f] - 1));
        }
        kova_buf_puts(b, ",");
        const char *t = text ? text : comma[7] + 1;
        put_line_text(b, t, strlen(t));
        kova_buf_puts(b, "\n");
        return;
    }
    kova_buf_printf(b, "Dialogue: 0,%s,%s,Default,,0,0,0,,", start, end);
    const char *t = text ? text : src;
    put_line_text(b, t, strlen(t));
    kova_buf_puts(b, "\n");
}

} // namespace

bool kova_bitmap_codec(int codec_id)
{
    const AVCodecDescriptor *d = avcodec_descriptor_get(static_cast<AVCodecID>(codec_id));
    return d && (d->props & AV_CODEC_PROP_BITMAP_SUB);
}

void kova_ass_time(int64_t ticks, char out[32])
{
    if (ticks < 0) ticks = 0;
    const long long h = ticks / 36000000000LL;
    const long long m = (ticks / 600000000LL) % 60;
    const long long s = (ticks / 10000000LL) % 60;
    const long long cs = ((ticks / 10000LL) % 1000) / 10;
    snprintf(out, 32, "%lld:%02lld:%02lld.%02lld", h, m, s, cs);
}

bool kova_ass_own_header(const kova_stream *s)
{
    const AVCodecParameters *par = s->st ? s->st->codecpar : nullptr;
    return par && par->extradata && par->extradata_size > 0 &&
           (par->codec_id == AV_CODEC_ID_ASS || par->codec_id == AV_CODEC_ID_SSA);
}

void kova_ass_force_style(ASS_Track *track, const kova_sub_style &st)
{
    if (!track || !st.force) return;
    // The script's own units: its height stands for the frame's.
    const double lines = track->PlayResY > 0 ? track->PlayResY : 288;
    const double line = lines / kDefaultLines;
    for (int i = 0; i < track->n_styles; i++) {
        ASS_Style &s = track->styles[i];
        s.FontSize *= st.scale_percent / 100.0;
        if (st.font[0]) {
            char *name = strdup(st.font);
            if (name) {
                free(s.FontName);
                s.FontName = name;
            }
        }
        const auto ass_colour = [](uint32_t rgba) {
            return (rgba & 0xFFFFFF00u) | (255 - (rgba & 0xFF)); // libass keeps RRGGBB and transparency
        };
        s.PrimaryColour = ass_colour(st.color);
        s.OutlineColour = ass_colour(st.box ? st.box_color : st.outline_color);
        s.BackColour = st.box ? ass_colour(st.box_color) : 0x000000FFu;
        s.BorderStyle = st.box ? 3 : 1;
        s.Outline = line * st.outline_percent / 100.0;
        s.Shadow = 0;
        // libass keeps the alignment as VALIGN_* | HALIGN_*: the side stays.
        const int horizontal = s.Alignment & 3;
        s.Alignment = (horizontal ? horizontal : HALIGN_CENTER) |
                      (st.position == KOVA_SUB_TOP ? VALIGN_TOP : st.position == KOVA_SUB_MIDDLE ? VALIGN_CENTER : VALIGN_SUB);
        if (st.margin_permille >= 0) s.MarginV = static_cast<int>(lround(lines * st.margin_permille / 1000.0));
    }
}

void kova_ass_script(const kova_stream *s, int32_t width, int32_t height, kova_buf *b, const kova_sub_style *style)
{
    kova_buf_reset(b);
    const AVCodecParameters *par = s->st ? s->st->codecpar : nullptr;
    const bool own_header = kova_ass_own_header(s);
    if (own_header) {
        kova_buf_put(b, par->extradata, static_cast<size_t>(par->extradata_size));
    } else {
        kova_sub_style defaults;
        if (!style) kova_sub_style_defaults(&defaults);
        // PlayRes goes at the end of the script info, before the styles.
        kova_buf_puts(b, kScriptInfo);
        kova_buf_printf(b, "PlayResX: %d\nPlayResY: %d\n", width, height);
        kova_buf_puts(b, kStylesFormat);
        put_default_style(b, width, height, style ? *style : defaults);
        kova_buf_puts(b, "\n");
    }
    // The header may hold NUL bytes; what follows them would be lost to strstr.
    if (!b->data || !memmem(b->data, b->len, "[Events]", 8)) kova_buf_puts(b, kEventsSection);

    // The packets of a bitmap codec are pictures: only the decoder's event
    // text or the host's override can be text.
    const bool bitmap = par && kova_bitmap_codec(par->codec_id);
    for (const kova_cue &cue : std::span(s->cues, s->cues ? static_cast<size_t>(s->nb_cues) : 0)) {
        if (cue.kind != 0) continue;
        const char *src = cue.ass ? cue.ass : bitmap ? nullptr : cue.text;
        if (!src || !*src) {
            if (!cue.override) continue;
            src = "";
        }
        put_dialogue(b, &cue, src);
    }
}

namespace {

// Reads the open font file fd (path names it for default_font) into libass
// when it is a regular file within the limits. 0 when added, -1 when not.
int load_font_fd(kova_engine *e, int fd, const char *path, const char *name, uint64_t *bytes_left)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return -1; // FIFOs, devices, directories
    const uint64_t size = static_cast<uint64_t>(sb.st_size);
    if (sb.st_size < 1 || size > kFontBytes || size > *bytes_left) return -1;
    char *data = static_cast<char *>(malloc(size));
    if (!data) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != size) {
        free(data);
        return -1;
    }
    ass_add_font(e->subs.ass_library, name, data, static_cast<int>(size));
    free(data);
    *bytes_left -= size;
    if (!e->subs.default_font[0]) snprintf(e->subs.default_font, sizeof e->subs.default_font, "%.500s", path);
    return 0;
}

// Non-blocking: a FIFO or a device named like a font must not stall the
// first rendering. Symbolic links to files are followed.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Symbolic links to directories are not followed: a link to "." or "/"
// (as in /proc) would multiply the walk.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct font_walk {
    kova_engine *e;
    int32_t *files_left;
    uint64_t *bytes_left;
    // The directories open above the current one: a directory met again
    // among its own ancestors (a bind mount of a parent) is a loop.
    dev_t dev[kFontDirDepth + 1];
    ino_t ino[kFontDirDepth + 1];
};

// Walks the open directory fd (its path is dir) at depth; takes fd over.
int walk_fonts(font_walk &w, int fd, const char *dir, int32_t depth)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return 0;
    }
    for (int32_t i = 0; i < depth; i++)
        if (w.dev[i] == sb.st_dev && w.ino[i] == sb.st_ino) {
            close(fd);
            return 0;
        }
    w.dev[depth] = sb.st_dev;
    w.ino[depth] = sb.st_ino;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int count = 0;
    while (*w.files_left > 0 && *w.bytes_left > 0) {
        const dirent *entry = readdir(d);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        char path[1024];
        const int n = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue; // cut paths name other files
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat lb;
            if (fstatat(dirfd(d), entry->d_name, &lb, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(lb.st_mode) ? DT_DIR : S_ISLNK(lb.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            if (depth >= kFontDirDepth) continue;
            const int sub = openat(dirfd(d), entry->d_name, kDirFlags);
            if (sub >= 0) count += walk_fonts(w, sub, path, depth + 1);
            continue;
        }
        if (!font_extension(entry->d_name)) continue;
        const int file = openat(dirfd(d), entry->d_name, kFileFlags);
        if (file < 0) continue;
        const int r = load_font_fd(w.e, file, path, entry->d_name, w.bytes_left);
        close(file);
        if (r == 0) {
            count++;
            (*w.files_left)--;
        }
    }
    closedir(d);
    return count;
}

} // namespace

int ass_load_font_file_capped(kova_engine *e, const char *path, const char *name, uint64_t *bytes_left)
{
    const int fd = open(path, kFileFlags);
    if (fd < 0) return -1;
    const int r = load_font_fd(e, fd, path, name, bytes_left);
    close(fd);
    return r;
}

int ass_load_font_dir(kova_engine *e, const char *dir, int32_t depth, int32_t *files_left, uint64_t *bytes_left)
{
    if (depth < 0 || depth > kFontDirDepth || *files_left <= 0 || *bytes_left == 0) return 0;
    // The directory named is opened even when it is a link: the host chose it.
    const int fd = open(dir, (kDirFlags & ~O_NOFOLLOW));
    if (fd < 0) return 0;
    font_walk w{e, files_left, bytes_left, {}, {}};
    return walk_fonts(w, fd, dir, depth);
}

int kova_ass_load_system_fonts(kova_engine *e, int32_t *files_left, uint64_t *bytes_left)
{
    int count = 0;
    for (const char *path : kSystemFontFiles) {
        if (access(path, R_OK) == 0 && ass_load_font_file_capped(e, path, base_name(path), bytes_left) == 0) {
            count++;
            break;
        }
    }
    if (count) return count;
    for (const char *dir : kSystemFontDirs) {
        if (access(dir, R_OK) != 0) continue;
        count += ass_load_font_dir(e, dir, 0, files_left, bytes_left);
        if (count) break;
    }
    return count;
}

int kova_ass_init(kova_engine *e, int32_t w, int32_t h)
{
    kova_subs &subs = e->subs;
    if (subs.ass_ready) {
        if (subs.ass_width == w && subs.ass_height == h) return 0;
        for (ASS_Renderer *r : subs.ass_renderer)
            if (r) configure(e, r, w, h);
        subs.ass_width = w;
        subs.ass_height = h;
        return 0;
    }
    subs.ass_library = ass_library_init();
    if (!subs.ass_library) return kova_set_err(e, KOVA_E_CODEC, "ass_library_init");
    ass_set_message_cb(subs.ass_library, on_message, e);
    subs.ass_renderer[0] = ass_renderer_init(subs.ass_library);
    if (!subs.ass_renderer[0]) {
        ass_library_done(subs.ass_library);
        subs.ass_library = nullptr;
        return kova_set_err(e, KOVA_E_CODEC, "ass_renderer_init");
    }
    subs.ass_ready = 1;

    // Attachments first: of two fonts with one family name, libass takes the
    // one added first, and a file's own fonts must win over everything else.
    add_attachment_fonts(e);
    uint64_t bytes_left = kFontBytes;
    int32_t files_left = kFontFiles;
    if (e->cfg.fonts_dir[0] && access(e->cfg.fonts_dir, R_OK) == 0)
        ass_load_font_dir(e, e->cfg.fonts_dir, 0, &files_left, &bytes_left);
    if (!subs.default_font[0] && !has_system_provider(subs.ass_library))
        kova_ass_load_system_fonts(e, &files_left, &bytes_left);

    configure(e, subs.ass_renderer[0], w, h);
    subs.ass_width = w;
    subs.ass_height = h;
    return 0;
}

ASS_Renderer *kova_ass_slot_renderer(kova_engine *e, int slot)
{
    kova_subs &subs = e->subs;
    if (!subs.ass_ready || slot < 0 || slot > 1) return nullptr;
    if (!subs.ass_renderer[slot]) {
        subs.ass_renderer[slot] = ass_renderer_init(subs.ass_library);
        if (!subs.ass_renderer[slot]) return nullptr;
        configure(e, subs.ass_renderer[slot], subs.ass_width, subs.ass_height);
    }
    return subs.ass_renderer[slot];
}

void kova_ass_close(kova_engine *e)
{
    if (!e) return;
    kova_subs &subs = e->subs;
    for (int slot = 0; slot < 2; slot++) {
        if (subs.ass_track[slot]) ass_free_track(subs.ass_track[slot]);
        subs.ass_track[slot] = nullptr;
        subs.track_stream[slot] = -1;
    }
    for (ASS_Renderer *&r : subs.ass_renderer) {
        if (r) ass_renderer_done(r);
        r = nullptr;
    }
    if (subs.ass_library) ass_library_done(subs.ass_library);
    subs.ass_library = nullptr;
    subs.ass_ready = 0;
}
