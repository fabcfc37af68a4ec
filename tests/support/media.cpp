#include "support/media.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kt {

std::string media(const std::string &name)
{
    return std::string(KOVA_TEST_MEDIA_DIR) + "/" + name;
}

bool have_media(const std::string &name)
{
    struct stat st{};
    return stat(media(name).c_str(), &st) == 0 && st.st_size > 0;
}

bool in_ci()
{
    const char *ci = getenv("CI");
    return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

command_result run_command(const std::string &cmd)
{
    command_result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

temp_dir::temp_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-test-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

bool copy_head(const std::string &src, long bytes, const std::string &dst)
{
    return run_command("head -c " + std::to_string(bytes) + " " + shell_quote(src) + " > " + shell_quote(dst)).status ==
           0;
}

} // namespace kt
