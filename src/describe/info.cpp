// The info document, chapters and attachments.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "describe/describe.h"
#include "engine/adaptive.h"

namespace {

// Null dictionary, missing key and null value all read as "", so callers can measure and print the
// result unchecked. The text belongs to the dictionary.
const char *entry(const AVDictionary *d, const char *key)
{
    const AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e && e->value ? e->value : "";
}

// The other attachment helpers follow s->st->codecpar without a check, so only records that passed
// this test may reach them.
bool is_attachment(const kova_stream *s)
{
    return s->st && s->st->codecpar && s->st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT;
}

// The n-th attachment record in table order, or null.
const kova_stream *nth_attachment(const kova_engine *e, int n)
{
    if (n < 0) return nullptr;
    for (int i = 0; i < e->nb_streams; i++) {
        if (!is_attachment(&e->streams[i])) continue;
        // n counts down over attachments only: with attachments at table positions 3 and 5, n = 1
        // drops to 0 at position 3 and returns the record at 5.
        if (n-- == 0) return &e->streams[i];
    }
    return nullptr;
}

int attachment_size(const kova_stream *s)
{
    const AVCodecParameters *par = s->st->codecpar;
    return par->extradata && par->extradata_size > 0 ? par->extradata_size : 0;
}

const AVChapter *chapter_at(const kova_engine *e, unsigned i)
{
    return e->fmt && i < e->fmt->nb_chapters && e->fmt->chapters ? e->fmt->chapters[i] : nullptr;
}

// Each builder claims all the room it needs first, so that a shortage of
// memory gives no array at all instead of a cut one.
char *build_chapters(const kova_engine *e)
{
    const unsigned n = e->fmt ? e->fmt->nb_chapters : 0;
    // 3 covers the two brackets with one to spare. The 96 per chapter covers 39 characters of keys
    // and punctuation plus two 64-bit numbers of up to 20 characters each, 79 in all.
    size_t room = 3;
    for (unsigned i = 0; i < n; i++)
        if (const AVChapter *c = chapter_at(e, i)) room += 96 + kova_describe_json_room(entry(c->metadata, "title"));
    kova_buf b{};
    if (!kova_describe_reserve(&b, room)) {
        kova_buf_free(&b);
        return nullptr;
    }
    kova_buf_puts(&b, "[");
    bool first = true;
    for (unsigned i = 0; i < n; i++) {
        const AVChapter *c = chapter_at(e, i);
        if (!c) continue;
        // The comma depends on what was written, not on i, because a null chapter entry is skipped
        // and may be the first one.
        kova_buf_puts(&b, first ? "{\"title\":" : ",{\"title\":");
        first = false;
        kova_buf_json_str(&b, entry(c->metadata, "title"));
        kova_buf_printf(&b, ",\"start_ticks\":%lld,\"end_ticks\":%lld}",
                        static_cast<long long>(kova_pts(e, c->time_base, c->start)),
                        static_cast<long long>(kova_pts(e, c->time_base, c->end)));
    }
    kova_buf_puts(&b, "]");
    // The buffer is not freed here: its memory passes to the caller, which keeps it as the cached
    // string and releases it with free().
    return b.data;
}

char *build_attachments(const kova_engine *e)
{
    size_t room = 3;
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream *s = &e->streams[i];
        if (is_attachment(s))
            room += 96 + kova_describe_json_room(entry(s->st->metadata, "filename")) +
                    kova_describe_json_room(entry(s->st->metadata, "mimetype"));
    }
    kova_buf b{};
    if (!kova_describe_reserve(&b, room)) {
        kova_buf_free(&b);
        return nullptr;
    }
    kova_buf_puts(&b, "[");
    bool first = true;
    for (int i = 0; i < e->nb_streams; i++) {
        const kova_stream *s = &e->streams[i];
        if (!is_attachment(s)) continue;
        // "index" is the position in the stream table, not the attachment's ordinal n that
        // kova_attachment_field and kova_attachment_data take.
        kova_buf_printf(&b, "%s{\"index\":%d,\"filename\":", first ? "" : ",", i);
        first = false;
        kova_buf_json_str(&b, entry(s->st->metadata, "filename"));
        kova_buf_puts(&b, ",\"mimetype\":");
        kova_buf_json_str(&b, entry(s->st->metadata, "mimetype"));
        kova_buf_printf(&b, ",\"bytes\":%lld}", static_cast<long long>(attachment_size(s)));
    }
    kova_buf_puts(&b, "]");
    return b.data;
}

