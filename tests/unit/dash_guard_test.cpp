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
    const struct {
        const char *name;
        const char *served_as;
        std::string manifest;
        std::string reason;
    } cases[] = {
        {"file BaseURL at the top", "top.mpd", manifest_with(period, "<BaseURL>" + file_url + "</BaseURL>" + period),
         not_http},
        {"file BaseURL in a period", "period.mpd", manifest_with(period, period + "<BaseURL>" + file_url + "</BaseURL>"),
         not_http},
        {"file BaseURL in a representation", "rep.mpd", manifest_with(rep0, rep0 + "<BaseURL>" + file_url + "</BaseURL>"),
         not_http},
        {"file media template", "media.mpd", manifest_with("media=\"chunk", "media=\"" + file_url + "chunk"), not_http},
        {"absolute path at the top", "path.mpd", manifest_with(period, "<BaseURL>" + local + "/</BaseURL>" + period),
         "DASH manifest URL not over http(s) refused (path)"},
        // Not known by its name: recognised by what it holds.
        {"file BaseURL, no .mpd name", "top.txt", manifest_with(period, "<BaseURL>" + file_url + "</BaseURL>" + period),
         not_http},
        {"another port in a period", "far.mpd", manifest_with(period, period + "<BaseURL>" + far + "/</BaseURL>"),
         elsewhere},
        {"another port in the media template", "farmedia.mpd", manifest_with("media=\"chunk", "media=\"" + far + "/chunk"),
         elsewhere},
        {"another port, scheme-relative initialization", "farinit.mpd",
         manifest_with("initialization=\"init", "initialization=\"" + far_host + "/init"), elsewhere},
    };
    open_watch watch(local);
    ASSERT_TRUE(watch.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(site + "/" + c.served_as, c.manifest);
        std::ofstream(log, std::ios::trunc).close();
        watch.touched();
        kt::player e(kova_open_path(server->url(c.served_as).c_str(), nullptr));
        EXPECT_EQ(e.get(), nullptr);
        const std::string error = kova_last_open_error();
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(requests(log), std::vector<std::string>{"/" + std::string(c.served_as)});
        EXPECT_TRUE(requests(other_log).empty());
        EXPECT_FALSE(watch.touched());
    }
    // The watch sees what it should: reading a file there is seen.
    EXPECT_FALSE(kt::read_text(local + "/init-stream0.m4s").empty());
    EXPECT_TRUE(watch.touched());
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
    } cases[] = {
        {"relative BaseURL", "rel.mpd", manifest_with(period, period + "<BaseURL>seg/</BaseURL>"), "/seg/"},
        {"absolute BaseURL", "abs.mpd", manifest_with(period, period + "<BaseURL>" + server->origin() + "/abs/</BaseURL>"),
         "/abs/"},
    };
    const std::vector<std::string> oracle = kt::ffmpeg_frame_hashes(kt::media("dash/manifest.mpd"), "0:v:2");
    ASSERT_FALSE(oracle.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_text(site + "/" + c.served_as, c.manifest);
        std::ofstream(log, std::ios::trunc).close();
        kt::recording_host host;
        host.hash_pictures().audio_clock_follows_writes();
        kt::player e(kova_open_path(server->url(c.served_as).c_str(), "{\"drop_ms\":3600000}"));
        ASSERT_NE(e.get(), nullptr) << kova_last_open_error();
        ASSERT_EQ(host.install(e), 0);
        // One representation, so that its own pictures are the oracle.
        ASSERT_EQ(kova_select_variant(e, 2), 0) << kova_last_error(e);
        int r = 0;
        for (int calls = 0; calls < 200000 && r != 2 && r >= 0; calls++) r = kova_pump(e, 0);
        ASSERT_EQ(r, 2) << kova_last_error(e);
        const std::vector<kt::call> shown = host.calls(slot::video_present);
        ASSERT_EQ(shown.size(), oracle.size());
        for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i].md5, oracle[i]) << "picture " << i;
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
        EXPECT_TRUE(requests(other_log).empty());
    }
}

} // namespace
