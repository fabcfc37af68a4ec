// URLs without their secrets.
#include "core/url.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Length of the scheme of "scheme://", 0 when the text has none.
size_t scheme_length(const char *url)
{
    size_t n = 0;
    while (isalnum(static_cast<unsigned char>(url[n])) || url[n] == '+' || url[n] == '-' || url[n] == '.') n++;
    return n > 0 && strncmp(url + n, "://", 3) == 0 ? n : 0;
}

} // namespace

char *kova_url_display(const char *url, char *out, size_t size)
{
    if (!out || size == 0) return out;
    if (!url) url = "";
    const size_t scheme = scheme_length(url);
    if (scheme == 0 || (scheme == 4 && strncasecmp(url, "file", 4) == 0)) {
        snprintf(out, size, "%s", url);
        return out;
    }
    const char *authority = url + scheme + 3;
    const size_t authority_len = strcspn(authority, "/?#");
    // The last '@' of the authority ends the user information (a password
    // may itself hold an '@' when written unescaped).
    const char *host = authority;
    for (const char *p = authority; p < authority + authority_len; p++)
        if (*p == '@') host = p + 1;
    const size_t rest = strcspn(host, "?#");
    snprintf(out, size, "%.*s%.*s", static_cast<int>(scheme + 3), url, static_cast<int>(rest), host);
    return out;
}
