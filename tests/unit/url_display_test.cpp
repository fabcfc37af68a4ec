// URLs the engine repeats carry no secrets: user and password of the
// authority, the query and the fragment are gone, everything else stays.
#include <string>

#include <gtest/gtest.h>

#include "core/url.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/media.h"

namespace {

struct url_case {
    const char *url;
    const char *shown;
};

TEST(UrlDisplay, RemovesCredentialsQueryAndFragmentOnly)
{
    const url_case cases[] = {
        {"http://user:pw@host:8080/a/b.mkv?token=x#t=3", "http://host:8080/a/b.mkv"},
        {"https://user@host/v.mp4", "https://host/v.mp4"},
        // an unescaped '@' in the password: the last one ends it
        {"rtsp://u:p@ss@cam.local/live", "rtsp://cam.local/live"},
        // an '@' after the authority belongs to the path
        {"http://host/a@b/c.srt?k=1", "http://host/a@b/c.srt"},
        {"http://host?key=1", "http://host"},
        {"HTTP://u:p@Host/x", "HTTP://Host/x"},
        {"srt://u:p@1.2.3.4:9000?passphrase=secret", "srt://1.2.3.4:9000"},
        // paths and file names keep every character
        {"/media/a?b@c.mkv", "/media/a?b@c.mkv"},
        {"file:///tmp/a?b.mkv", "file:///tmp/a?b.mkv"},
        {"file:a?b.mkv", "file:a?b.mkv"},
        {"relative/clip.mkv", "relative/clip.mkv"},
        {"", ""},
    };
    for (const url_case &c : cases) {
        char out[256];
        EXPECT_STREQ(kova_url_display(c.url, out, sizeof out), c.shown) << c.url;
    }
    // cut to the buffer, always terminated
    char small[8];
    EXPECT_STREQ(kova_url_display("http://u:p@abcdefgh/x", small, sizeof small), "http://");
}

// An external subtitle added by URL: its stream's "file" is the file name,
// and no document of the handle repeats the credentials or the query.
TEST(UrlDisplay, ExternalSubtitleByUrlKeepsNoSecrets)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("en.srt");
    kt::http_server server({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    const std::string url =
        "http://viewer:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/en.srt?sig=0xFEED&exp=9#frag_zz";
    const int index = kova_add_external_subtitle(e, url.c_str());
    ASSERT_GE(index, 0) << kova_last_error(e);
    const std::string stream = kova_stream_json(e, index);
    EXPECT_NE(stream.find("\"file\":\"en.srt\""), std::string::npos) << stream;
    std::string all = stream + kova_info_json(e) + kova_last_error(e);
    for (int i = 0; i < kova_sub_count(e); i++) all += kova_sub_json(e, i);
    for (const char *secret : {"hunter2", "viewer", "0xFEED", "exp=", "frag_zz"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    kova_close(e);
}

} // namespace
