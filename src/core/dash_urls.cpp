// Where a DASH manifest can make FFmpeg's reader go (see dash_urls.h).
//
// The reader parses the manifest with libxml2; so does this check, with the
// same library and options, so that both see the same tree. Its way of
// combining URLs is its own: the BaseURL of the deepest level that is http
// is the root, other levels are appended to that root as text, a level that
// starts with "/" is taken as it is (a local path), and a non-empty MPD
// level that is not http makes everything below it local. The rules below
// allow exactly the forms that stay on http(s) under that root.
#include "core/dash_urls.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/av.h"
#include "core/nested_open.h"

namespace {

constexpr const char *kNotHttp = "DASH manifest URL not over http(s) refused";
constexpr const char *kOtherOrigin = "DASH manifest URL on another origin refused";

bool refuse(kova_dash_check *out, const char *why, const char *shown)
{
    out->why = why;
    snprintf(out->shown, sizeof out->shown, "%.*s", static_cast<int>(sizeof out->shown - 1), shown);
    return false;
}

// Length of a scheme the way FFmpeg's URL resolution sees one: anything
// before a ':' that comes before '/', '?' and '#'; 0 for none.
size_t scheme_length(const char *u)
{
    const size_t n = strcspn(u, ":/?#");
    return u[n] == ':' ? n : 0;
}

// The scheme for a message: only when it is one by RFC 3986, else "path".
std::string scheme_shown(const char *u)
{
    const size_t n = scheme_length(u);
    bool plain = n > 0 && isalpha(static_cast<unsigned char>(u[0]));
    for (size_t i = 0; plain && i < n; i++) {
        const unsigned char ch = static_cast<unsigned char>(u[i]);
        plain = isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
    }
    return plain ? std::string(u, n) : std::string("path");
}

// An absolute URL the reader opens as it is (after its template
// identifiers are filled in, which is why none may sit in the authority).
bool absolute_allowed(const char *u, const char *origin, kova_dash_check *out)
{
    char o[320];
    if (!kova_url_origin(u, o, sizeof o)) return refuse(out, kNotHttp, scheme_shown(u).c_str());
    const char *authority = strstr(u, "//");
    const size_t length = authority ? strcspn(authority + 2, "/?#") : 0;
    if (authority && memchr(authority + 2, '$', length)) return refuse(out, kOtherOrigin, o);
    if (strcmp(o, origin) != 0) return refuse(out, kOtherOrigin, o);
    return true;
}

bool is_http(const char *u)
{
    const char *proto = avio_find_protocol_name(u);
    return proto && strncmp(proto, "http", 4) == 0;
}

// A BaseURL text; top is true at the MPD level.
bool base_allowed(const char *text, bool top, const char *origin, kova_dash_check *out)
{
    if (is_http(text)) return absolute_allowed(text, origin, out);
    if (!text[0]) return true;
    // Not appended to an http root: the reader takes it as a local path.
    if (top || text[0] == '/') return refuse(out, kNotHttp, scheme_length(text) ? scheme_shown(text).c_str() : "path");
    if (scheme_length(text)) return refuse(out, kNotHttp, scheme_shown(text).c_str());
    return true;
}

// A media, initialization or sourceURL value, resolved against a root that
// the BaseURL rules keep on origin.
bool value_allowed(const char *value, const char *origin, kova_dash_check *out)
{
    if (scheme_length(value)) return absolute_allowed(value, origin, out);
    if (strncmp(value, "//", 2) == 0) {
        // Another authority under the root's scheme.
        const std::string scheme(origin, strcspn(origin, ":"));
        return absolute_allowed((scheme + ":" + value).c_str(), origin, out);
    }
    return true;
}

// The reader's root when no level has an http BaseURL: the manifest's URL
// up to its last '/'-separated part, whatever that part is.
bool manifest_root_allowed(const char *manifest_url, const char *origin, kova_dash_check *out)
{
    std::string url(manifest_url);
    size_t last = 0;
    for (size_t i = 0; i < url.size();) {
        const size_t start = url.find_first_not_of('/', i);
        if (start == std::string::npos) break;
        const size_t end = url.find('/', start);
        last = (end == std::string::npos ? url.size() : end) - start;
        i = end == std::string::npos ? url.size() : end;
    }
    return absolute_allowed((url.substr(0, url.size() - last) + "x").c_str(), origin, out);
}

bool element_allowed(xmlNode *node, bool top, const char *origin, kova_dash_check *out)
{
    if (strcasecmp(reinterpret_cast<const char *>(node->name), "BaseURL") == 0) {
        xmlChar *text = xmlNodeGetContent(node);
        const bool ok = base_allowed(text ? reinterpret_cast<const char *>(text) : "", top, origin, out);
        xmlFree(text);
        if (!ok) return false;
    }
    for (xmlAttr *a = node->properties; a; a = a->next) {
        const char *name = reinterpret_cast<const char *>(a->name);
        if (strcmp(name, "media") != 0 && strcmp(name, "initialization") != 0 && strcmp(name, "sourceURL") != 0)
            continue;
        xmlChar *value = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
        const bool ok = !value || value_allowed(reinterpret_cast<const char *>(value), origin, out);
        xmlFree(value);
        if (!ok) return false;
    }
    return true;
}

bool tree_allowed(xmlNode *parent, bool top, const char *origin, kova_dash_check *out)
{
    for (xmlNode *n = parent->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!element_allowed(n, top, origin, out) || !tree_allowed(n, false, origin, out)) return false;
    }
    return true;
}

} // namespace

bool kova_dash_urls_allowed(const char *manifest_url, const char *origin, const char *text, size_t size,
                            kova_dash_check *out)
{
    out->why = nullptr;
    out->shown[0] = '\0';
    if (size > static_cast<size_t>(INT32_MAX)) return refuse(out, kNotHttp, "path");
    xmlInitParser();
    // The reader's own options (none) plus no network access of libxml2's.
    xmlDoc *doc = xmlReadMemory(text, static_cast<int>(size), manifest_url, nullptr, XML_PARSE_NONET);
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    bool ok = true;
    if (root && root->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char *>(root->name), "MPD") == 0)
        ok = manifest_root_allowed(manifest_url, origin, out) && tree_allowed(root, true, origin, out);
    xmlFreeDoc(doc);
    return ok;
}
