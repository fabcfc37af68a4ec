// kova play SOURCE: plays a source with the built-in fake backend.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "docs.h"
#include "timeparse.h"
#include "kova.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int)
{
    g_interrupted = 1;
}

struct play_options {
    std::string source;
    std::string start;
    std::vector<std::string> seeks;
    double rate = 1.0;
    std::string video, audio, sub;
    std::string config;
    std::string sub_style;
    std::string fake;
    bool realtime = false;
    int poll_ms = 0; // --realtime: pump every poll_ms instead of sleeping until due
    bool json = false;
    int threads = -1; // -1: as the configuration says
    int variant = -1; // -1: automatic
};

// A stream choice: an index, or "none" to play without that kind.
bool parse_choice(const std::string &text, int *out)
{
    if (text.empty()) {
        *out = -1; // leave the default
        return true;
    }
    if (text == "none") {
        *out = -2;
        return true;
    }
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (*end || v < 0 || v > 1000) return false;
    *out = static_cast<int>(v);
    return true;
}

class status_line {
public:
    explicit status_line(bool enabled) : enabled_(enabled) {}
    void draw(kova_engine *e, bool force)
    {
        if (!enabled_) return;
        int64_t now = cli::monotonic_ms();
        if (!force && now - last_ms_ < 200) return;
        last_ms_ = now;
        std::string status = kova_status_json(e);
        int64_t clock = cli::doc_int(status, "clock_ticks");
        int64_t duration = kova_duration_ticks(e);
        long long presented = cli::doc_int(status, "presented");
        long long dropped = cli::doc_int(status, "dropped");
        double drift = cli::doc_double(status, "mean_abs_drift_ms");
        std::string buffer = kova_buffer_status(e);
        long long vq = cli::doc_int(buffer, "video_packets"), aq = cli::doc_int(buffer, "audio_packets");

        constexpr int width = 24;
        int filled = duration > 0 ? static_cast<int>(width * std::min<double>(1.0, static_cast<double>(clock) / duration)) : 0;
        if (filled < 0) filled = 0;
        std::string bar(static_cast<size_t>(filled), '=');
        if (filled < width) bar += '>';
        bar.resize(width, ' ');
        const std::string out = cli::audio_out_text(status);
        fprintf(stdout, "\r[%s] %s / %s  pictures %lld  dropped %lld  drift %.1f ms  buffered %lld+%lld  %s%s\033[K",
                bar.c_str(), cli::clock_text(clock).c_str(), cli::clock_text(duration).c_str(), presented, dropped,
                drift, vq, aq, out.c_str(), subtitle_text(e, clock).c_str());
        fflush(stdout);
    }
    void finish()
    {
        if (enabled_) fputc('\n', stdout);
    }

private:
    // "  sub: TEXT" while a text cue of the primary subtitle stream is on
    // screen at the clock (its first line, cut to 40 bytes), else "".
    static std::string subtitle_text(kova_engine *e, int64_t clock)
    {
        if (kova_selected(e, 2) < 0) return "";
        char doc[4096];
        if (kova_sub_peek_window(e, -1, clock, clock, doc, sizeof doc) <= 0) return "";
        const std::vector<std::string> cues = cli::doc_items(doc);
        if (cues.empty()) return "";
        std::string text = cli::doc_string(cues[0], "text");
        const size_t cut = text.find('\n');
        if (cut != std::string::npos) text = text.substr(0, cut) + " /";
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        for (char &c : text)
            if (static_cast<unsigned char>(c) < 32) c = ' ';
        return "  sub: " + text;
    }

    bool enabled_;
    int64_t last_ms_ = 0;
};

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The real-time loop's pacing: before each pump it sleeps until the engine
// says work is due (kova_next_due_ns), at most 100 ms so that the status
// line, the seeks and the end are seen, or with --poll for a fixed time. It
// keeps the books on how late pictures were: a pump that presented one
// began this long after the moment the engine had named before it.
class pacer {
public:
    explicit pacer(int poll_ms) : poll_ms_(poll_ms) {}
    void wait(kova_engine *e)
    {
        due_ticks_ = kova_next_due_ticks(e);
        const int64_t now = monotonic_ns();
        int64_t until = now + 100000000;
        if (poll_ms_ > 0) {
            until = now + static_cast<int64_t>(poll_ms_) * 1000000;
        } else {
            const int64_t due = kova_next_due_ns(e);
            if (due >= 0 && due < until) until = due;
        }
        if (until > now) {
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(until / 1000000000);
            ts.tv_nsec = static_cast<long>(until % 1000000000);
            // A signal ends the sleep early: the loop looks at it.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            sleeps_++;
        }
        woke_ticks_ = kova_clock_now(e);
        shown_ = kova_fake_video_frames(e);
    }
    // After the pump that followed wait().
    void pumped(kova_engine *e)
    {
        if (kova_fake_video_frames(e) == shown_ || due_ticks_ < 0) return;
        const int64_t late = woke_ticks_ > due_ticks_ ? woke_ticks_ - due_ticks_ : 0;
        if (late > late_max_) late_max_ = late;
        late_sum_ += late;
        late_count_++;
    }
    std::string json() const
    {
        char text[160];
        snprintf(text, sizeof text, "{\"sleeps\":%lld,\"late_max_ms\":%.3f,\"late_mean_ms\":%.3f}",
                 static_cast<long long>(sleeps_), static_cast<double>(late_max_) * 1000.0 / KOVA_TICKS_PER_SECOND,
                 late_count_ ? static_cast<double>(late_sum_) * 1000.0 / late_count_ / KOVA_TICKS_PER_SECOND : 0.0);
        return text;
    }

private:
    int poll_ms_;
    int64_t due_ticks_ = -1, woke_ticks_ = 0;
    int shown_ = 0;
    int64_t sleeps_ = 0, late_max_ = 0, late_sum_ = 0, late_count_ = 0;
};

