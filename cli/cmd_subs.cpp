// kova subs SOURCE: the cues of a source's subtitle streams, or with
// --window A B the engine's window document of one stream.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "docs.h"
#include "kova.h"
#include "timeparse.h"

namespace {

// One line of a cue text: override tags ({...}) left out, line breaks (real
// ones and ASS's \N) as " / ", other control characters as blanks.
std::string one_line(const std::string &text)
{
    // Walks the text once, byte by byte. "{\i1}Hi{\i0}\Nthere" becomes "Hi / there": both tags are
    // skipped and the \N turns into the separator.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Taken as unsigned so that the bytes of UTF-8 letters, 0x80 and above, do not count as
        // negative and fall under the control character test below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '{') {
            const size_t close = text.find('}', i + 1);
            // A brace that is not closed is no tag and stays in the output. For a closed one, i is
            // set to the closing brace and the loop's own step moves past it.
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        if (c == '\n') {
            out += " / ";
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n')) {
            out += " / ";
            // Skips the letter after the backslash. A backslash at the very end of the text has no
            // letter to test and is printed as it is.
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            out += ' ';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The dialogue text of a cue document: the Text field of the decoder's event
// line (after its eighth comma), or the whole line. A cue without decoder
// text (an event that clears the screen, a DVD subtitle's picture data) has
// nothing to print.
std::string dialogue(const std::string &cue)
{
    const std::string ass = cli::doc_string(cue, "ass");
    if (ass.empty()) return cli::doc_string(cue, "text").empty() ? "" : "[no text]";
    size_t at = 0;
    // In "0,0,Default,,0,0,0,,Hello, world" the eighth comma is the one just before "Hello".
    // Counting stops there, so the comma inside the spoken text is kept.
    for (int commas = 0; commas < 8 && at != std::string::npos; commas++) {
        at = ass.find(',', at);
        // Steps past the comma found. If it was the last character, at equals the length, for
        // which substr gives an empty string. With fewer than eight commas at stays npos and the
        // whole line is returned.
        if (at != std::string::npos) at++;
    }
    return at != std::string::npos ? ass.substr(at) : ass;
}

// The first subtitle stream, -1 when the source has none.
int first_subtitle_stream(kova_engine *e)
{
    // setup uses the result twice: as the test that there is anything to show, and as the default
    // stream for --window.
    for (int i = 0; i < kova_nb_streams(e); i++)
        if (cli::doc_string(kova_stream_json(e, i), "kind") == "subtitle") return i;
    return -1;
}

// Works in two passes: first a summary line for each subtitle stream with its number of cues, then
// the cues themselves in the engine's order.
int list_cues(kova_engine *e)
{
    const int32_t count = kova_sub_count(e);
    int current = -1;
    for (int i = 0; i < kova_nb_streams(e); i++) {
        const std::string s = kova_stream_json(e, i);
        if (cli::doc_string(s, "kind") != "subtitle") continue;
        int cues = 0;
        // Goes through all cues once per subtitle stream. A stream without cues is still listed,
        // with "0 cues".
        for (int32_t n = 0; n < count; n++) cues += kova_sub_index_at(e, n) == i ? 1 : 0;
        std::string about;
        if (const std::string lang = cli::doc_string(s, "language"); !lang.empty())
            about += " [" + cli::printable(lang) + "]";
        if (const std::string title = cli::doc_string(s, "title"); !title.empty())
            about += " \"" + cli::printable(title) + "\"";
        printf("#%d %s%s%s: %d %s\n", i, cli::doc_string(s, "codec").c_str(),
               cli::doc_int(s, "image_subtitle") ? " (bitmap)" : "", about.c_str(), cues, cues == 1 ? "cue" : "cues");
    }
    for (int32_t n = 0; n < count; n++) {
        const std::string cue = kova_sub_json(e, n);
        const int stream = static_cast<int>(cli::doc_int(cue, "stream", -1));
        // A heading is printed whenever the stream differs from that of the cue before, so cues of
        // one stream that follow each other share a heading.
        if (stream != current) {
            printf("stream #%d\n", stream);
            current = stream;
        }
        std::string what;
        // An image cue is described by its size and place, for example "[picture 300x40 at
        // 210,420]".
        if (cli::doc_string(cue, "kind") == "image")
            what = "[picture " + std::to_string(cli::doc_int(cue, "w")) + "x" + std::to_string(cli::doc_int(cue, "h")) +
                   " at " + std::to_string(cli::doc_int(cue, "x")) + "," + std::to_string(cli::doc_int(cue, "y")) + "]";
        else
            what = one_line(dialogue(cue));
        printf("  %s --> %s  %s\n", cli::clock_ms(cli::doc_int(cue, "start_ticks")).c_str(),
               cli::clock_ms(cli::doc_int(cue, "end_ticks")).c_str(), what.c_str());
    }
    return 0;
}

// Prints the engine's document for the given times unchanged and returns the exit status. The
// caller keeps the engine and closes it.
int print_window(kova_engine *e, int stream, int64_t from, int64_t to)
{
    kova_sub_count(e);  // the window never scans by itself
    std::vector<char> out(65536);
    for (;;) {
        const int32_t r = kova_sub_peek_window(e, stream, from, to, out.data(), static_cast<int32_t>(out.size()));
        if (r >= 0) {
            printf("%s\n", out.data());
            return 0;
        }
        // KOVA_E_ARG is taken to mean that the buffer is too small. It starts at 64 KiB and
        // doubles up to 64 MiB, ten doublings in all; if that size fails too, the loop ends with
        // the error below. The limit also keeps the size within the int32_t passed to the engine.
        if (r == KOVA_E_ARG && out.size() < (64u << 20)) {
            out.resize(out.size() * 2);
            continue;
        }
        // A --stream value that names no subtitle stream is found out here, by the engine's
        // answer, and not when the options are read.
        if (r == KOVA_E_RANGE) fprintf(stderr, "kova subs: stream %d is not a subtitle stream\n", stream);
        else fprintf(stderr, "kova subs: no window: %s\n", *kova_last_error(e) ? kova_last_error(e) : "too large");
        return cli::exit_failed;
    }
}

std::function<int()> setup(CLI::App &app)
{
    // The shared pointers keep the values alive for CLI11, which fills them after setup has
    // returned, and for the lambda that reads them.
    auto source = std::make_shared<std::string>();
    auto window = std::make_shared<std::vector<std::string>>();
    auto stream = std::make_shared<int>(-1);
    auto config = std::make_shared<std::string>();
    app.add_option("source", *source, "File path or URL")->required();
    app.add_option("--window", *window, "Print the window document of the cues current between two times")
        ->expected(2)
        ->check(CLI::Validator(cli::time_validator, "TIME"));
    app.add_option("--stream", *stream, "Stream of the window (default: the first subtitle stream)");
    app.add_option("--config", *config, "Engine configuration as a JSON object");
    return [source, window, stream, config] {
        int64_t from = 0, to = 0;
        // expected(2) makes CLI11 insist on two times, so a size of 2 means the option was given
        // and otherwise the list is empty.
        if (window->size() == 2) {
            // The results are not checked because the TIME validator has already tested both
            // texts.
            cli::parse_time((*window)[0], &from);
            cli::parse_time((*window)[1], &to);
            // Equal times pass and ask for the cues at a single moment. The check comes before the
            // engine is opened, so the early return has nothing to close.
            if (to < from) {
                fprintf(stderr, "kova subs: --window %s %s ends before it starts: give the earlier time first\n",
                        (*window)[0].c_str(), (*window)[1].c_str());
                return cli::exit_usage;
            }
        }
        kova_engine *e = kova_open_path(source->c_str(), config->empty() ? nullptr : config->c_str());
        if (!e) {
            fprintf(stderr, "kova: cannot open %s: %s\n", source->c_str(),
                    *kova_last_open_error() ? kova_last_open_error() : "invalid source");
            return cli::exit_failed;
        }
        int status = 0;
        // Applies with --stream as well: a source without subtitles ends here whatever index was
        // asked for.
        if (first_subtitle_stream(e) < 0) {
            fprintf(stderr, "kova subs: %s has no subtitle stream\n", source->c_str());
            status = cli::exit_failed;
        } else if (window->size() == 2) {
            // A negative --stream, the default of -1 included, means the first subtitle stream,
            // which the test above has shown to exist.
            const int index = *stream >= 0 ? *stream : first_subtitle_stream(e);
            status = print_window(e, index, from, to);
        } else {
            status = list_cues(e);
        }
        // The three branches set status and do not return, so that each of them reaches this
        // close.
        kova_close(e);
        return status;
    };
}

KOVA_COMMAND(subs_command, "subs", "List the cues of a source's subtitle streams, or one window of them", setup);

} // namespace
