#define _POSIX_C_SOURCE 200112L
#include <kova.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Plays at 1.5x (or argv[2]) with the sound time-stretched, pitch kept, and
 * sleeps between pumps until the engine has work again instead of polling. */
int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    kova_engine *e = kova_open_path(argv[1], "{\"audio_tempo\":true,\"clock_system\":true}");
    if (!e) {
        fprintf(stderr, "open failed: %s\n", kova_last_open_error());
        return 1;
    }
    /* A real host installs its own kova_backend table here. */
    kova_install_fake_backend(e, NULL);
    kova_set_rate(e, argc > 2 ? atof(argv[2]) : 1.5);
    kova_play(e);
    long wakes = 0;
    for (;;) {
        if (kova_pump(e, 0) < 0) fprintf(stderr, "pump: %s\n", kova_last_error(e));
        /* When the next picture, audio write or subtitle change is due, in
         * CLOCK_MONOTONIC nanoseconds; -1 once nothing is (the end, or
         * paused). A real host also wakes for its own events. */
        const int64_t due = kova_next_due_ns(e);
        if (due < 0) break;
        struct timespec until = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
        wakes++;
    }
    const char *dropped = strstr(kova_status_json(e), "\"dropped\":");
    printf("%d pictures, %d dropped, %ld wakes\n", kova_fake_video_frames(e), dropped ? atoi(dropped + 10) : -1,
           wakes);
    kova_close(e);
    return 0;
}