int run(const play_options &o)
{
    int64_t start_ticks = 0;
    if (!o.start.empty()) cli::parse_time(o.start, &start_ticks);
    std::vector<int64_t> seeks;
    for (const auto &s : o.seeks) {
        int64_t t = 0;
        cli::parse_time(s, &t);
        seeks.push_back(t);
    }
    int v, a, s;
    if (!parse_choice(o.video, &v) || !parse_choice(o.audio, &a) || !parse_choice(o.sub, &s)) {
        fprintf(stderr, "kova play: a stream choice is an index or \"none\"\n");
        return cli::exit_usage;
    }

    kova_engine *e = kova_open_path(o.source.c_str(), o.config.empty() ? nullptr : o.config.c_str());
    if (!e) {
        fprintf(stderr, "kova: cannot open %s: %s\n", o.source.c_str(),
                *kova_last_open_error() ? kova_last_open_error() : "invalid source");
        return cli::exit_failed;
    }
    auto fail = [e](const char *what) {
        fprintf(stderr, "kova play: %s: %s\n", what, *kova_last_error(e) ? kova_last_error(e) : "failed");
        kova_close(e);
        return cli::exit_failed;
    };
    // Real-time pacing: the clock follows the system clock, read from now on.
    if (o.realtime) kova_set_config(e, "{\"clock_system\":true}");
    // Decoders open on first use, so the thread count set here still applies.
    if (o.threads >= 0) kova_set_config(e, ("{\"sw_threads\":" + std::to_string(o.threads) + "}").c_str());
    if (!o.sub_style.empty() && (o.sub_style[0] != '{' ||
                                 kova_set_config(e, ("{\"sub_style\":" + o.sub_style + "}").c_str()) != 0)) {
        fprintf(stderr, "kova play: --sub-style takes a JSON object\n");
        kova_close(e);
        return cli::exit_usage;
    }
    if (kova_install_fake_backend(e, o.fake.empty() ? nullptr : o.fake.c_str()) != 0) return fail("fake backend");
    if ((v != -1 || a != -1 || s != -1) && kova_select(e, v, a, s, -1) != 0) return fail("select");
    if (o.variant >= 0 && kova_select_variant(e, o.variant) != 0) return fail("variant");
    if (o.rate != 1.0 && kova_set_rate(e, o.rate) != 0) {
        fprintf(stderr, "kova play: rate must be above 0 and at most 8\n");
        kova_close(e);
        return cli::exit_usage;
    }
    // Sound plays at the rate too, its pitch kept.
    if (o.rate != 1.0) kova_set_config(e, "{\"audio_tempo\":true}");
    if (start_ticks > 0 && kova_seek(e, start_ticks, 0) != 0) return fail("seek");

    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);

    const bool tty = isatty(STDOUT_FILENO) && !o.json;
    status_line line(tty);
    kova_play(e);
    size_t next_seek = 0;
    int64_t resumed_at = start_ticks;
    int errors = 0;
    int result = 0;
    int64_t tail_deadline_ms = 0;
    int64_t tail_clock = 0;
    pacer pace(o.poll_ms);
    bool first = true;
    while (!g_interrupted) {
        // Budget 0 runs up to 128 passes per call; while a seek waits for its
        // moment a 1 ms budget keeps the calls short enough to catch it.
        const int budget = o.realtime ? 0 : next_seek < seeks.size() ? 1 : 0;
        if (o.realtime && !first) pace.wait(e);
        first = false;
        int r = kova_pump(e, budget);
        if (o.realtime) pace.pumped(e);
        if (r < 0) {
            // A decoding error is reported and playback goes on with the next
            // packet; only a stream of them ends the run.
            if (++errors >= 1000) {
                result = cli::exit_failed;
                break;
            }
        } else if (r == 0) {
            errors = 0;
        }
        const bool finished = r == 2;
        if (next_seek < seeks.size() && (finished || kova_clock_now(e) >= resumed_at + KOVA_TICKS_PER_SECOND)) {
            if (kova_seek(e, seeks[next_seek], 0) != 0) fprintf(stderr, "\nkova play: seek: %s\n", kova_last_error(e));
            resumed_at = kova_last_seek_landed_ticks(e);
            next_seek++;
            continue;
        }
        line.draw(e, finished);
        if (finished) {
            // The engine reports the end while a last picture still waits for
            // its time; the run gives it that time (bounded) to show it. A
            // fast run does so too while the clock still moves (the audio
            // ended before the video and the system clock took over), so
            // that it shows every picture a paced run shows.
            const int64_t clock = kova_clock_now(e);
            const bool moving = o.realtime || tail_deadline_ms == 0 || clock != tail_clock;
            tail_clock = clock;
            if (moving && clock < kova_duration_ticks(e)) {
                if (tail_deadline_ms == 0) tail_deadline_ms = cli::monotonic_ms() + 2000;
                if (cli::monotonic_ms() < tail_deadline_ms) {
                    if (!o.realtime) usleep(1000);
                    continue;
                }
            }
            break;
        }
    }
    line.draw(e, true);
    line.finish();

    if (result != 0) fprintf(stderr, "kova play: %s\n", kova_last_error(e));
    std::string status = kova_status_json(e);
    std::string log = kova_fake_log_json(e);
    // The status document only when asked for: plain output stays plain in
    // a pipe too.
    if (o.json) {
        printf("{\"status\":%s,\"fake\":%s%s}\n", status.c_str(), cli::fake_log_summary(log).c_str(),
               o.realtime ? (",\"realtime\":" + pace.json()).c_str() : "");
    } else {
        std::string cut;
        if (cli::doc_int(status, "cut_short") == 1)
            cut = "; the source ends at " + cli::clock_text(cli::doc_int(status, "read_end_ticks")) +
                  " of its stated " + cli::clock_text(kova_duration_ticks(e)) + " (cut short)";
        printf("presented %lld pictures (%lld dropped), %lld audio writes, mean drift %.3f ms%s%s\n",
               static_cast<long long>(cli::doc_int(status, "presented")),
               static_cast<long long>(cli::doc_int(status, "dropped")),
               static_cast<long long>(cli::doc_int(log, "audio_writes")), cli::doc_double(status, "mean_abs_drift_ms"),
               cut.c_str(), g_interrupted ? " (interrupted)" : "");
    }
    kova_close(e);
    return g_interrupted ? 130 : result;
}

