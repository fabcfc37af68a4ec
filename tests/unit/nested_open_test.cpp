// What a source may make FFmpeg open on its behalf: TLS settings on every
// nested open, protocols per kind of source, headers for the source's own
// origin only, no https-to-http redirects, subtitle formats only for
// external subtitles, and the network sources' open deadline. Every server
// is a real one on 127.0.0.1.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av.h"
#include "core/nested_open.h"
#include "engine/engine.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/memory_io.h"
#include "support/playback.h"

namespace {

const std::string kSecret = "tok-9d41e7";
const std::string kHeaderConfig = "\"http_headers\":\"X-Kova-Token: " + kSecret + "\\r\\n\"";

using kt::read_text;
using kt::write_text;

// A server over root that logs every request to log.
std::unique_ptr<kt::http_server> logging_server(const std::string &root, const std::string &log)
{
    kt::http_server_options o{root};
    o.log = log;
    return std::make_unique<kt::http_server>(o);
}

// The hash column of the engine's checksum listing of its video stream.
std::vector<std::string> engine_hashes(kova_engine *e)
{
    std::vector<std::string> out;
    if (kova_framemd5(e, e->sel_video, nullptr) != 0) return out;
    std::istringstream in(kova_framemd5_text(e));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
        while (!out.back().empty() && out.back().front() == ' ') out.back().erase(0, 1);
    }
    return out;
}

// A playlist of the four segments of hls/one.m3u8; segment i is named by
// where(i) (a relative name or an absolute URL).
template <typename Where> std::string playlist(Where where)
{
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < 4; i++) p += "#EXTINF:1.000000,\n" + where(i) + "\n";
    return p + "#EXT-X-ENDLIST\n";
}

std::string seg(int i)
{
    return "one_" + std::to_string(i) + ".ts";
}

class Nested : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("hls/one.m3u8");
        expected = kt::ffmpeg_frame_hashes(kt::media("hls/one.m3u8"));
        ASSERT_EQ(expected.size(), 100u);
    }
    std::vector<std::string> expected;
    kt::temp_dir dir;
};

// --- legitimate HLS keeps playing -------------------------------------------------------

TEST_F(Nested, LocalPlaylistPlaysItsLocalSegments)
{
    kova_engine *e = kova_open_path(kt::media("hls/one.m3u8").c_str(), nullptr);
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(e->remote, 0);
    EXPECT_EQ(engine_hashes(e), expected);
    kova_close(e);
}

// Segments on the playlist's host and on a second one; the header goes to
// the playlist's host only, and the host that asks for it gets it on every
// request.
TEST_F(Nested, HlsOverHttpWithSegmentsOnTwoHostsHeadersToTheOriginOnly)
{
    const std::string log_a = dir.file("a.log"), log_b = dir.file("b.log");
    kt::http_server_options oa{dir.path(), "", "", "X-Kova-Token", kSecret};
    oa.log = log_a;
    kt::http_server a(oa);
    auto b = logging_server(kt::media("hls"), log_b);
    ASSERT_TRUE(a.ok() && b->ok());
    for (int i = 0; i < 4; i += 2) ASSERT_EQ(kt::run_command("cp " + kt::shell_quote(kt::media("hls/" + seg(i))) + " " + kt::shell_quote(dir.path())).status, 0);
    write_text(dir.file("two.m3u8"), playlist([&](int i) { return i % 2 ? b->url(seg(i)) : seg(i); }));

    const std::string cfg = "{" + kHeaderConfig + "}";
    kova_engine *e = kova_open_path(a.url("two.m3u8").c_str(), cfg.c_str());
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(e->remote, 1);
    EXPECT_EQ(engine_hashes(e), expected);
    kova_close(e);
    const std::string seen_b = read_text(log_b);
    EXPECT_NE(seen_b.find("/one_1.ts"), std::string::npos) << seen_b;
    EXPECT_EQ(seen_b.find(kSecret), std::string::npos) << seen_b;
    EXPECT_NE(read_text(log_a).find("/one_2.ts | "), std::string::npos);
}

