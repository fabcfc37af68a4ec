// The least a host could do to show one text subtitle: libass renders the
// script's frame and its images are blended into an RGBA canvas that covers
// only the box around them (what the host is handed), cleared and filled.
// usage: render_baseline SCRIPT.ass WIDTH HEIGHT ROUNDS
//        render_baseline SCRIPT.ass WIDTH HEIGHT --every MS SECONDS
// Prints the mean milliseconds per rendered frame over ROUNDS passes through
// the script's events (each rendered once, in the middle of its time) and
// the mean bytes of the canvas handed over per frame. With --every, a host
// asks every MS ms of media time for SECONDS and a new canvas is handed
// over whenever libass says the picture changed: prints the CPU seconds per
// media second and the bytes handed over per media second.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ass/ass.h>

namespace {

void silent(int, const char *, va_list, void *) {}

// User plus system CPU seconds of the process.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct box {
    int x = 0, y = 0, w = 0, h = 0;
};

// The box around every image, inside the frame.
box bounds(const ASS_Image *img, int fw, int fh)
{
    int x0 = fw, y0 = fh, x1 = 0, y1 = 0;
    for (; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0) continue;
        x0 = std::min(x0, std::max(img->dst_x, 0));
        y0 = std::min(y0, std::max(img->dst_y, 0));
        x1 = std::max(x1, std::min(img->dst_x + img->w, fw));
        y1 = std::max(y1, std::min(img->dst_y + img->h, fh));
    }
    return x1 > x0 && y1 > y0 ? box{x0, y0, x1 - x0, y1 - y0} : box{};
}

// Blends the images into the canvas of the box area (its pixels only, its
// top-left corner at the box's).
void blend(std::vector<uint8_t> &canvas, const box &area, const ASS_Image *img)
{
    const int w = area.w, h = area.h;
    for (; img; img = img->next) {
        const unsigned r = img->color >> 24, g = (img->color >> 16) & 255, b = (img->color >> 8) & 255;
        const unsigned opacity = 255 - (img->color & 255);
        for (int y = 0; y < img->h; y++) {
            const int cy = img->dst_y - area.y + y;
            if (cy < 0 || cy >= h) continue;
            for (int x = 0; x < img->w; x++) {
                const int cx = img->dst_x - area.x + x;
                if (cx < 0 || cx >= w) continue;
                const unsigned m = img->bitmap[y * img->stride + x];
                if (!m) continue;
                const unsigned sa = m * opacity / 255;
                uint8_t *p = &canvas[(static_cast<size_t>(cy) * w + cx) * 4];
                const unsigned k = (255 - sa) * p[3];
                const unsigned ta = sa + k / 255;
                if (!ta) continue;
                p[0] = static_cast<uint8_t>((sa * r + p[0] * k / 255) / ta);
                p[1] = static_cast<uint8_t>((sa * g + p[1] * k / 255) / ta);
                p[2] = static_cast<uint8_t>((sa * b + p[2] * k / 255) / ta);
                p[3] = static_cast<uint8_t>(ta);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const bool every = argc == 7 && strcmp(argv[4], "--every") == 0;
    if (argc != 5 && !every) {
        fprintf(stderr, "usage: render_baseline SCRIPT.ass WIDTH HEIGHT ROUNDS | --every MS SECONDS\n");
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), rounds = atoi(argv[4]);
    ASS_Library *lib = ass_library_init();
    ass_set_message_cb(lib, silent, nullptr);
    ASS_Renderer *ren = ass_renderer_init(lib);
    ass_set_frame_size(ren, w, h);
    ass_set_storage_size(ren, w, h);
    ass_set_fonts(ren, nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ASS_Track *track = ass_read_file(lib, argv[1], nullptr);
    if (!track) {
        fprintf(stderr, "render_baseline: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> canvas;
    long long frames = 0, bytes = 0;
    volatile unsigned sink = 0;
    if (every) {
        const long long step_ms = atoll(argv[5]);
        const double seconds = atof(argv[6]);
        const double c0 = cpu_seconds();
        for (long long t = 0; step_ms > 0 && t < static_cast<long long>(seconds * 1000); t += step_ms) {
            int changed = 0;
            const ASS_Image *img = ass_render_frame(ren, track, t, &changed);
            if (!changed) continue;
            const box b = bounds(img, w, h);
            canvas.assign(static_cast<size_t>(b.w) * static_cast<size_t>(b.h) * 4, 0);
            blend(canvas, b, img);
            if (!canvas.empty()) sink = sink + canvas[canvas.size() / 2];
            bytes += static_cast<long long>(canvas.size());
        }
        printf("%.5f %.1f\n", (cpu_seconds() - c0) / seconds, static_cast<double>(bytes) / seconds);
        ass_free_track(track);
        ass_renderer_done(ren);
        ass_library_done(lib);
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; round++) {
        for (int i = 0; i < track->n_events; i++) {
            const ASS_Event &ev = track->events[i];
            const ASS_Image *img = ass_render_frame(ren, track, ev.Start + ev.Duration / 2, nullptr);
            const box b = bounds(img, w, h);
            canvas.assign(static_cast<size_t>(b.w) * static_cast<size_t>(b.h) * 4, 0);
            blend(canvas, b, img);
            if (!canvas.empty()) sink = sink + canvas[canvas.size() / 2];
            bytes += static_cast<long long>(canvas.size());
            frames++;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("%.4f %.1f\n", ms / static_cast<double>(frames), static_cast<double>(bytes) / static_cast<double>(frames));
    ass_free_track(track);
    ass_renderer_done(ren);
    ass_library_done(lib);
    return 0;
}