// The variants of an adaptive source (engine/adaptive.h), in index order.
// One plays when it holds the selected video stream, or the selected audio
// stream when no video is selected.
bool variants_into(const kova_engine *e, kova_buf *b)
{
    const kova_adaptive *a = e->adaptive;
    // Without variants the key is left out altogether, which counts as success.
    if (!a || a->variants.empty()) return true;
    const int playing_stream = e->sel_video >= 0 ? e->sel_video : e->sel_audio;
    // v.streams is compared with the AVStream's own index, so the selected table position is first
    // turned into its AVStream. A selection outside the table, or a record without an AVStream,
    // marks no variant by this test.
    const AVStream *playing = playing_stream >= 0 && playing_stream < e->nb_streams ? e->streams[playing_stream].st : nullptr;
    // The opening text is 13 characters long.
    if (!kova_describe_reserve(b, 16)) return false;
    kova_buf_puts(b, ",\"variants\":[");
    bool first = true;
    for (const kova_variant &v : a->variants) {
        bool is_playing = false;
        // This is the fallback answer, and variants that share a stream can all pass it. It is
        // replaced below whenever kova_variant_playing names a variant.
        for (int32_t i : v.streams)
            if (playing && playing->index == i) is_playing = true;
        const size_t room = 320 + kova_describe_json_room(v.type.c_str()) + kova_describe_json_room(v.codecs.c_str()) +
                            kova_describe_json_room(v.audio_group.c_str()) +
                            kova_describe_json_room(v.audio_language.c_str());
        // Giving up here leaves the array open in b; kova_info_json then discards the whole
        // document.
        if (!kova_describe_reserve(b, room)) return false;
        kova_buf_printf(b, "%s{\"index\":%d,", first ? "" : ",", v.index);
        first = false;
        // An empty type drops its key, whereas empty codecs, audio group and language are still
        // written as "".
        if (!v.type.empty()) {
            kova_buf_puts(b, "\"type\":");
            kova_buf_json_str(b, v.type.c_str());
            kova_buf_puts(b, ",");
        }
        kova_buf_printf(b, "\"bandwidth\":%lld,\"width\":%d,\"height\":%d,\"frame_rate\":%.3f,\"codecs\":",
                        static_cast<long long>(v.bandwidth), v.width, v.height, v.frame_rate);
        kova_buf_json_str(b, v.codecs.c_str());
        kova_buf_puts(b, ",\"audio_group\":");
        kova_buf_json_str(b, v.audio_group.c_str());
        kova_buf_puts(b, ",\"audio_language\":");
        kova_buf_json_str(b, v.audio_language.c_str());
        // A switch keeps the selected streams: the variant whose packets
        // they get is the one that plays.
        if (kova_variant_playing(e) >= 0) is_playing = kova_variant_playing(e) == v.index;
        kova_buf_printf(b, ",\"playing\":%s}", is_playing ? "true" : "false");
    }
    // This bracket and the last brace of info_into have no claim of their own; they use what the
    // last variant's 320 characters leave over.
    kova_buf_puts(b, "]");
    return true;
}