// --- TLS settings on nested opens -----------------------------------------------------

class NestedTls : public Nested {
protected:
    void SetUp() override
    {
        Nested::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char *name : {"t", "u"}) {
            const std::string sub = dir.file(name);
            ASSERT_EQ(kt::run_command("mkdir -p " + kt::shell_quote(sub)).status, 0);
            std::string cert, key;
            if (!kt::make_self_signed(sub, &cert, &key)) KT_SKIP_OR_FAIL("openssl cannot make a certificate");
            certs.push_back(cert);
            keys.push_back(key);
        }
        bundle = dir.file("both.pem");
        write_text(bundle, read_text(certs[0]) + read_text(certs[1]));
        trusted = std::make_unique<kt::http_server>(kt::http_server_options{dir.path(), certs[0], keys[0]});
        untrusted = std::make_unique<kt::http_server>(kt::http_server_options{kt::media(""), certs[1], keys[1]});
        plain = std::make_unique<kt::http_server>(kt::http_server_options{kt::media("")});
        ASSERT_TRUE(trusted->ok() && untrusted->ok() && plain->ok());
    }
    std::string config_trusting(const std::string &file) const { return "{\"ca_file\":\"" + file + "\"}"; }
    std::vector<std::string> certs, keys;
    std::string bundle;
    std::unique_ptr<kt::http_server> trusted, untrusted, plain;
};

// A trusted playlist whose segments live on a server the configuration does
// not trust: no segment is read, so the open fails.
TEST_F(NestedTls, SegmentsOnAnUntrustedServerAreRefused)
{
    write_text(dir.file("p.m3u8"), playlist([&](int i) { return untrusted->url("hls/" + seg(i)); }));
    const std::string cfg = config_trusting(certs[0]);
    kova_engine *e = kova_open_path(trusted->url("p.m3u8").c_str(), cfg.c_str());
    if (e) {
        EXPECT_NE(engine_hashes(e), expected);
    }
    EXPECT_EQ(e, nullptr);
    kova_close(e);

    // Trusting both certificates, the same playlist plays every picture.
    const std::string both = config_trusting(bundle);
    e = kova_open_path(trusted->url("p.m3u8").c_str(), both.c_str());
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(engine_hashes(e), expected);
    kova_close(e);
}

// An external subtitle named by an http:// URL that redirects to the
// untrusted server is refused; on a trusted one it is read.
TEST_F(NestedTls, ExternalSubtitleRedirectedToAnUntrustedServer)
{
    KT_REQUIRE_MEDIA("en.srt");
    write_text(dir.file("en.srt.redirect"), untrusted->url("en.srt"));
    // (the trusted server serves this folder too: its own copy has another name)
    write_text(dir.file("ok.srt.redirect"), trusted->url("copy.srt"));
    ASSERT_EQ(kt::run_command("cp " + kt::shell_quote(kt::media("en.srt")) + " " + kt::shell_quote(dir.file("copy.srt"))).status, 0);
    kt::http_server redirector({dir.path()});
    ASSERT_TRUE(redirector.ok());
    const std::string cfg = config_trusting(certs[0]);
    kova_engine *e = kova_open_path(kt::media("av.mkv").c_str(), cfg.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_add_external_subtitle(e, redirector.url("en.srt").c_str()), KOVA_E_OPEN);
    EXPECT_GE(kova_add_external_subtitle(e, redirector.url("ok.srt").c_str()), 0) << kova_last_error(e);
    kova_close(e);
}

// The combine tool's inputs get the TLS settings too (the defaults here:
// verification against the system's bundle).
TEST_F(NestedTls, CombineVerifiesItsInputs)
{
    KT_REQUIRE_MEDIA("aac44.m4a");
    const std::string out = dir.file("out.mkv");
    EXPECT_NE(kova_combine(untrusted->url("h264.mp4").c_str(), kt::media("aac44.m4a").c_str(), out.c_str(), "matroska"), 0);
    EXPECT_EQ(kova_combine(plain->url("h264.mp4").c_str(), kt::media("aac44.m4a").c_str(), out.c_str(), "matroska"), 0)
        << kova_combine_last_error();
}

