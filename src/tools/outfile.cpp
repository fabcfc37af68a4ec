// Output files of the tools: checked, written beside, renamed into place.
#include "tools/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/av.h"

namespace {

// Lets a tool write its output under a temporary name and move it into place at the end, or write
// directly to targets such as devices. kova_outfile_prepare checks the name and fills the record,
// kova_outfile_create then reserves the temporary file, and after the writing either
// kova_outfile_commit or kova_outfile_discard ends it. The record carries the state between the
// calls: with direct set or temp empty, the last two do nothing.
constexpr const char *kFilePrefix = "file:";

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The inode of a file named through FFmpeg's file protocol, and through the
// protocols that read one file under another name. depth stops a name that
// wraps itself without end.
bool same_as_any(const struct stat &target, const char *url, int depth)
{
    if (!url || !*url || depth > 8) return false;
    const char *protocol = avio_find_protocol_name(url);
    if (!protocol) return false;
    if (strcmp(protocol, "file") == 0) {
        const char *name = starts_with(url, kFilePrefix) ? url + strlen(kFilePrefix) : url;
        struct stat st;
        // stat follows links, so an input reached by a hard or symbolic link still matches; one
        // that can't be examined counts as different.
        return stat(name, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    }
    if (strcmp(protocol, "cache") == 0 || strcmp(protocol, "async") == 0) {
        const char *inner = strchr(url, ':');
        return inner && same_as_any(target, inner + 1, depth + 1);
    }
    if (strcmp(protocol, "subfile") == 0) {
        // subfile,,start,A,end,B,,:URL
        const char *inner = strstr(url, ",:");
        // For "subfile,,start,0,end,9,,:/a.ts" the match is the last comma and the colon, so
        // skipping two characters leaves "/a.ts".
        return inner && same_as_any(target, inner + 2, depth + 1);
    }
    if (strcmp(protocol, "concat") == 0) {
        // concat:A|B|...
        char parts[4096];
        // strtok_r writes terminators into the text it splits, so it gets a copy.
        snprintf(parts, sizeof parts, "%s", url + strlen("concat:"));
        char *save = nullptr;
        for (char *part = strtok_r(parts, "|", &save); part; part = strtok_r(nullptr, "|", &save))
            if (same_as_any(target, part, depth + 1)) return true;
    }
    return false;
}

} // namespace

const char *kova_outfile_fault_text(kova_outfile_fault fault)
{
    switch (fault) {
    case kova_outfile_fault::none: return "";
    case kova_outfile_fault::is_input: return "output is an input";
    case kova_outfile_fault::not_file: return "output is not a file";
    case kova_outfile_fault::not_plain: return "output is not a plain file";
    case kova_outfile_fault::symlink: return "output is a symbolic link";
    case kova_outfile_fault::name_too_long: return "output name too long";
    }
    return "";
}

kova_outfile_fault kova_outfile_prepare(kova_outfile *out, const char *url, bool any_output,
                                        const char *const *inputs, int nb_inputs)
{
    *out = kova_outfile{};
    const char *protocol = avio_find_protocol_name(url);
    const bool file = protocol && strcmp(protocol, "file") == 0;
    const char *name = file && starts_with(url, kFilePrefix) ? url + strlen(kFilePrefix) : url;
    // snprintf returns the full length needed: 4095 characters fit with the terminator, 4096 are
    // refused.
    if (snprintf(out->path, sizeof out->path, "%s", name) >= static_cast<int>(sizeof out->path))
        return kova_outfile_fault::name_too_long;
    out->file = file;
    snprintf(out->url, sizeof out->url, "%s", url);

    struct stat target;
    // This runs before any_output is looked at, so nothing lifts it. A link to an input is
    // reported as is_input, not symlink.
    if (file && stat(out->path, &target) == 0)
        for (int i = 0; i < nb_inputs; i++)
            if (same_as_any(target, inputs[i], 0)) return kova_outfile_fault::is_input;

    if (!file) {
        if (!any_output) return kova_outfile_fault::not_file;
        out->direct = true;
        return kova_outfile_fault::none;
    }
    struct stat link;
    // lstat looks at the name itself, so even a dangling link is seen. If it fails, as for a new
    // file, direct stays false and a temporary file is used.
    if (lstat(out->path, &link) == 0) {
        const bool plain = S_ISREG(link.st_mode);
        if (!plain && !any_output)
            return S_ISLNK(link.st_mode) ? kova_outfile_fault::symlink : kova_outfile_fault::not_plain;
        // Renaming over a device or link would replace it instead of writing to it.
        out->direct = !plain;
    }
    return kova_outfile_fault::none;
}

int kova_outfile_create(kova_outfile *out)
{
    if (out->direct) {
        if (out->file) snprintf(out->url, sizeof out->url, "%s%s", kFilePrefix, out->path);
        return 0;
    }
    // The temporary file is in the output's folder, so that the rename is
    // within one file system, and hidden there.
    const char *slash = strrchr(out->path, '/');
    // For "/a/b.mp4" dir_len is 3 and base "b.mp4", giving "/a/.b.mp4.<tag>.part"; without a slash
    // dir_len is 0 and the name stays relative.
    const int dir_len = slash ? static_cast<int>(slash - out->path + 1) : 0;
    const char *base = out->path + dir_len;
    static_assert(sizeof(kova_outfile::temp) > sizeof(kova_outfile::path) + 64);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The counter varies the tag between threads that read the same time. A clash is still
        // harmless, as O_EXCL below decides.
        const unsigned tag = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 12) ^
                             counter.fetch_add(0x9e3779b9u, std::memory_order_relaxed);
        snprintf(out->temp, sizeof out->temp, "%.*s.%s.%08x.part", dir_len, out->path, base, tag);
        // O_EXCL makes creation fail on an existing name, so no other file is opened or truncated.
        // The empty file then holds the name until the writer opens it by url.
        const int fd = open(out->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            snprintf(out->url, sizeof out->url, "%s%s", kFilePrefix, out->temp);
            return 0;
        }
        // Only a taken name is worth another tag; an error such as a missing folder would repeat.
        if (errno != EEXIST) break;
    }
    const int error = errno;
    out->temp[0] = '\0';
    return -error;
}

const char *kova_outfile_target(const kova_outfile *out)
{
    // temp is empty until kova_outfile_create succeeds, so call that first.
    return out->direct ? out->path : out->temp;
}

int kova_outfile_commit(kova_outfile *out)
{
    if (out->direct || !out->temp[0]) return 0;
    if (rename(out->temp, out->path) != 0) {
        // Saved first because the unlink in kova_outfile_discard may change errno.
        const int error = errno;
        kova_outfile_discard(out);
        return -error;
    }
    out->temp[0] = '\0';
    return 0;
}

void kova_outfile_discard(kova_outfile *out)
{
    if (out->direct || !out->temp[0]) return;
    unlink(out->temp);
    out->temp[0] = '\0';
}
