// A DASH manifest over http keeps its reader on the manifest's own origin:
// a manifest that names a local file or another origin is refused at the
// open, before anything it names is fetched, and one that names its own
// origin (relative or absolute) plays. FFmpeg 5.1's DASH reader opens its
// segments without the engine's hook, so this is checked on the manifest.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/av.h"
#include "core/config.h"
#include "core/dash_urls.h"
#include "core/nested_open.h"
#include "kova.h"
#include "support/http_server.h"
#include "support/media.h"
#include "support/playback.h"
#include "support/recording_host.h"

namespace {

namespace fs = std::filesystem;
using kt::slot;

// Lines of a request log (one per request), none when it was never written.
std::vector<std::string> requests(const std::string &log)
{
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line.substr(0, line.find(" | ")));
    return out;
}

// The fixture's segments (everything but its manifest) copied into dir.
void copy_segments(const std::string &dir)
{
    fs::create_directories(dir);
    for (const auto &entry : fs::directory_iterator(kt::media("dash"))) {
        if (entry.path().extension() == ".mpd") continue;
        fs::copy_file(entry.path(), fs::path(dir) / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
}

// The fixture's manifest with from replaced by to (every occurrence).
std::string manifest_with(const std::string &from, const std::string &to)
{
    std::string text = kt::read_text(kt::media("dash/manifest.mpd"));
    size_t n = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()), n++)
        text.replace(at, from.size(), to);
    EXPECT_GT(n, 0u) << "fixture has no " << from;
    return text;
}

// Opens (open) and reads (access) under a directory while it is watched.
class open_watch {
public:
    explicit open_watch(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~open_watch()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Whether anything was opened or read since the last call.
    bool touched()
    {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        while (read(fd_, buf, sizeof buf) > 0) any = true;
        return any;
    }
private:
    int fd_;
};

class DashGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT_REQUIRE_MEDIA("dash/manifest.mpd");
        site = dir.file("site");
        copy_segments(site);
        copy_segments(site + "/seg");
        copy_segments(site + "/abs");
        copy_segments(dir.file("other"));
        local = dir.file("local");
        copy_segments(local);
        log = dir.file("site.log");
        other_log = dir.file("other.log");
        kt::http_server_options o{site};
        o.log = log;
        server = std::make_unique<kt::http_server>(o);
        kt::http_server_options p{dir.file("other")};
        p.log = other_log;
        other = std::make_unique<kt::http_server>(p);
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(other->ok());
    }

    // Opens the site's path with config and plays its representation 2 to
    // the end (one representation, so that its own pictures are the
    // oracle): every picture is ffmpeg's.
    void plays_whole(const std::string &path, const std::string &config)
    {
        kt::recording_host host;
        host.hash_pictures().audio_clock_follows_writes();
        kt::player e(kova_open_path(server->url(path).c_str(), config.c_str()));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        ASSERT_EQ(kova_select_variant(e, 2), 0) << kova_last_error(e);
        const kt::pump_run run = kt::pump_to_end(e);
        ASSERT_EQ(run.last, 2) << kova_last_error(e);
        ASSERT_TRUE(run.errors.empty()) << run.messages[0];
        const std::vector<std::string> oracle = kt::ffmpeg_frame_hashes(kt::media("dash/manifest.mpd"), "0:v:2");
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        ASSERT_FALSE(oracle.empty());
        ASSERT_EQ(shown.size(), oracle.size());
        for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i].md5, oracle[i]) << "picture " << i;
    }

    kt::temp_dir dir;
    std::string site, local, log, other_log;
    std::unique_ptr<kt::http_server> server, other;
};

