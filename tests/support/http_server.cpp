#include "support/http_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/media.h"

namespace kt {

http_server::http_server(const http_server_options &o)
{
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0) return;
    if (pipe(out_pipe) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    std::vector<std::string> argv = {"python3", std::string(KOVA_TEST_SOURCE_DIR) + "/scripts/http_server.py", o.root};
    if (!o.cert.empty() && !o.key.empty()) {
        argv.insert(argv.end(), {"--tls", o.cert, o.key});
        tls_ = true;
    }
    if (!o.header_name.empty()) argv.insert(argv.end(), {"--require-header", o.header_name, o.header_value});
    if (o.stall_after >= 0) argv.insert(argv.end(), {"--stall-after", std::to_string(o.stall_after)});
    if (o.endless) argv.push_back("--endless");
    if (o.cut_after >= 0) argv.insert(argv.end(), {"--cut-after", std::to_string(o.cut_after)});
    if (!o.log.empty()) argv.insert(argv.end(), {"--log", o.log});
    if (o.raw) argv.push_back("--raw");
    if (o.rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(o.rate)});
    raw_ = o.raw;

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return;
    }
    pid_ = pid;
    stdin_fd_ = in_pipe[1];
    FILE *f = fdopen(out_pipe[0], "r");
    if (f) {
        if (fscanf(f, "%d", &port_) != 1) port_ = 0;
        fclose(f);
    } else {
        close(out_pipe[0]);
    }
}

http_server::~http_server()
{
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        // Closing stdin ends it; make sure it goes even when it does not.
        for (int i = 0; i < 40; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(25000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void http_server::set_rate(long bytes_per_second)
{
    if (stdin_fd_ < 0) return;
    const std::string line = "rate " + std::to_string(bytes_per_second < 0 ? 0 : bytes_per_second) + "\n";
    if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
}

std::string http_server::url(const std::string &file) const
{
    return origin() + "/" + file;
}

std::string http_server::origin() const
{
    return std::string(raw_ ? "tcp" : tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool make_self_signed(const std::string &dir, std::string *cert, std::string *key)
{
    *cert = dir + "/cert.pem";
    *key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      shell_quote(*key) + " -out " + shell_quote(*cert) + " >/dev/null 2>&1";
    return run_command(cmd).status == 0;
}

} // namespace kt
