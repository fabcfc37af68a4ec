/* A host that knows only the installed header and library. */
#include <kova.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    if (strcmp(kova_version(), "1.2.0") != 0) return 1;
    if (kova_open_path("", NULL) != NULL) return 1;
    if (kova_is_closed(NULL) != 1) return 1;
    printf("kova %s\n", kova_version());
    return 0;
}
