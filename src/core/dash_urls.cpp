// Where a DASH manifest can make FFmpeg's reader go (see dash_urls.h).
//
// The reader parses the manifest with libxml2; so does this check, with the
// same library and options, so that both see the same tree. It combines the
// BaseURL texts of the levels and the template values as text, then resolves
// what it made against the manifest's URL: whatever is relative (a path, or
// "/" and a path) stays on the manifest's origin; what carries a scheme or
// an authority ("//host") goes where that says, after the template
// identifiers are filled in. So the second kind is checked, and identifiers
// in an authority are refused.
#include "core/dash_urls.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/nested_open.h"

namespace {

constexpr const char *kNotHttp = "DASH manifest URL not over http(s) refused";
constexpr const char *kOtherOrigin = "DASH manifest URL on another origin refused";
constexpr const char *kDowngrade = "DASH manifest URL over http from an https source refused";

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
    const size_t scheme = strcspn(origin, ":");
    if (strcmp(origin + scheme, "://*") == 0) {
        // Any host; from https, https only.
        if (scheme == 5 && strncmp(o, "https:", 6) != 0) return refuse(out, kDowngrade, o);
        return true;
    }
    if (strcmp(o, origin) != 0) return refuse(out, kOtherOrigin, o);
    return true;
}

// A BaseURL text, or a media, initialization or sourceURL value.
bool value_allowed(const char *value, const char *origin, kova_dash_check *out)
{
    if (scheme_length(value)) return absolute_allowed(value, origin, out);
    if (strncmp(value, "//", 2) == 0) {
        // Another authority under the manifest's scheme.
        const std::string scheme(origin, strcspn(origin, ":"));
        return absolute_allowed((scheme + ":" + value).c_str(), origin, out);
    }
    return true;
}

// The root the reader puts relative values under when no level has an http
// BaseURL: the manifest's URL up to its last '/'-separated part, whatever
// that part is (of "http://host" that leaves "http://").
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

bool element_allowed(xmlNode *node, const char *origin, kova_dash_check *out)
{
    if (strcasecmp(reinterpret_cast<const char *>(node->name), "BaseURL") == 0) {
        xmlChar *text = xmlNodeGetContent(node);
        const bool ok = !text || value_allowed(reinterpret_cast<const char *>(text), origin, out);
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

bool tree_allowed(xmlNode *parent, const char *origin, kova_dash_check *out)
{
    for (xmlNode *n = parent->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!element_allowed(n, origin, out) || !tree_allowed(n, origin, out)) return false;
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
    // The reader's own options (none), plus no network access of libxml2's
    // and none of its messages (the engine writes no log); the tree is the
    // same.
    xmlDoc *doc = xmlReadMemory(text, static_cast<int>(size), manifest_url, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    bool ok = true;
    if (root && root->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char *>(root->name), "MPD") == 0)
        ok = manifest_root_allowed(manifest_url, origin, out) && tree_allowed(root, origin, out);
    xmlFreeDoc(doc);
    return ok;
}
