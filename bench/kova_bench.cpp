// The engine's side of the benchmarks, through the public interface only,
// with the built-in fake backend standing in for a host.
//
// usage: kova_bench play FILE [--video-only] [--threads N] [--rate R]
//                                             pictures, wall and CPU seconds, peak RSS growth
//        kova_bench probe FILE COUNT           mean ms of kova_open_path + kova_close
//        kova_bench probe-io FILE COUNT        the same through kova_open_io over stdio
//        kova_bench many FILE N [--threads T]  N engines on N threads, video only
//        kova_bench seek FILE COUNT SEED       mean accurate-seek latency, ms
//        kova_bench idle FILE SECONDS          CPU share of an idle pump loop
//        kova_bench budget FILE                one idle kova_pump(e, 20): wall and CPU ms
//        kova_bench passthrough FILE           bitstream bytes, wall and CPU seconds
//        kova_bench scan FILE                  cue count after the one-time subtitle scan
//        kova_bench render FILE SCRIPT ROUNDS  mean ms and bytes per text overlay presented
//        kova_bench sign FILE SCRIPT MS SECONDS  the script rendered every MS ms of media time
//                                              for SECONDS: CPU s and bytes handed over per media s
//        kova_bench first URL                  opens and pumps until the first picture is presented
//        kova_bench abr URL                    plays the video of an HLS master playlist in real time
//                                              (automatic variants): bytes fetched, and the picture
//                                              height of each second of media
//
// --threads N plays with {"sw_threads":N}; --rate R at rate R with the
// sound time-stretched to it ("audio_tempo").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kova.h"
#include "seek_targets.h"