// --- redirects ------------------------------------------------------------------------

// https -> http is refused, with and without headers; with headers the
// plain server never sees them.
TEST_F(NestedTls, HttpsToHttpRedirectIsRefused)
{
    const std::string log = dir.file("plain.log");
    auto logged = logging_server(kt::media(""), log);
    ASSERT_TRUE(logged->ok());
    write_text(dir.file("down.mp4.redirect"), logged->url("h264.mp4"));
    write_text(dir.file("up.mp4.redirect"), untrusted->url("h264.mp4"));
    const std::string base = "{\"ca_file\":\"" + bundle + "\"";
    for (const std::string &cfg : {base + "}", base + "," + kHeaderConfig + "}"}) {
        kova_engine *e = kova_open_path(trusted->url("down.mp4").c_str(), cfg.c_str());
        EXPECT_EQ(e, nullptr) << cfg;
        kova_close(e);
        EXPECT_NE(std::string(kova_last_open_error()).find("redirect from https to http refused"), std::string::npos)
            << kova_last_open_error();
        // https -> https on a trusted server is fine.
        e = kova_open_path(trusted->url("up.mp4").c_str(), cfg.c_str());
        EXPECT_NE(e, nullptr) << cfg << ": " << kova_last_open_error();
        kova_close(e);
    }
    EXPECT_EQ(read_text(log).find(kSecret), std::string::npos) << read_text(log);
}

// A redirect to another origin: the data is read there, without the headers.
TEST_F(Nested, HeadersDoNotFollowARedirectToAnotherOrigin)
{
    const std::string log = dir.file("b.log");
    auto b = logging_server(kt::media(""), log);
    ASSERT_TRUE(b->ok());
    write_text(dir.file("moved.mp4.redirect"), b->url("h264.mp4"));
    kt::http_server a({dir.path()});
    ASSERT_TRUE(a.ok());
    const std::string cfg = "{" + kHeaderConfig + "}";
    kova_engine *e = kova_open_path(a.url("moved.mp4").c_str(), cfg.c_str());
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(kova_nb_streams(e), 1);
    kova_close(e);
    const std::string seen = read_text(log);
    EXPECT_NE(seen.find("/h264.mp4"), std::string::npos);
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
}

// --- callback sources -----------------------------------------------------------------

kt::memory_io text_io(const std::string &text)
{
    kt::memory_io m;
    m.data.assign(text.begin(), text.end());
    return m;
}

// A playlist handed over by the host may not make FFmpeg read local files:
// a grab would return their pixels.
TEST_F(Nested, CallbackPlaylistCannotReadLocalFiles)
{
    kt::memory_io m = text_io(playlist([&](int i) { return "file://" + kt::media("hls/" + seg(i)); }));
    const kova_io io = m.io();
    for (const char *cfg : {"{}", "{\"io_nested_open\":true}"}) {
        kova_engine *e = kova_open_io(&io, "list.m3u8", cfg);
        if (e) {
            EXPECT_TRUE(engine_hashes(e).empty()) << cfg;
        }
        EXPECT_EQ(e, nullptr) << cfg;
        kova_close(e);
        m.pos = 0;
    }
}

