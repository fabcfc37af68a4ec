// kova info SOURCE: what the engine sees in a source.
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "commands.h"
#include "docs.h"
#include "kova.h"
#include "timeparse.h"

namespace {

// The engine's documents are read with the tool's small reader: members
// that are missing or of another type read as the fallback.
long long num(const std::string &obj, const char *key, long long fallback = 0)
{
    // The fallback is 0 unless a caller passes its own. Index look-ups pass -1, since a missing
    // index read as 0 would pass for stream 0.
    return cli::doc_int(obj, key, fallback);
}

std::string text(const std::string &obj, const char *key)
{
    return cli::doc_string(obj, key);
}

// An object member, or "" when it is missing or not an object.
std::string object(const std::string &obj, const char *key)
{
    // The first character of the raw text decides: a JSON null, an array or a number gives "" just
    // as a missing member does. Callers therefore need one test, empty(), before they read the
    // parts inside.
    std::string raw = cli::doc_raw(obj, key);
    return !raw.empty() && raw.front() == '{' ? raw : std::string();
}

// Builds the HDR part of a video line from the stream's hdr object. The transfer is written in any
// case; mastering, cll and dovi are added when their objects are present, so a source with a
// transfer alone gives a short text.
std::string hdr_line(const std::string &hdr)
{
    std::string line = "hdr " + text(hdr, "transfer");
    if (const std::string m = object(hdr, "mastering"); !m.empty()) {
        // luminances come in units of 1/10000 cd/m2
        char range[96];
        // With min_lum 50 and max_lum 10000000 this gives " mastering 0.005-1000 cd/m2". %g drops
        // trailing zeros and keeps both ends short, well within the 96 bytes.
        snprintf(range, sizeof range, " mastering %g-%g cd/m2", static_cast<double>(num(m, "min_lum")) / 10000,
                 static_cast<double>(num(m, "max_lum")) / 10000);
        line += range;
    }
    // A max_cll of 1000 and a max_fall of 400 read as " cll 1000/400".
    if (const std::string c = object(hdr, "cll"); !c.empty())
        line += " cll " + std::to_string(num(c, "max_cll")) + "/" + std::to_string(num(c, "max_fall"));
    // Profile and level are joined by a dot: profile 8 at level 6 reads as " dovi 8.6".
    if (const std::string d = object(hdr, "dovi"); !d.empty())
        line += " dovi " + std::to_string(num(d, "profile")) + "." + std::to_string(num(d, "level"));
    return line;
}

// The chroma subsampling of a pixel format by FFmpeg's name: "4:2:0" and
// the like for YUV, "rgb" and "gray" for formats without chroma planes to
// subsample; "" when FFmpeg does not know the name.
std::string chroma(const std::string &pix_fmt)
{
    // An unknown name becomes AV_PIX_FMT_NONE, for which FFmpeg has no descriptor, so the null
    // test below covers it.
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(av_get_pix_fmt(pix_fmt.c_str()));
    if (!d) return "";
    // This test has to come before the shifts are looked at: RGB formats have three components and
    // shifts of 0, and would otherwise be called 4:4:4.
    if (d->flags & AV_PIX_FMT_FLAG_RGB) return "rgb";
    // Two components are gray with alpha, such as ya8, so the limit is three and not two.
    if (d->nb_components < 3) return "gray";
    // The shifts say how often chroma is halved against luma in each direction. With w = 1 and h =
    // 1 a 1920x1080 picture has 960x540 chroma planes, which is 4:2:0; with h = 0 it has 960x1080,
    // which is 4:2:2.
    const int w = d->log2_chroma_w, h = d->log2_chroma_h;
    if (w == 0 && h == 0) return "4:4:4";
    if (w == 1 && h == 0) return "4:2:2";
    if (w == 1 && h == 1) return "4:2:0";
    if (w == 2 && h == 0) return "4:1:1";
    if (w == 2 && h == 2) return "4:1:0";
    if (w == 0 && h == 1) return "4:4:0";
    // A pair of shifts without a name in this list gives "", and print_stream then leaves the
    // chroma part out.
    return "";
}

// The attachment object of stream index in the info document, or "".
std::string attachment_of(const std::vector<std::string> &attachments, long long index)
{
    // An entry without an index reads as -1 and so cannot be taken for the attachment of stream 0.
    for (const std::string &a : attachments)
        if (num(a, "index", -1) == index) return a;
    return "";
}

// Whether stream index is one the engine plays by default.
bool selected(const std::string &selection, long long index)
{
    // The selection holds one stream index per role. A role that is missing reads as -1, which
    // matches no real stream index.
    for (const char *which : {"video", "audio", "sub_primary", "sub_secondary"})
        if (num(selection, which, -1) == index) return true;
    return false;
}

// Collects one stream's line in a string and prints it at the end. Parts that depend on the kind
// come first, then those common to all kinds: bit rate, language, title and flags. Text taken from
// the source's tags, such as title and language, goes through cli::printable before it reaches the
// terminal.
void print_stream(const std::string &s, const std::vector<std::string> &attachments, const std::string &selection)
{
    std::string kind = text(s, "kind");
    const std::string attachment = attachment_of(attachments, num(s, "index", -1));
    // The attachments list wins over the kind the stream itself states, so a stream listed there
    // shows its MIME type and not a picture size or sample rate.
    if (!attachment.empty()) kind = "attachment";
    std::string line = "  #" + std::to_string(num(s, "index", -1)) + " " + kind + " " + text(s, "codec");
    if (!attachment.empty()) {
        const std::string mime = text(attachment, "mimetype");
        line += " " + (mime.empty() ? std::string("(no MIME type)") : cli::printable(mime));
    } else if (kind == "video") {
        line += " " + std::to_string(num(s, "width")) + "x" + std::to_string(num(s, "height")) + " " +
                text(s, "fps") + " fps sar " + text(s, "sar");
        if (const std::string pix_fmt = text(s, "pix_fmt_name"); !pix_fmt.empty()) {
            line += " " + pix_fmt;
            // A pixel format FFmpeg cannot name still has its name printed, just without a chroma
            // part.
            if (const std::string c = chroma(pix_fmt); !c.empty()) line += " chroma " + c;
        }
        line += " " + std::to_string(num(s, "bit_depth")) + "-bit";
        if (const std::string h = object(s, "hdr"); !h.empty()) line += " " + hdr_line(h);
        if (num(s, "hdr10plus_present")) line += " hdr10+";
    } else if (kind == "audio") {
        line += " " + std::to_string(num(s, "sample_rate")) + " Hz " + text(s, "layout");
    } else if (kind == "subtitle") {
        if (num(s, "image_subtitle")) line += " (bitmap)";
        if (num(s, "external")) line += " file " + cli::printable(text(s, "file"));
    }
    // Integer division cuts the rate down to whole kilobits: 128500 prints as 128 kb/s. A rate
    // that is missing or 0 is left out.
    if (const long long br = num(s, "bit_rate"); br > 0) line += " " + std::to_string(br / 1000) + " kb/s";
    if (const std::string lang = text(s, "language"); !lang.empty()) line += " [" + cli::printable(lang) + "]";
    if (const std::string title = text(s, "title"); !title.empty()) line += " \"" + cli::printable(title) + "\"";
    // disposition is a set of bits, of which the lowest marks a default stream, as in FFmpeg.
    // Other bits may be set beside it, hence the mask and not a comparison.
    if (num(s, "disposition") & 1) line += " default";
    if (num(s, "forced")) line += " forced";
    if (selected(selection, num(s, "index", -1))) line += " (selected)";
    printf("%s\n", line.c_str());
}

// The variants of an HLS or DASH source, one line each.
void print_variants(const std::string &doc)
{
    const std::vector<std::string> variants = cli::doc_items(cli::doc_raw(doc, "variants"));
    // Without variants not even the heading is printed, so a plain file shows no such section.
    if (variants.empty()) return;
    printf("variants: %zu\n", variants.size());
    for (const std::string &v : variants) {
        std::string line = "  #" + std::to_string(num(v, "index", -1));
        if (const std::string type = text(v, "type"); !type.empty()) line += " " + type;
        line += " " + std::to_string(num(v, "bandwidth") / 1000) + " kb/s";
        // The width alone decides whether the size is shown, as a variant may come without one.
        if (num(v, "width") > 0) line += " " + std::to_string(num(v, "width")) + "x" + std::to_string(num(v, "height"));
        // The rate may have a fraction, which num would not keep, so the raw JSON number is parsed
        // as a double: 29.97 prints as " 29.97 fps". Raw text that is no number parses as 0 and is
        // left out.
        if (const std::string fps = cli::doc_raw(v, "frame_rate"); !fps.empty() && strtod(fps.c_str(), nullptr) > 0) {
            char rate[32];
            snprintf(rate, sizeof rate, " %g fps", strtod(fps.c_str(), nullptr));
            line += rate;
        }
        if (const std::string codecs = text(v, "codecs"); !codecs.empty()) line += " " + cli::printable(codecs);
        if (const std::string group = text(v, "audio_group"); !group.empty()) line += " audio " + cli::printable(group);
        if (const std::string lang = text(v, "audio_language"); !lang.empty()) line += " [" + cli::printable(lang) + "]";
        // playing is a JSON boolean, so its raw text is compared; a number 1 would not count.
        if (cli::doc_raw(v, "playing") == "true") line += " playing";
        printf("%s\n", line.c_str());
    }
}

// Prints the readable report and returns the exit status. The engine stays open, as the caller
// closes it.
int print_info(const char *source, kova_engine *e)
{
    const std::string doc = kova_info_json(e);
    // The shortest object, "{}", has two characters. The test stands before the first printf, so a
    // failure leaves standard output empty.
    if (doc.size() < 2 || doc.front() != '{') {
        fprintf(stderr, "kova: the engine's info document cannot be read\n");
        return cli::exit_failed;
    }
    const std::string format = object(doc, "format");

    printf("source:   %s\n", source);
    printf("format:   %s", text(format, "format_name").c_str());
    if (const std::string title = text(format, "title"); !title.empty()) printf(" \"%s\"", cli::printable(title).c_str());
    printf("\n");
    // A live source has no end to state, so the engine's duration is not asked for.
    if (cli::doc_raw(format, "live") == "true") printf("duration: unknown (live)\n");
    else printf("duration: %s\n", cli::clock_ms(kova_duration_ticks(e)).c_str());
    printf("start:    %s\n", cli::clock_ms(kova_start_time_ticks(e)).c_str());
    if (const long long br = num(format, "bitrate"); br > 0) printf("bitrate:  %lld kb/s\n", br / 1000);

    // Read before the streams because print_stream looks each stream up in this list; the same
    // list is printed again at the end.
    const std::vector<std::string> attachments = cli::doc_items(cli::doc_raw(doc, "attachments"));
    printf("streams:  %d\n", kova_nb_streams(e));
    for (const std::string &s : cli::doc_items(cli::doc_raw(doc, "streams")))
        print_stream(s, attachments, object(doc, "selected"));
    print_variants(doc);

    const std::vector<std::string> chapters = cli::doc_items(cli::doc_raw(doc, "chapters"));
    printf("chapters: %zu\n", chapters.size());
    for (size_t i = 0; i < chapters.size(); i++) {
        const std::string &c = chapters[i];
        // Chapters are numbered from 1 for the reader, while i counts from 0.
        printf("  %zu %s - %s %s\n", i + 1, cli::clock_ms(num(c, "start_ticks")).c_str(),
               cli::clock_ms(num(c, "end_ticks")).c_str(), cli::printable(text(c, "title")).c_str());
    }

    if (!attachments.empty()) {
        printf("attachments: %zu\n", attachments.size());
        for (const std::string &a : attachments)
            printf("  #%lld %s %s %lld bytes\n", num(a, "index", -1), cli::printable(text(a, "filename")).c_str(),
                   cli::printable(text(a, "mimetype")).c_str(), num(a, "bytes"));
    }
    return 0;
}

std::function<int()> setup(CLI::App &app)
{
    // CLI11 keeps references to these values and fills them when it parses, after setup has
    // returned. They live on the heap, and the returned lambda shares their ownership, so they
    // last until the command runs.
    auto source = std::make_shared<std::string>();
    auto json_out = std::make_shared<bool>(false);
    app.add_option("source", *source, "File path or URL")->required();
    auto config = std::make_shared<std::string>();
    app.add_flag("--json", *json_out, "Print the engine's info document unchanged");
    app.add_option("--config", *config, "Engine configuration as a JSON object (timeouts, TLS, headers)");
    return [source, json_out, config] {
        // An empty --config is passed as a null pointer, not as an empty string that would have to
        // be read as JSON.
        kova_engine *e = kova_open_path(source->c_str(), config->empty() ? nullptr : config->c_str());
        // Without an engine there is no kova_last_error to ask, so the reason comes from
        // kova_last_open_error, with a general text when that is empty.
        if (!e) {
            fprintf(stderr, "kova: cannot open %s: %s\n", source->c_str(),
                    *kova_last_open_error() ? kova_last_open_error() : "invalid source");
            return cli::exit_failed;
        }
        int status = 0;
        if (*json_out) printf("%s\n", kova_info_json(e));
        else status = print_info(source->c_str(), e);
        // Both kinds of output end here, so the engine is closed once whatever the status.
        kova_close(e);
        return status;
    };
}

KOVA_COMMAND(info_command, "info", "Describe a source: format, streams, chapters, attachments", setup);

} // namespace
