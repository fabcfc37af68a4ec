/* The public header on its own, as C99. */
#include "kova.h"
#include "kova.h" /* include guard */

int kova_header_c99_probe(void);
int kova_header_c99_probe(void) { return (int)sizeof(kova_io) + (int)sizeof(kova_hdr); }
