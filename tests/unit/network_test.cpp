// Network sources against a real server on 127.0.0.1.
#include <string>

#include <gtest/gtest.h>

#include "core/av.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media.h"

namespace {

std::string config_with(const std::string &key, const std::string &value)
{
    return "{\"" + key + "\":\"" + value + "\"}";
}

TEST(Network, HttpSource)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(server.url("h264.mp4").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(kova_nb_streams(e), 1);
    EXPECT_EQ(e->remote, 1);
    EXPECT_EQ(kova_bytes_read(e), 0); // counts host reads only
    kova_close(e);

    EXPECT_EQ(kova_open_path(server.url("missing.mp4").c_str(), nullptr), nullptr);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
    EXPECT_EQ(std::string(kova_last_open_error()).rfind("avformat_open_input: ", 0), 0u);
}

TEST(Network, HeadersReachTheServerAndAreNeverReported)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    const std::string secret = "tok-5f3a9c";
    kt::http_server server({KOVA_TEST_MEDIA_DIR, "", "", "X-Kova-Token", secret});
    ASSERT_TRUE(server.ok());
    std::string url = server.url("h264.mp4");

    EXPECT_EQ(kova_open_path(url.c_str(), nullptr), nullptr);
    EXPECT_EQ(std::string(kova_last_open_error()).find(secret), std::string::npos);

    // A wrong header: refused, and neither the text nor the error show it.
    std::string wrong = config_with("http_headers", "X-Kova-Token: wrong-" + secret + "\\r\\n");
    EXPECT_EQ(kova_open_path(url.c_str(), wrong.c_str()), nullptr);
    EXPECT_EQ(std::string(kova_last_open_error()).find(secret), std::string::npos);

    for (const char *key : {"http_headers", "headers"}) {
        std::string cfg = config_with(key, "X-Kova-Token: " + secret + "\\r\\n");
        kova_engine *e = kova_open_path(url.c_str(), cfg.c_str());
        ASSERT_NE(e, nullptr) << key << ": " << kova_last_open_error();
        std::string doc = kova_get_config(e);
        EXPECT_NE(doc.find("\"http_headers_set\":true"), std::string::npos);
        EXPECT_EQ(doc.find(secret), std::string::npos);
        kova_close(e);
    }
}

class Https : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("h264.mp4");
        if (!kt::make_self_signed(dir.path(), &cert, &key)) KT_SKIP_OR_FAIL("openssl cannot make a certificate");
        server = std::make_unique<kt::http_server>(kt::http_server_options{KOVA_TEST_MEDIA_DIR, cert, key});
        ASSERT_TRUE(server->ok());
        url = server->url("h264.mp4");
    }
    kt::temp_dir dir;
    std::string cert, key, url;
    std::unique_ptr<kt::http_server> server;
};

TEST_F(Https, SelfSignedRefusedByDefault)
{
    EXPECT_EQ(kova_open_path(url.c_str(), nullptr), nullptr);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
}

TEST_F(Https, AcceptedWithItsCertificateAsCaFile)
{
    std::string cfg = config_with("ca_file", cert);
    kova_engine *e = kova_open_path(url.c_str(), cfg.c_str());
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(kova_nb_streams(e), 1);
    kova_close(e);
}

TEST_F(Https, AcceptedWithoutVerification)
{
    kova_engine *e = kova_open_path(url.c_str(), "{\"tls_verify\":false}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    kova_close(e);
}

TEST(Network, OpenTimeoutStopsAStallingServer)
{
    KT_REQUIRE_MEDIA("full.mkv");
    kt::http_server_options o{KOVA_TEST_MEDIA_DIR};
    o.stall_after = 2000;
    kt::http_server server(o);
    ASSERT_TRUE(server.ok());
    // The server holds the connection for 30 s; the deadline ends the open
    // long before (how soon is measured by the benchmarks).
    kova_engine *e = kova_open_path(server.url("full.mkv").c_str(), "{\"open_timeout_ms\":400}");
    EXPECT_EQ(e, nullptr);
    kova_close(e);
    EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN);
}

// RFC 3986 lets a scheme be written in capitals; FFmpeg looks protocols up
// in lower case only.
TEST(Network, SchemeInCapitals)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("h264.mp4");
    ASSERT_EQ(url.rfind("http://", 0), 0u);
    for (const char *scheme : {"HTTP", "Http"}) {
        const std::string upper = scheme + url.substr(4);
        kova_engine *e = kova_open_path(upper.c_str(), nullptr);
        ASSERT_NE(e, nullptr) << upper << ": " << kova_last_open_error();
        EXPECT_EQ(kova_nb_streams(e), 1);
        EXPECT_EQ(e->remote, 1);
        kova_close(e);
    }
}

// A server that stops sending part way: the read limit cuts the pump's read
// off and the pump answers with an error naming the stall, instead of
// blocking until the server gives up (30 s here).
TEST(Network, ReadTimeoutStopsAStalledServer)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::http_server_options o{KOVA_TEST_MEDIA_DIR};
    o.stall_after = 150 * 1024;
    kt::http_server server(o);
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(server.url("av.mkv").c_str(), "{\"read_timeout_ms\":1000}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    ASSERT_EQ(kova_select(e, -1, -2, -1, -1), 0); // the pictures drive the clock
    int r = 0;
    int calls = 0;
    while (calls < 5000 && (r == 0 || r == 1)) {
        r = kova_pump(e, 0);
        calls++;
    }
    EXPECT_EQ(r, KOVA_E_DEMUX);
    EXPECT_EQ(kova_last_error_code(e), KOVA_E_DEMUX);
    EXPECT_NE(std::string(kova_last_error(e)).find("stalled"), std::string::npos) << kova_last_error(e);
    EXPECT_EQ(std::string(kova_last_error(e)).find("looping"), std::string::npos) << kova_last_error(e);
    // A stall is not a looping container: no guard tripped, the source has
    // not ended, and a seek is bounded by the same limit.
    EXPECT_EQ(e->guard_tripped, 0);
    EXPECT_EQ(kova_eof(e), 0);
    EXPECT_EQ(kova_seek(e, 5 * 10000000LL, 0), 0);
    EXPECT_GT(e->presented, 0);
    kova_close(e);
}

TEST(Network, UnreachableSchemesFailCleanly)
{
    // Nothing listens on port 1; rtmp and mms simply fail to open.
    for (const char *url : {"rtmp://127.0.0.1:1/live/x", "mms://127.0.0.1:1/x", "rtsp://127.0.0.1:1/x"}) {
        EXPECT_EQ(kova_open_path(url, "{\"open_timeout_ms\":2000}"), nullptr) << url;
        EXPECT_EQ(kova_last_open_error_code(), KOVA_E_OPEN) << url;
    }
}

} // namespace