namespace {

using bench::cpu_seconds;
using bench::now_s;

std::string threads_config(int threads)
{
    return threads < 0 ? std::string() : "{\"sw_threads\":" + std::to_string(threads) + "}";
}

kova_engine *open_for_play(const char *path, const char *config, bool video_only)
{
    kova_engine *e = kova_open_path(path, config);
    if (!e) {
        fprintf(stderr, "kova_bench: %s: %s\n", path, kova_last_open_error());
        exit(1);
    }
    if (kova_install_fake_backend(e, nullptr) != 0) {
        fprintf(stderr, "kova_bench: fake backend: %s\n", kova_last_error(e));
        exit(1);
    }
    if (video_only) kova_select(e, -1, -2, -1, -1);
    kova_play(e);
    return e;
}

// Plays the file to its end as a host does: after the pump answers 2 the
// picture waiting for its time (and those the decoder holds) are still due,
// so it goes on while the clock is short of the duration and the pump does
// work. Returns the pictures presented.
int play_through(const char *path, const std::string &config, bool video_only, double *media, double rate = 1.0)
{
    kova_engine *e = open_for_play(path, config.empty() ? nullptr : config.c_str(), video_only);
    if (rate != 1.0 && (kova_set_config(e, "{\"audio_tempo\":true}") != 0 || kova_set_rate(e, rate) != 0)) {
        fprintf(stderr, "kova_bench: rate %g: %s\n", rate, kova_last_error(e));
        exit(1);
    }
    int r;
    while ((r = kova_pump(e, 0)) != 2) {
        if (r < 0) {
            fprintf(stderr, "kova_bench: pump: %d %s\n", r, kova_last_error(e));
            break;
        }
    }
    for (int idle = 0; r == 2 || r == 0 || r == 1;) {
        if (kova_clock_now(e) >= kova_duration_ticks(e) || idle >= 1000) break;
        r = kova_pump(e, 0);
        idle = r == 0 ? 0 : idle + 1;
    }
    int pictures = kova_fake_video_frames(e);
    if (media) *media = static_cast<double>(kova_duration_ticks(e)) / 1e7;
    kova_close(e);
    return pictures;
}

int play(const char *path, bool video_only, int threads, double rate)
{
    const long rss0 = bench::rss_kib();
    double w0 = now_s(), c0 = cpu_seconds(), media = 0;
    int pictures = play_through(path, threads_config(threads), video_only, &media, rate);
    printf("{\"pictures\":%d,\"wall\":%.4f,\"cpu\":%.4f,\"media\":%.3f,\"rss_growth_kib\":%ld}\n", pictures,
           now_s() - w0, cpu_seconds() - c0, media, bench::peak_rss_kib() - rss0);
    return 0;
}

int64_t file_size(void *opaque)
{
    return bench::file_seek(opaque, 0, 65536);
}

// Opens and closes through kova_open_path, or through kova_open_io over
// stdio when io is set.
int probe(const char *path, int count, bool io)
{
    double total_ms = 0;
    for (int i = 0; i < count; i++) {
        double t0 = now_s();
        kova_engine *e = nullptr;
        FILE *file = nullptr;
        if (io) {
            file = fopen(path, "rb");
            kova_io host{};
            host.opaque = file;
            host.read = bench::file_read;
            host.seek = bench::file_seek;
            host.size = file_size;
            if (file) e = kova_open_io(&host, "input.mp4", nullptr);
        } else {
            e = kova_open_path(path, nullptr);
        }
        if (!e) {
            fprintf(stderr, "kova_bench: %s: %s\n", path, kova_last_open_error());
            return 1;
        }
        kova_close(e);
        if (file) fclose(file);
        total_ms += (now_s() - t0) * 1000.0;
    }
    printf("%.4f\n", count > 0 ? total_ms / count : 0.0);
    return 0;
}

// N engines, each on its own thread, each playing the whole file.
int many(const char *path, int n, int threads)
{
    const std::string config = threads_config(threads);
    std::vector<int> pictures(static_cast<size_t>(n));
    const double w0 = now_s();
    std::vector<std::thread> workers;
    for (int i = 0; i < n; i++)
        workers.emplace_back(
            [&, i] { pictures[static_cast<size_t>(i)] = play_through(path, config, true, nullptr); });
    for (auto &t : workers) t.join();
    long total = 0;
    for (int p : pictures) total += p;
    printf("{\"pictures\":%ld,\"wall\":%.4f}\n", total, now_s() - w0);
    return 0;
}

// Every audio codec passed through, the fake host accepting them all.
int passthrough(const char *path)
{
    double w0 = now_s(), c0 = cpu_seconds();
    kova_engine *e = kova_open_path(path, "{\"passthrough\":\"all\"}");
    if (!e) {
        fprintf(stderr, "kova_bench: %s: %s\n", path, kova_last_open_error());
        return 1;
    }
    kova_install_fake_backend(e, "{\"spdif\":\"all\"}");
    kova_play(e);
    int r;
    while ((r = kova_pump(e, 0)) != 2) {
        if (r < 0) {
            fprintf(stderr, "kova_bench: pump: %d %s\n", r, kova_last_error(e));
            break;
        }
    }
    std::string status = kova_status_json(e);
    const bool bitstream = status.find("\"audio_out\":\"bitstream:") != std::string::npos;
    kova_close(e);
    printf("{\"bitstream\":%s,\"wall\":%.4f,\"cpu\":%.4f}\n", bitstream ? "true" : "false", now_s() - w0,
           cpu_seconds() - c0);
    return bitstream ? 0 : 1;
}

int seek(const char *path, int count, unsigned seed)
{
    kova_engine *e = open_for_play(path, nullptr, true);
    auto targets = bench::seek_targets_us(kova_duration_ticks(e) / 10, count, seed);
    double total_ms = 0;
    for (int64_t us : targets) {
        double t0 = now_s();
        if (kova_seek(e, us * 10, 0) != 0) fprintf(stderr, "kova_bench: seek: %s\n", kova_last_error(e));
        total_ms += (now_s() - t0) * 1000.0;
    }
    kova_close(e);
    printf("%.3f\n", targets.empty() ? 0.0 : total_ms / static_cast<double>(targets.size()));
    return 0;
}

int idle(const char *path, double seconds)
{
    // The system clock crawling at the slowest rate: after the first
    // pictures nothing is due and the queue is full, so every call only naps.
    kova_engine *e = open_for_play(path, "{\"clock_system\":true}", true);
    kova_set_rate(e, 0.0001);
    for (int i = 0; i < 200; i++) kova_pump(e, 0);
    double w0 = now_s(), c0 = cpu_seconds();
    while (now_s() - w0 < seconds) kova_pump(e, 20);
    double share = (cpu_seconds() - c0) / (now_s() - w0);
    kova_close(e);
    printf("%.5f\n", share);
    return 0;
}

// One idle call with a 20 ms budget: it naps through its budget (wall time
// at least 19.5 ms, well below 200 ms) and sleeps rather than spins (a few ms
// of CPU at most).
int budget(const char *path)
{
    kova_engine *e = open_for_play(path, "{\"clock_system\":true}", true);
    kova_set_rate(e, 0.0001);
    for (int i = 0; i < 200; i++) kova_pump(e, 0);
    double w0 = now_s(), c0 = cpu_seconds();
    kova_pump(e, 20);
    const double wall_ms = (now_s() - w0) * 1000.0, cpu_ms = (cpu_seconds() - c0) * 1000.0;
    kova_close(e);
    printf("%.3f %.3f\n", wall_ms, cpu_ms);
    return 0;
}

// Opens the source and makes the one-time subtitle scan; prints the number
// of cues found.
int scan(const char *path)
{
    kova_engine *e = kova_open_path(path, nullptr);
    if (!e) {
        fprintf(stderr, "kova_bench: %s: %s\n", path, kova_last_open_error());
        return 1;
    }
    printf("%d\n", kova_sub_count(e));
    kova_close(e);
    return 0;
}

// A host that takes overlays and only counts the bytes it is handed: the
// figure is the engine's cost, not a host's.
long long overlay_bytes = 0;

int32_t take_overlay(void *, const uint8_t *, int32_t, int32_t height, int32_t stride, int32_t, int32_t, int64_t,
                     int64_t)
{
    overlay_bytes += static_cast<long long>(stride) * height;
    return 0;
}

// The file with the external script selected as its primary subtitles,
// shown to a host that only counts the overlay bytes; null on failure (said).
kova_engine *open_with_script(const char *path, const char *script, int *sub)
{
    kova_engine *e = kova_open_path(path, nullptr);
    if (!e) {
        fprintf(stderr, "kova_bench: %s: %s\n", path, kova_last_open_error());
        return nullptr;
    }
    static kova_backend table{};
    table.abi = 2;
    table.name = "null";
    table.subtitle_overlay = take_overlay;
    kova_install_backend(e, &table);
    *sub = kova_add_external_subtitle(e, script);
    if (*sub < 0 || kova_select(e, -1, -1, *sub, -1) != 0) {
        fprintf(stderr, "kova_bench: %s: %s\n", script, kova_last_error(e));
        kova_close(e);
        return nullptr;
    }
    return e;
}

// Every event of the external script is presented once per round, at the
// middle of its time, as a new overlay at the video's size.
int render(const char *path, const char *script, int rounds)
{
    int sub = -1;
    kova_engine *e = open_with_script(path, script, &sub);
    if (!e) return 1;
    std::vector<int64_t> times;
    char doc[4096];
    while (kova_next_subtitle(e, sub, doc, sizeof doc) == 0) {
        const char *s = strstr(doc, "\"start_ticks\":"), *t = strstr(doc, "\"end_ticks\":");
        if (!s || !t) break;
        const long long a = atoll(s + 14), b = atoll(t + 12);
        times.push_back(a + (b - a) / 2);
    }
    long long presented = 0, asked = 0;
    double w0 = now_s();
    for (int round = 0; round < rounds; round++)
        for (int64_t t : times) {
            presented += kova_render_subtitle(e, t) == 0;
            asked++;
        }
    const double ms = (now_s() - w0) * 1000.0;
    if (presented != asked) fprintf(stderr, "kova_bench: %lld of %lld renderings presented\n", presented, asked);
    printf("%.4f %.1f\n", presented ? ms / static_cast<double>(presented) : 0.0,
           presented ? static_cast<double>(overlay_bytes) / static_cast<double>(presented) : 0.0);
    kova_close(e);
    return 0;
}

// A host that asks for the overlay every step_ms of media time, as a
// screen refresh does, while a moving sign plays.
int sign(const char *path, const char *script, int step_ms, double seconds)
{
    int sub = -1;
    kova_engine *e = open_with_script(path, script, &sub);
    if (!e) return 1;
    const double c0 = cpu_seconds();
    const auto end = static_cast<int64_t>(seconds * 1e7);
    for (int64_t t = 0; step_ms > 0 && t < end; t += static_cast<int64_t>(step_ms) * 10000) kova_render_subtitle(e, t);
    printf("%.5f %.1f\n", (cpu_seconds() - c0) / seconds, static_cast<double>(overlay_bytes) / seconds);
    kova_close(e);
    return 0;
}

// A host that only looks at the pictures: their heights by second of media.
std::vector<int> heights;

int32_t note_picture(void *, const kova_hw_frame *, const kova_video_frame *sw, int64_t pts, int64_t)
{
    const auto second = static_cast<size_t>(pts < 0 ? 0 : pts / 10000000);
    if (sw) {
        if (heights.size() <= second) heights.resize(second + 1, 0);
        heights[second] = sw->height;
    }
    return 0;
}

kova_engine *open_video(const char *url, const char *config)
{
    kova_engine *e = kova_open_path(url, config);
    if (!e) {
        fprintf(stderr, "kova_bench: %s: %s\n", url, kova_last_open_error());
        exit(1);
    }
    static kova_backend table{};
    table.abi = 2;
    table.name = "pictures";
    table.video_present = note_picture;
    kova_install_backend(e, &table);
    kova_select(e, -1, -2, -1, -1);
    kova_play(e);
    return e;
}

long long status_member(kova_engine *e, const char *name)
{
    const char *doc = kova_status_json(e);
    const std::string key = std::string("\"") + name + "\":";
    const char *at = strstr(doc, key.c_str());
    return at ? atoll(at + key.size()) : -1;
}

// The open and the pumps up to the first picture presented.
int first(const char *url)
{
    kova_engine *e = open_video(url, "{\"clock_system\":true}");
    for (int i = 0; i < 100000 && status_member(e, "presented") < 1; i++)
        if (kova_pump(e, 5) == 2) break;
    const long long presented = status_member(e, "presented");
    kova_close(e);
    return presented >= 1 ? 0 : 1;
}

// Real-time playback of the video to its end.
int abr(const char *url)
{
    kova_engine *e = open_video(url, "{\"clock_system\":true}");
    int r = 0;
    while ((r = kova_pump(e, 20)) != 2)
        if (r < 0 && r != KOVA_E_DEMUX) break;
    printf("{\"fetched\":%lld,\"switches\":%lld,\"heights\":[", status_member(e, "fetched_bytes"),
           status_member(e, "variant_switches"));
    for (size_t i = 0; i < heights.size(); i++) printf("%s%d", i ? "," : "", heights[i]);
    printf("]}\n");
    kova_close(e);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Options after the fixed arguments: --video-only, --threads N.
    bool video_only = false;
    int threads = -1;
    double rate = 1.0;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--video-only") == 0) video_only = true;
        else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
        else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = atof(argv[++i]);
    }
    if (argc >= 3 && strcmp(argv[1], "play") == 0) return play(argv[2], video_only, threads, rate);
    if (argc >= 4 && strcmp(argv[1], "probe") == 0) return probe(argv[2], atoi(argv[3]), false);
    if (argc >= 4 && strcmp(argv[1], "probe-io") == 0) return probe(argv[2], atoi(argv[3]), true);
    if (argc >= 4 && strcmp(argv[1], "many") == 0) return many(argv[2], atoi(argv[3]), threads);
    if (argc >= 5 && strcmp(argv[1], "seek") == 0)
        return seek(argv[2], atoi(argv[3]), static_cast<unsigned>(atoi(argv[4])));
    if (argc >= 4 && strcmp(argv[1], "idle") == 0) return idle(argv[2], atof(argv[3]));
    if (argc >= 3 && strcmp(argv[1], "budget") == 0) return budget(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "passthrough") == 0) return passthrough(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "scan") == 0) return scan(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "render") == 0) return render(argv[2], argv[3], atoi(argv[4]));
    if (argc >= 6 && strcmp(argv[1], "sign") == 0) return sign(argv[2], argv[3], atoi(argv[4]), atof(argv[5]));
    if (argc >= 3 && strcmp(argv[1], "first") == 0) return first(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "abr") == 0) return abr(argv[2]);
    fprintf(stderr, "usage: kova_bench play FILE [--video-only] [--threads N] [--rate R] | probe|probe-io FILE COUNT |\n"
                    "       many FILE N [--threads T] | seek FILE COUNT SEED | idle FILE SECONDS | budget FILE |\n"
                    "       passthrough FILE | scan FILE | render FILE SCRIPT ROUNDS | sign FILE SCRIPT MS SECONDS |\n"
                    "       first URL | abr URL\n");
    return 2;
}
