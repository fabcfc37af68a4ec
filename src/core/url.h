// URLs as the engine may repeat them in messages and documents: without the
// secrets they can carry.
#pragma once

#include <cstddef>

// Copies url into out (size bytes, always terminated when size > 0) without
// the user and password of its authority ("user:pw@") and without its query
// and fragment ("?...", "#..."), which often hold access tokens. Only texts
// of the form "scheme://..." other than "file://" are changed; paths (and
// "file:" names, where '?' is part of the file's name) are copied as they
// are. Returns out.
char *kova_url_display(const char *url, char *out, size_t size);