// Each refused manifest: the open fails with the guard's reason, only the
// manifest was asked of its server, the other origin was asked nothing and
// no local file was opened.
TEST_F(DashGuard, ManifestLeavingItsOriginIsRefusedAtTheOpen)
{
    const std::string file_url = "file://" + local + "/";
    const std::string far = other->origin();
    const std::string far_host = far.substr(far.find("//"));
    const std::string not_http = "DASH manifest URL not over http(s) refused (file)";
    const std::string elsewhere = "DASH manifest URL on another origin refused (" + far + ")";
    const std::string period = "<Period id=\"0\" start=\"PT0.0S\">";
    const std::string rep0 = "<Representation id=\"0\" mimeType=\"video/mp4\" codecs=\"avc1.64000c\" "
                             "bandwidth=\"150000\" width=\"160\" height=\"120\" sar=\"1:1\">";
    // Another origin is refused when the source has headers to send (the
    // reader would send them there); a local file always.
    const char *headers = "{\"http_headers\":\"X-Kova-Token: tok-5e\\r\\n\"}";
    const struct {
        const char *name;
        const char *served_as;
        std::string manifest;
        std::string reason;
        const char *config = nullptr;
    } cases[] = {
        {"file BaseURL at the top", "top.mpd", manifest_with(period, "<BaseURL>" + file_url + "</BaseURL>" + period),
         not_http},
        {"file BaseURL in a period", "period.mpd", manifest_with(period, period + "<BaseURL>" + file_url + "</BaseURL>"),
         not_http},
        {"file BaseURL in a representation", "rep.mpd", manifest_with(rep0, rep0 + "<BaseURL>" + file_url + "</BaseURL>"),
         not_http},
        {"file media template", "media.mpd", manifest_with("media=\"chunk", "media=\"" + file_url + "chunk"), not_http},
        // Not known by its name: recognised by what it holds.
        {"file BaseURL, no .mpd name", "top.txt", manifest_with(period, "<BaseURL>" + file_url + "</BaseURL>" + period),
         not_http},
        {"another port in a period", "far.mpd", manifest_with(period, period + "<BaseURL>" + far + "/</BaseURL>"),
         elsewhere, headers},
        {"another port in the media template", "farmedia.mpd", manifest_with("media=\"chunk", "media=\"" + far + "/chunk"),
         elsewhere, headers},
        {"another port, scheme-relative initialization", "farinit.mpd",
         manifest_with("initialization=\"init", "initialization=\"" + far_host + "/init"), elsewhere, headers},
    };
    open_watch watch(local);
    ASSERT_TRUE(watch.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(site + "/" + c.served_as, c.manifest);
        std::ofstream(log, std::ios::trunc).close();
        watch.touched();
        kt::player e(kova_open_path(server->url(c.served_as).c_str(), c.config));
        EXPECT_EQ(e.get(), nullptr);
        const std::string error = kova_last_open_error();
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Only the manifest (asked twice with headers: first without them,
        // to learn where a redirect would take them).
        const std::vector<std::string> asked = requests(log);
        EXPECT_EQ(asked.size(), c.config ? 2u : 1u);
        for (const std::string &path : asked) EXPECT_EQ(path, "/" + std::string(c.served_as));
        EXPECT_TRUE(requests(other_log).empty());
        EXPECT_FALSE(watch.touched());
    }
    // The watch sees what it should: reading a file there is seen.
    EXPECT_FALSE(kt::read_text(local + "/init-stream0.m4s").empty());
    EXPECT_TRUE(watch.touched());
}

// Without headers to send, a manifest may name another host (a CDN): it
// plays from there, and nothing of the source's goes with the segments.
TEST_F(DashGuard, ManifestOnAnotherOriginPlaysWithoutHeaders)
{
    const std::string period = "<Period id=\"0\" start=\"PT0.0S\">";
    kt::write_text(site + "/cdn.mpd", manifest_with(period, period + "<BaseURL>" + other->origin() + "/</BaseURL>"));
    plays_whole("cdn.mpd", "{\"drop_ms\":3600000}");
    EXPECT_GT(requests(other_log).size(), 4u);
    for (const std::string &path : requests(log)) EXPECT_EQ(path, "/cdn.mpd");
}

// Same-origin manifests play whole, from where their BaseURL says.
TEST_F(DashGuard, ManifestOnItsOwnOriginPlays)
{
    const std::string period = "<Period id=\"0\" start=\"PT0.0S\">";
    const struct {
        const char *name;
        const char *served_as;
        std::string manifest;
        const char *folder;
        bool headers = false;
    } cases[] = {
        {"relative BaseURL", "rel.mpd", manifest_with(period, period + "<BaseURL>seg/</BaseURL>"), "/seg/"},
        {"relative BaseURL at the top", "top.mpd", manifest_with(period, "<BaseURL>seg/</BaseURL>" + period), "/seg/"},
        {"absolute BaseURL", "abs.mpd", manifest_with(period, period + "<BaseURL>" + server->origin() + "/abs/</BaseURL>"),
         "/abs/"},
        // The headers go with every segment fetch: all of them are on the
        // origin.
        {"absolute BaseURL, headers", "abs.mpd",
         manifest_with(period, period + "<BaseURL>" + server->origin() + "/abs/</BaseURL>"), "/abs/", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(site + "/" + c.served_as, c.manifest);
        std::ofstream(log, std::ios::trunc).close();
        plays_whole(c.served_as,
                    c.headers ? "{\"drop_ms\":3600000,\"http_headers\":\"X-Kova-Token: tok-5e\\r\\n\"}"
                              : "{\"drop_ms\":3600000}");
        // Every segment came from the folder the manifest named (the
        // engine reads the manifest again for its variants).
        const std::string manifest = "/" + std::string(c.served_as);
        const std::vector<std::string> asked = requests(log);
        ASSERT_GT(asked.size(), 1u);
        EXPECT_EQ(asked[0], manifest);
        size_t segments = 0;
        for (const std::string &path : asked) {
            if (path == manifest) continue;
            EXPECT_EQ(path.rfind(c.folder, 0), 0u) << path;
            segments++;
        }
        EXPECT_GT(segments, 4u);
        if (c.headers) {
            // (The guard asks for the manifest once without them first, to
            // learn where a redirect would take them.)
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind(c.folder, 0) == 0) {
                    EXPECT_NE(line.find("X-Kova-Token: tok-5e"), std::string::npos) << line;
                }
            }
        }
        EXPECT_TRUE(requests(other_log).empty());
    }
}