// Writes the info document into b; false when memory ran out part-way.
bool info_into(kova_engine *e, kova_buf *b)
{
    // The context may be null. The document keeps its shape then, with empty names and zeros in
    // place of the container's values.
    const AVFormatContext *fmt = e->fmt;
    const char *format_name = fmt && fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
    const char *title = fmt ? entry(fmt->metadata, "title") : "";
    // When the caches could not be built, the document goes out with empty arrays instead of
    // failing.
    const char *chapters = e->chapters_json ? e->chapters_json : "[]";
    const char *attachments = e->attachments_json ? e->attachments_json : "[]";

    size_t head = 512 + kova_describe_json_room(format_name) + kova_describe_json_room(title) + strlen(chapters) + strlen(attachments);
    if (!kova_describe_reserve(b, head)) return false;
    kova_buf_puts(b, "{\"format\":{\"format_name\":");
    kova_buf_json_str(b, format_name);
    kova_buf_puts(b, ",\"title\":");
    kova_buf_json_str(b, title);
    kova_buf_printf(b, ",\"duration_ticks\":%lld,\"bitrate\":%lld,\"start_time_ticks\":%lld,\"nb_streams\":%d,"
                       "\"probe_score\":%d,\"live\":%s},\"chapters\":",
                    static_cast<long long>(e->duration_ticks), static_cast<long long>(fmt ? fmt->bit_rate : 0),
                    static_cast<long long>(e->start_time_ticks), e->nb_streams, fmt ? fmt->probe_score : 0,
                    e->adaptive && e->adaptive->live ? "true" : "false");
    kova_buf_puts(b, chapters);
    kova_buf_puts(b, ",\"attachments\":");
    kova_buf_puts(b, attachments);
    kova_buf_puts(b, ",\"streams\":[");
    for (int i = 0; i < e->nb_streams; i++) {
        if (i > 0) {
            // kova_stream_json_into claims room for its own object only, so the separator needs
            // its own claim.
            if (!kova_describe_reserve(b, 1)) return false;
            kova_buf_puts(b, ",");
        }
        if (kova_stream_json_into(e, b, i) != 0) return false;
    }
    // Covers the selection and the byte count, about 140 characters at their longest, and also the
    // final brace when no variants follow.
    if (!kova_describe_reserve(b, 256)) return false;
    kova_buf_printf(b, "],\"selected\":{\"video\":%d,\"audio\":%d,\"sub_primary\":%d,\"sub_secondary\":%d},"
                       "\"bytes_read\":%lld",
                    e->sel_video, e->sel_audio, e->sel_sub_primary, e->sel_sub_secondary,
                    static_cast<long long>(e->bytes_read));
    // The variants follow when the source has any.
    if (!variants_into(e, b)) return false;
    kova_buf_puts(b, "}");
    return true;
}

} // namespace

int kova_describe_build_caches(kova_engine *e)
{
    if (!e) return KOVA_E_ARG;
    // The arrays are kept as a pair and, once built, stay as they are until kova_describe_release
    // drops them.
    if (e->chapters_json && e->attachments_json) return 0;
    // Only one of the two can be set here; it is dropped so that both are built anew. free()
    // accepts the null one.
    free(e->chapters_json);
    free(e->attachments_json);
    e->chapters_json = build_chapters(e);
    e->attachments_json = build_attachments(e);
    if (e->chapters_json && e->attachments_json) return 0;
    // One array without the other is not kept: both go back to null, which makes the next call try
    // again.
    free(e->chapters_json);
    free(e->attachments_json);
    e->chapters_json = e->attachments_json = nullptr;
    return KOVA_E_NOMEM;
}

KOVA_EXPORT const char *kova_info_json(kova_engine *e) noexcept
{
    if (!e) return "{}";
    // The result is ignored on purpose of the fallback in info_into: a failed build only empties
    // the two arrays.
    kova_describe_build_caches(e);
    // doc_buf is shared with kova_stream_json, so either call overwrites the text an earlier one
    // returned. Callers must copy what they want to keep.
    kova_buf_reset(&e->doc_buf);
    if (!info_into(e, &e->doc_buf)) {
        // Drops the half-written document, so that the host gets either complete JSON or "{}".
        kova_buf_reset(&e->doc_buf);
        return "{}";
    }
    return kova_buf_text(&e->doc_buf, "{}");
}

