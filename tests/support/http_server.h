// A real HTTP or HTTPS server on 127.0.0.1 for the network tests.
#pragma once

#include <string>
#include <vector>

namespace kt {

struct http_server_options {
    std::string root;                 // directory served
    std::string cert, key;            // TLS when both are set
    std::string header_name, header_value; // required request header
    long stall_after = -1;            // stop sending after this many body bytes
    bool endless = false;             // send the file over and over, without a length, until the client goes
    long cut_after = -1;              // close the connection at this byte of the file
    std::string log;                  // file each request is logged to (path and headers)
    bool raw = false;                 // root is one file sent over plain TCP, no HTTP
    long rate = 0;                    // body bytes per second at the start, 0 no limit (see set_rate)
};

class http_server {
public:
    explicit http_server(const http_server_options &options);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string &file) const;
    // "scheme://127.0.0.1:port" without a path.
    std::string origin() const;
    // Limits every response body from now on to bytes_per_second (0 lifts
    // the limit); takes effect on the server's next chunk.
    void set_rate(long bytes_per_second);
private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    bool tls_ = false;
    bool raw_ = false;
};

// Makes a self-signed certificate for 127.0.0.1 with openssl; false when it
// cannot.
bool make_self_signed(const std::string &dir, std::string *cert, std::string *key);

} // namespace kt
