// Where a DASH manifest can make FFmpeg's reader go. Readers that open their
// segments without the context's io_open (see compat.h) are checked once,
// on the manifest's text, before they read it.
#pragma once

#include <cstddef>

struct kova_dash_check {
    const char *why;  // the refusal, null when every URL is allowed
    char shown[200];  // the URL's origin or scheme (never its path or query)
};

// Checks every URL the manifest text (size bytes, fetched from manifest_url
// as the source asked for it) can make the reader open, resolved as that
// reader resolves them: BaseURL texts at every level, SegmentTemplate media
// and initialization, SegmentURL media, Initialization sourceURL. True when
// each one is http(s) on origin ("scheme://host:port", lower case; "http://*"
// any http(s) host, "https://*" any https host); false with out filled at
// the first that is not. A text that is no manifest is
// allowed: the reader refuses it itself.
bool kova_dash_urls_allowed(const char *manifest_url, const char *origin, const char *text, size_t size,
                            kova_dash_check *out);