// The rules on their own, against the way the reader combines URLs: the
// first URL that leaves the origin, and what the refusal shows of it.
TEST(DashUrls, EveryUrlTheReaderCanOpenIsChecked)
{
    const char *manifest_url = "http://o.test:8080/dir/m.mpd";
    const char *origin = "http://o.test:8080";
    const std::string not_http = "DASH manifest URL not over http(s) refused";
    const std::string elsewhere = "DASH manifest URL on another origin refused";
    struct row {
        const char *name;
        std::string doctype, top, period, rep, media, init;
        std::string why, shown; // why "" when allowed
    };
    const row rows[] = {
        {"plain", "", "", "", "", "c$Number$.m4s", "i.m4s", "", ""},
        {"absolute BaseURL on the origin", "", "<BaseURL>http://o.test:8080/x/</BaseURL>", "", "", "c.m4s", "i.m4s", "", ""},
        {"relative BaseURL in a period", "", "", "<BaseURL>media/</BaseURL>", "", "c.m4s", "i.m4s", "", ""},
        {"path-absolute media", "", "", "", "", "/seg/c.m4s", "i.m4s", "", ""},
        {"identifier in a path", "", "", "", "<BaseURL>$RepresentationID$/</BaseURL>", "c.m4s", "i.m4s", "", ""},
        {"another port", "", "<BaseURL>http://o.test:8081/</BaseURL>", "", "", "c.m4s", "i.m4s", elsewhere,
         "http://o.test:8081"},
        {"another scheme", "", "<BaseURL>https://o.test:8080/</BaseURL>", "", "", "c.m4s", "i.m4s", elsewhere,
         "https://o.test:8080"},
        {"the default port", "", "<BaseURL>http://o.test/</BaseURL>", "", "", "c.m4s", "i.m4s", elsewhere,
         "http://o.test:80"},
        {"relative BaseURL at the top", "", "<BaseURL>media/</BaseURL>", "", "", "c.m4s", "i.m4s", "", ""},
        {"path-absolute BaseURL", "", "", "<BaseURL>/abs/</BaseURL>", "", "c.m4s", "i.m4s", "", ""},
        {"scheme-relative BaseURL", "", "", "<BaseURL>//evil.test/</BaseURL>", "", "c.m4s", "i.m4s", elsewhere,
         "http://evil.test:80"},
        {"ftp BaseURL in a representation", "", "", "", "<BaseURL>ftp://o.test/</BaseURL>", "c.m4s", "i.m4s", not_http,
         "ftp"},
        {"identifier in the authority", "", "", "", "<BaseURL>http://$RepresentationID$/</BaseURL>", "c.m4s", "i.m4s",
         elsewhere, "http://$representationid$:80"},
        {"identifier in the authority of a template", "", "", "", "", "http://o.test:8080$Bandwidth$/c.m4s", "i.m4s",
         elsewhere, "http://o.test:8080"},
        {"absolute media elsewhere", "", "", "", "", "http://evil.test/c.m4s", "i.m4s", elsewhere, "http://evil.test:80"},
        {"scheme-relative media", "", "", "", "", "//evil.test/c.m4s", "i.m4s", elsewhere, "http://evil.test:80"},
        {"identifier as a scheme", "", "", "", "", "$RepresentationID$:x", "i.m4s", not_http, "path"},
        {"file initialization", "", "", "", "", "c.m4s", "file:///etc/passwd", not_http, "file"},
        {"segment list", "", "", "",
         "<SegmentList><Initialization sourceURL=\"data:,x\"/><SegmentURL media=\"http://evil.test/s\"/></SegmentList>",
         "c.m4s", "i.m4s", not_http, "data"},
        {"segment URL", "", "", "", "<SegmentList><SegmentURL media=\"http://evil.test/s\"/></SegmentList>", "c.m4s",
         "i.m4s", elsewhere, "http://evil.test:80"},
        {"entity in a BaseURL", "<!DOCTYPE MPD [<!ENTITY e \"file:///etc/\">]>", "<BaseURL>&e;</BaseURL>", "", "",
         "c.m4s", "i.m4s", not_http, "file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string text = "<?xml version=\"1.0\"?>" + r.doctype + "<MPD type=\"static\">" + r.top + "<Period>" +
                                 r.period + "<AdaptationSet><Representation id=\"0\" bandwidth=\"1\">" + r.rep +
                                 "<SegmentTemplate media=\"" + r.media + "\" initialization=\"" + r.init +
                                 "\"/></Representation></AdaptationSet></Period></MPD>";
        kova_dash_check check{};
        const bool allowed = kova_dash_urls_allowed(manifest_url, origin, text.data(), text.size(), &check);
        EXPECT_EQ(allowed, r.why.empty());
        EXPECT_EQ(check.why ? std::string(check.why) : std::string(), r.why);
        EXPECT_EQ(std::string(check.shown), r.shown);
    }

    // Any host of the scheme (a source without headers to send); from https,
    // https only.
    const std::string downgrade = "DASH manifest URL over http from an https source refused";
    const struct {
        const char *manifest_url, *origin, *base;
        std::string why;
    } hosts[] = {
        {"http://o.test:8080/m.mpd", "http://*", "http://cdn.test/", ""},
        {"http://o.test:8080/m.mpd", "http://*", "https://cdn.test/", ""},
        {"https://o.test/m.mpd", "https://*", "https://cdn.test:444/", ""},
        {"https://o.test/m.mpd", "https://*", "http://cdn.test/", downgrade},
        {"https://o.test/m.mpd", "https://*", "//cdn.test/", ""},
        {"http://o.test:8080/m.mpd", "http://*", "file:///etc/", not_http},
    };
    for (const auto &h : hosts) {
        SCOPED_TRACE(std::string(h.origin) + " " + h.base);
        const std::string text = std::string("<MPD type=\"static\"><BaseURL>") + h.base +
                                 "</BaseURL><Period><AdaptationSet><Representation id=\"0\">"
                                 "<SegmentTemplate media=\"c.m4s\"/></Representation></AdaptationSet></Period></MPD>";
        kova_dash_check check{};
        EXPECT_EQ(kova_dash_urls_allowed(h.manifest_url, h.origin, text.data(), text.size(), &check), h.why.empty());
        EXPECT_EQ(check.why ? std::string(check.why) : std::string(), h.why);
    }

    // Without a path in the manifest's URL the reader's root is "http://":
    // a relative segment would name a host of its own.
    const std::string plain = "<MPD type=\"static\"><Period><AdaptationSet><Representation id=\"0\">"
                              "<SegmentTemplate media=\"c.m4s\"/></Representation></AdaptationSet></Period></MPD>";
    kova_dash_check check{};
    EXPECT_FALSE(kova_dash_urls_allowed(origin, origin, plain.data(), plain.size(), &check));
    EXPECT_EQ(std::string(check.why ? check.why : ""), elsewhere);
    EXPECT_TRUE(kova_dash_urls_allowed("http://o.test:8080/m.mpd", origin, plain.data(), plain.size(), &check));
    // What is no manifest is left to the reader, which refuses it.
    for (const std::string &other : {std::string("<html><BaseURL>file:///</BaseURL></html>"), std::string("<MPD <<")}) {
        EXPECT_TRUE(kova_dash_urls_allowed(manifest_url, origin, other.data(), other.size(), &check)) << other;
    }
}

// The check a refreshed live manifest goes through: for an http(s) source,
// the same refusal as at the open; nothing to check for a local one.
TEST(DashUrls, GuardChecksAManifestOfItsSource)
{
    const std::string bad = "<MPD type=\"dynamic\"><BaseURL>http://evil.test/</BaseURL><Period/></MPD>";
    const std::string good = "<MPD type=\"dynamic\"><BaseURL>seg/</BaseURL><Period/></MPD>";
    kova_cfg cfg{};
    kova_cfg_defaults(&cfg);
    snprintf(cfg.http_headers, sizeof cfg.http_headers, "X-Kova-Token: tok-5e\r\n");
    kova_net_guard g{};
    kova_net_guard_init(&g, &cfg, "http://o.test:8080/live.mpd");
    EXPECT_EQ(kova_net_guard_check_dash(&g, "http://o.test:8080/live.mpd", good.data(), good.size()), 0);
    EXPECT_STREQ(g.refused, "");
    EXPECT_EQ(kova_net_guard_check_dash(&g, "http://o.test:8080/live.mpd", bad.data(), bad.size()), AVERROR(EPERM));
    EXPECT_STREQ(g.refused, "DASH manifest URL on another origin refused (http://evil.test:80)");
    // Without headers to send, another host is allowed, a step down from
    // https is not.
    kova_net_guard_init(&g, nullptr, "http://o.test:8080/live.mpd");
    EXPECT_EQ(kova_net_guard_check_dash(&g, "http://o.test:8080/live.mpd", bad.data(), bad.size()), 0);
    kova_net_guard_init(&g, nullptr, "https://o.test/live.mpd");
    EXPECT_EQ(kova_net_guard_check_dash(&g, "https://o.test/live.mpd", bad.data(), bad.size()), AVERROR(EPERM));
    EXPECT_STREQ(g.refused, "DASH manifest URL over http from an https source refused (http://evil.test:80)");
    kova_net_guard_init(&g, nullptr, "/media/live.mpd");
    EXPECT_EQ(kova_net_guard_check_dash(&g, "/media/live.mpd", bad.data(), bad.size()), 0);
}

} // namespace
