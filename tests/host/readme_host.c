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
    int r;
    while ((r = kova_pump(e, 20)) != 2) {
        if (r < 0) fprintf(stderr, "pump: %s\n", kova_last_error(e));
    }
    printf("%d pictures in %.3f s of media\n", kova_fake_video_frames(e), kova_duration_ticks(e) / 1e7);
    kova_close(e);
    return 0;
}
