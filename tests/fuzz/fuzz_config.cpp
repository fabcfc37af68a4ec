// Any text as the engine configuration: parsing never crashes and leaves a
// record inside its accepted ranges; checking it for unknown keys agrees.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/av.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    kova_cfg cfg{};
    kova_cfg_defaults(&cfg);
    kova_cfg_parse(&cfg, text.c_str());
    if (cfg.read_size < 4096 || cfg.read_size > 4194304 || cfg.video_queue < 8 || cfg.drop_ms < 0 ||
        cfg.chapters_min < 0 || cfg.open_timeout_ms < 0 || cfg.read_timeout_ms < 0)
        abort();
    kova_buf doc{};
    kova_cfg_json(&cfg, &doc);
    kova_buf_free(&doc);
    // The check reads what the parse reads, and a text the parse refused it
    // refuses too.
    kova_buf names{};
    const int unknown = kova_cfg_unknown(text.c_str(), &names);
    kova_buf_free(&names);
    kova_cfg again{};
    kova_cfg_defaults(&again);
    if ((unknown == -1) != (kova_cfg_parse(&again, text.c_str()) == -1)) abort();
    return 0;
}
