#include "backend/backend.h"

void kova_backend_video_set_hdr(kova_engine *engine, const kova_hdr *hdr)
{
    (void)engine;
    (void)hdr;
}