std::function<int()> setup(CLI::App &app)
{
    auto o = std::make_shared<play_options>();
    app.add_option("source", o->source, "File path or URL")->required();
    app.add_option("--start", o->start, "Start at this time (12.5, mm:ss or hh:mm:ss.ms)")->check(CLI::Validator(cli::time_validator, "TIME"));
    app.add_option("--seek", o->seeks, "Jump to this time once a second has played (repeatable)")
        ->check(CLI::Validator(cli::time_validator, "TIME"));
    app.add_option("--rate", o->rate, "Playback speed (0 < R <= 8); sound is time-stretched to it, pitch kept");
    app.add_option("--video", o->video, "Video stream index, or none");
    app.add_option("--audio", o->audio, "Audio stream index, or none");
    app.add_option("--sub", o->sub, "Subtitle stream index, or none");
    app.add_option("--variant", o->variant, "Variant (HLS) or video representation (DASH) to play, its index in kova info; "
                                            "automatic by default")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--config", o->config, "Engine configuration as a JSON object");
    app.add_option("--sub-style", o->sub_style,
                   "Look of text subtitles as a JSON object, e.g. {\"scale_percent\":150,\"box\":true}");
    app.add_option("--fake", o->fake, "Fake backend options as a JSON object, e.g. {\"hw\":\"h264\"}");
    app.add_flag("--realtime", o->realtime, "Pace playback by the system clock, sleeping until work is due");
    app.add_option("--poll", o->poll_ms, "With --realtime: pump every MS ms instead of sleeping until due")
        ->check(CLI::Range(1, 1000));
    app.add_option("--threads", o->threads, "Software video decoding threads (1 default, 0 one per core, at most 16)")
        ->check(CLI::Range(0, 16));
    app.add_flag("--json", o->json, "No progress line; end with the status document and the fake log summary");
    app.footer("Exit status: 0 played to the end, 1 failed, 2 bad usage, 130 interrupted.");
    return [o] { return run(*o); };
}

KOVA_COMMAND(play_command, "play", "Play a source with the built-in fake backend", setup);

} // namespace