// Nor reach the network, unless the host opts in.
TEST_F(Nested, CallbackPlaylistReachesTheNetworkOnlyWhenAllowed)
{
    kt::http_server b({kt::media("hls")});
    ASSERT_TRUE(b.ok());
    kt::memory_io m = text_io(playlist([&](int i) { return b.url(seg(i)); }));
    const kova_io io = m.io();
    kova_engine *e = kova_open_io(&io, "list.m3u8", nullptr);
    EXPECT_EQ(e, nullptr);
    kova_close(e);
    m.pos = 0;
    e = kova_open_io(&io, "list.m3u8", "{\"io_nested_open\":true}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(engine_hashes(e), expected);
    kova_close(e);
}

// --- external subtitles are subtitle formats ---------------------------------------------

TEST_F(Nested, ExternalSubtitleThatIsAPlaylistIsNotRead)
{
    write_text(dir.file("cue.vtt"), "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nlocal secret text\n");
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + dir.file("cue.vtt") + "\n#EXT-X-ENDLIST\n";
    write_text(dir.file("evil.srt"), list);
    kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kova_add_external_subtitle(e, dir.file("evil.srt").c_str()), KOVA_E_OPEN);
    kt::memory_io m = text_io(list);
    const kova_io io = m.io();
    EXPECT_EQ(kova_add_external_subtitle_io(e, &io, "evil.srt"), KOVA_E_OPEN);
    EXPECT_EQ(e->subs.ext_count, 0);
    // A real subtitle file still reads.
    EXPECT_GE(kova_add_external_subtitle(e, dir.file("cue.vtt").c_str()), 0) << kova_last_error(e);
    kova_close(e);
}

// --- network sources and their deadlines --------------------------------------------------

TEST(NetworkSources, EveryProtocolButFileIsNetwork)
{
    const struct {
        const char *url;
        bool network;
    } cases[] = {
        {"/a/b.mkv", false},         {"b.mkv", false},          {"file:b.mkv", false},
        {"file:///a/b.mkv", false},  {"http://h/x", true},      {"xyz://h/x", true},
        {"tcp://127.0.0.1:9", true}, {"rtmps://h/x", true},     {"ftp://h/x", true},
        {"udp://127.0.0.1:9", true}, {"subfile,,start,0,end,0,,:/a", true}, {"crypto:http://h/x", true},
    };
    for (const auto &c : cases) EXPECT_EQ(kova_url_is_network(c.url), c.network) << c.url;
}

TEST(NetworkSources, OpenDeadlineDefaultsForNetworkSourcesOnly)
{
    const struct {
        const char *config;
        bool network;
        int32_t ms;
    } cases[] = {
        {"{}", true, KOVA_NETWORK_OPEN_TIMEOUT_MS},
        {"{}", false, 0},
        {"{\"open_timeout_ms\":0}", true, 0}, // asked for explicitly: no limit
        {"{\"open_timeout_ms\":700}", true, 700},
        {"{\"open_timeout_ms\":700}", false, 700},
        {"{\"open_timeout_ms\":-5}", true, 0},
        {"{\"open_timeout_ms\":1.5}", true, KOVA_NETWORK_OPEN_TIMEOUT_MS}, // ignored, as the value is
    };
    for (const auto &c : cases) {
        kova_cfg cfg;
        kova_cfg_defaults(&cfg);
        ASSERT_EQ(kova_cfg_parse(&cfg, c.config), 0);
        EXPECT_EQ(kova_open_timeout_ms(&cfg, c.network), c.ms) << c.config << " network " << c.network;
    }
    EXPECT_EQ(KOVA_NETWORK_OPEN_TIMEOUT_MS, 30000);
}

// A plain tcp:// source that stops sending: it is a network source, so the
// pump's read limit cuts the stalled read off.
TEST(NetworkSources, StalledTcpSourceIsCutOffByTheReadLimit)
{
    KT_REQUIRE_MEDIA("av.mkv");
    kt::http_server_options o{kt::media("av.mkv")};
    o.raw = true;
    o.stall_after = 150 * 1024;
    kt::http_server server(o);
    ASSERT_TRUE(server.ok());
    kova_engine *e = kova_open_path(server.origin().c_str(), "{\"read_timeout_ms\":800,\"open_timeout_ms\":10000}");
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    EXPECT_EQ(e->remote, 1);
    ASSERT_EQ(kova_select(e, -1, -2, -1, -1), 0);
    int r = 0;
    for (int calls = 0; calls < 5000 && (r == 0 || r == 1); calls++) r = kova_pump(e, 0);
    EXPECT_EQ(r, KOVA_E_DEMUX);
    EXPECT_NE(std::string(kova_last_error(e)).find("stalled"), std::string::npos) << kova_last_error(e);
    kova_close(e);
}

// --- the status document --------------------------------------------------------------

