// Files the tools write: only plain files, never one of the inputs, and
// only complete ones. A tool writes into a new file next to the one named
// and renames it into place when everything was written, so that a failure
// leaves no half file and an existing file is untouched until then.
#pragma once

#include <cstddef>

// One output of a tool. Zero-filled it holds nothing.
struct kova_outfile {
    char path[4096];  // the file's name as the file system knows it ("file:" removed)
    char temp[4200];  // the file being written; empty when none was made
    char url[4300];   // what FFmpeg is to open for writing (see kova_outfile_create)
    bool file;        // the name is one of FFmpeg's file protocol
    bool direct;      // written where it is named, without a temporary file
};

// The error codes and texts of kova_outfile_prepare.
enum class kova_outfile_fault {
    none,
    is_input,       // "output is an input"
    not_file,       // "output is not a file" (another protocol: http, pipe, ...)
    not_plain,      // "output is not a plain file" (a device, FIFO, directory)
    symlink,        // "output is a symbolic link"
    name_too_long,  // "output name too long"
};
const char *kova_outfile_fault_text(kova_outfile_fault fault);

// Checks url as the output of a tool reading the inputs (null entries are
// skipped): its protocol must be FFmpeg's "file", it must not exist or be a
// regular file reached without a symbolic link, and it must not be one of
// the inputs (compared by device and inode, also through "file:" and the
// protocols that wrap a file: cache, async, subfile, concat). any_output
// lifts all but the input check; what is not a plain file is then written
// where it is named (direct). Fills out.
kova_outfile_fault kova_outfile_prepare(kova_outfile *out, const char *url, bool any_output,
                                        const char *const *inputs, int nb_inputs);

// Creates the temporary file beside out->path (mode 0666 less the umask) or,
// when direct, nothing; sets out->url to the name FFmpeg is to open: the
// temporary file (or a direct plain file) with "file:" before it, so that a
// colon in the name is no protocol, or the output's own URL. 0, or a
// negative errno.
int kova_outfile_create(kova_outfile *out);
// The file to write with the C library: the temporary file, or the output
// itself when direct.
const char *kova_outfile_target(const kova_outfile *out);
// Renames the temporary file into place: 0, or a negative errno (the
// temporary file is then removed).
int kova_outfile_commit(kova_outfile *out);
// Removes the temporary file, if any.
void kova_outfile_discard(kova_outfile *out);
