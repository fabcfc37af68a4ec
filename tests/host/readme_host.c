#include <kova.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    kova_engine *e = kova_open_path(argv[1], "{\"open_timeout_ms\":5000}");
    if (!e) {
        fprintf(stderr, "open failed: %s\n", kova_last_open_error());
        return 1;
    }
    /* A real host installs its own kova_backend table here. */
    kova_install_fake_backend(e, NULL);
    kova_select(e, kova_selected(e, 0), kova_selected(e, 1), -1, -1);
    kova_play(e);
    /* 2: the source is exhausted. The last pictures may still wait for their
     * time: pumping on while the clock is short of the duration (bounded
     * here to 100 more calls) shows them too. */
    int r, tail = 0;
    while ((r = kova_pump(e, 20)) != 2 || (kova_clock_now(e) < kova_duration_ticks(e) && tail++ < 100)) {
        if (r < 0) fprintf(stderr, "pump: %s\n", kova_last_error(e));
    }
    printf("%d pictures in %.3f s of media\n", kova_fake_video_frames(e), kova_duration_ticks(e) / 1e7);
    kova_close(e);
    return 0;
}