TEST(StatusTls, UnverifiedTlsIsReported)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    for (const bool verify : {false, true}) {
        const std::string cfg = std::string("{\"tls_verify\":") + (verify ? "true" : "false") + "}";
        kova_engine *e = kova_open_path(kt::media("h264.mp4").c_str(), cfg.c_str());
        ASSERT_NE(e, nullptr);
        const std::string doc = kova_status_json(e);
        EXPECT_NE(doc.find(std::string("\"tls_verify\":") + (verify ? "true" : "false")), std::string::npos) << doc;
        kova_close(e);
    }
}

} // namespace

// --- AES-128 HLS: the key is fetched under the same rules ----------------------------------

class EncryptedHls : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("hls/enc.m3u8");
        list = read_text(kt::media("hls/enc.m3u8"));
        ASSERT_NE(list.find("URI=\"enc.key\""), std::string::npos) << list;
        ASSERT_EQ(kt::run_command("cp " + kt::shell_quote(kt::media("hls")) + "/enc_* " + kt::shell_quote(dir.path())).status, 0);
    }
    // The playlist with its key at uri.
    std::string with_key(const std::string &uri) const
    {
        std::string l = list;
        l.replace(l.find("URI=\"enc.key\""), 13, "URI=\"" + uri + "\"");
        return l;
    }
    std::string list;
    kt::temp_dir dir;
};

TEST_F(EncryptedHls, PlaysWithItsKeyFromTheOrigin)
{
    ASSERT_EQ(kt::run_command("cp " + kt::shell_quote(kt::media("hls/enc.key")) + " " + kt::shell_quote(dir.path())).status, 0);
    write_text(dir.file("enc.m3u8"), list);
    kt::http_server a({dir.path(), "", "", "X-Kova-Token", kSecret});
    ASSERT_TRUE(a.ok());
    // FFmpeg's own reading of the same playlist over HTTP is the reference.
    kt::http_server open_server({dir.path()});
    ASSERT_TRUE(open_server.ok());
    const std::vector<std::string> expected = kt::ffmpeg_frame_hashes(open_server.url("enc.m3u8"));
    ASSERT_EQ(expected.size(), 75u);
    const std::string cfg = "{" + kHeaderConfig + "}";
    kova_engine *e = kova_open_path(a.url("enc.m3u8").c_str(), cfg.c_str());
    ASSERT_NE(e, nullptr) << kova_last_open_error();
    const std::vector<std::string> ours = engine_hashes(e);
    EXPECT_EQ(ours.size(), 75u);
    EXPECT_EQ(ours, expected);
    kova_close(e);
}

// A key that cannot be had fails the open with a message naming it.
TEST_F(EncryptedHls, KeyThatCannotBeFetchedIsAnErrorNamingIt)
{
    kt::http_server keys({kt::media("hls"), "", "", "X-Kova-Token", kSecret});
    ASSERT_TRUE(keys.ok());
    const struct {
        const char *name;
        std::string uri;
        const char *message;
    } cases[] = {
        {"missing (404)", "nokey.key", "cannot open http://127.0.0.1:"},
        // nothing listens on port 1
        {"unreachable", "http://127.0.0.1:1/enc.key", "cannot open http://127.0.0.1:1/enc.key ("},
        // the key's host asks for the header, which goes to the playlist's origin only
        {"other origin", keys.url("enc.key"), "cannot open http://127.0.0.1:"},
    };
    kt::http_server a({dir.path()});
    ASSERT_TRUE(a.ok());
    const std::string cfg = "{" + kHeaderConfig + "}";
    for (const auto &c : cases) {
        write_text(dir.file("enc.m3u8"), with_key(c.uri));
        kova_engine *e = kova_open_path(a.url("enc.m3u8").c_str(), cfg.c_str());
        if (e) {
            EXPECT_TRUE(engine_hashes(e).empty()) << c.name;
        }
        EXPECT_EQ(e, nullptr) << c.name;
        kova_close(e);
        EXPECT_NE(std::string(kova_last_open_error()).find(c.message), std::string::npos)
            << c.name << ": " << kova_last_open_error();
    }
}
