// The code-page fallback of text subtitles, decided per cue. FFmpeg's own
// fallback (sub_charenc) recodes every packet of a stream, valid UTF-8 too,
// and drops decoded text that is not UTF-8.
#include "subtitles/charset.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/av.h"

namespace {

// Rewrites the payload of a text subtitle packet as UTF-8 when it is not UTF-8 already.
// kova_sub_recode first filters out streams and packets it does not handle, then asks valid_utf8
// about the whole payload, because one bad byte is enough to have all of it read as a single-byte
// code page. Each input byte then becomes one code point, which put_utf8 appends to the new
// packet.
bool valid_utf8(const uint8_t *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        // Zero marks a byte that cannot start a character: stray continuation bytes, 0xC0 and 0xC1
        // (overlong forms) and 0xF5 upwards (past U+10FFFF).
        const size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; k++)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        // After 0xE0 a low second byte is an overlong form; after 0xED a high one is a surrogate.
        if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) return false;
        if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) return false;
        i += len;
    }
    return true;
}

// Windows-1252 at 0x80..0x9F; 0 where it defines no character.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Covers code points up to U+FFFF, enough for the table above and for plain bytes. 0x20AC gives E2
// 82 AC.
size_t put_utf8(uint8_t *out, unsigned cp)
{
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
}

} // namespace

bool kova_sub_recode(const AVCodecParameters *par, const AVPacket *pkt, AVPacket *out)
{
    if (!par || !pkt || !out || !pkt->data || pkt->size <= 0) return false;
    const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id);
    // MP4 text samples are binary records (a length, then style boxes).
    if (!d || !(d->props & AV_CODEC_PROP_TEXT_SUB) || par->codec_id == AV_CODEC_ID_MOV_TEXT) return false;
    const auto *in = pkt->data;
    const size_t n = static_cast<size_t>(pkt->size);
    if (valid_utf8(in, n)) return false;
    bool cp1252 = true;
    // A single undefined byte switches the whole payload to Latin-1, where byte and code point are
    // equal.
    for (size_t i = 0; i < n; i++)
        if (in[i] >= 0x80 && in[i] < 0xA0 && kCp1252High[in[i] - 0x80] == 0) cp1252 = false;

    if (n > (INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) / 3) return false;
    // Room for the worst case of three bytes per input byte; the size is cut to the real length
    // below.
    if (av_new_packet(out, static_cast<int>(3 * n)) < 0) return false;
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        const unsigned c = in[i];
        const unsigned cp = cp1252 && c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c;
        len += put_utf8(out->data + len, cp);
    }
    // Once the size shrinks, this tail follows the payload, where FFmpeg's parsers expect zeroed
    // padding.
    memset(out->data + len, 0, static_cast<size_t>(out->size) - len);
    out->size = static_cast<int>(len);
    if (av_packet_copy_props(out, pkt) < 0) {
        av_packet_unref(out);
        return false;
    }
    return true;
}