KOVA_EXPORT int kova_chapter_count(const kova_engine *e) noexcept
{
    if (!e || !e->fmt) return 0;
    const unsigned n = e->fmt->nb_chapters;
    const unsigned min = e->cfg.chapters_min > 0 ? static_cast<unsigned>(e->cfg.chapters_min) : 0u;
    // A source with fewer chapters than chapters_min reports none: with a minimum of 2, a single
    // chapter counts as 0. The info document does not apply this limit and still lists it.
    if (n < min) return 0;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

KOVA_EXPORT const char *kova_chapter_field(kova_engine *e, int index, const char *key) noexcept
{
    // The bound is the reported count, so chapters hidden by chapters_min cannot be read here
    // either.
    if (!e || index < 0 || !key || index >= kova_chapter_count(e)) return "";
    const AVChapter *c = chapter_at(e, static_cast<unsigned>(index));
    if (!c) return "";
    // The chapter and attachment getters share field_buf, so a returned text lasts until the next
    // field is read. The reset sits inside each branch: an unknown key returns "" and leaves the
    // earlier text alone.
    kova_buf *b = &e->field_buf;
    if (strcmp(key, "title") == 0) {
        kova_buf_reset(b);
        kova_buf_puts(b, entry(c->metadata, "title"));
    } else if (strcmp(key, "start_ticks") == 0) {
        kova_buf_reset(b);
        kova_buf_printf(b, "%lld", static_cast<long long>(kova_pts(e, c->time_base, c->start)));
    } else if (strcmp(key, "end_ticks") == 0) {
        kova_buf_reset(b);
        kova_buf_printf(b, "%lld", static_cast<long long>(kova_pts(e, c->time_base, c->end)));
    } else if (strcmp(key, "id") == 0) {
        kova_buf_reset(b);
        kova_buf_printf(b, "%lld", static_cast<long long>(c->id));
    } else {
        return "";
    }
    return kova_buf_text(b, "");
}

KOVA_EXPORT int kova_attachment_count(const kova_engine *e) noexcept
{
    if (!e) return 0;
    int n = 0;
    // Uses the same test and order as nth_attachment, so the valid values of n are exactly 0 to
    // the count minus 1.
    for (int i = 0; i < e->nb_streams; i++)
        if (is_attachment(&e->streams[i])) n++;
    return n;
}

KOVA_EXPORT const char *kova_attachment_field(kova_engine *e, int n, const char *key) noexcept
{
    if (!e || !key) return "";
    const kova_stream *s = nth_attachment(e, n);
    if (!s) return "";
    kova_buf *b = &e->field_buf;
    // These two keys are also the names of the metadata tags, so key is passed straight on to the
    // lookup.
    if (strcmp(key, "filename") == 0 || strcmp(key, "mimetype") == 0) {
        kova_buf_reset(b);
        kova_buf_puts(b, entry(s->st->metadata, key));
    } else if (strcmp(key, "bytes") == 0) {
        kova_buf_reset(b);
        kova_buf_printf(b, "%d", attachment_size(s));
    } else if (strcmp(key, "stream") == 0) {
        kova_buf_reset(b);
        // This is the AVStream's index in the container, while the info document's "index" is the
        // table position.
        kova_buf_printf(b, "%d", s->st->index);
    } else {
        return "";
    }
    return kova_buf_text(b, "");
}

KOVA_EXPORT int64_t kova_attachment_data(const kova_engine *e, int n, void *dst, size_t cap) noexcept
{
    if (!e) return KOVA_E_RANGE;
    const kova_stream *s = nth_attachment(e, n);
    if (!s) return KOVA_E_RANGE;
    const int size = attachment_size(s);
    // Copies all or nothing, and the full size is returned either way. A host can ask with a null
    // dst, allocate, and call again: for 70000 bytes and a cap of 65536 the result is 70000 and
    // dst stays untouched.
    if (dst && size > 0 && cap >= static_cast<size_t>(size)) memcpy(dst, s->st->codecpar->extradata, static_cast<size_t>(size));
    return size;
}

void kova_describe_release(kova_engine *e)
{
    if (!e) return;
    free(e->chapters_json);
    free(e->attachments_json);
    // Null pointers make a second release harmless and let kova_describe_build_caches build again.
    e->chapters_json = e->attachments_json = nullptr;
}
