// What the tools may write: never one of their inputs (whatever the name
// says), only plain files through muxers that write the one file named,
// and only complete files. And what they do when an input fails on the
// way: a cut or stalled connection is an error, within a limit, and the
// URL in the message carries no secrets.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova.h"
#include "support/file_limit.h"
#include "support/http_server.h"
#include "support/media.h"

namespace {

using kt::media;
using kt::shell_quote;

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void copy_file(const std::string &from, const std::string &to)
{
    ASSERT_EQ(kt::run_command("cp " + shell_quote(from) + " " + shell_quote(to)).status, 0);
}

// Names in the folder, hidden ones too.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct refusal_case {
    const char *name;
    const char *out;     // '@v' the video input, '@a' the audio input, otherwise in the folder
    const char *format;
    const char *message; // '*' stands for the output as given
};

class CombineRefusesOutput : public testing::TestWithParam<refusal_case> {};

// Each output is refused before anything is written: the inputs keep their
// bytes and the folder holds nothing new.
TEST_P(CombineRefusesOutput, BeforeWritingAnything)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    const refusal_case &c = GetParam();
    kt::temp_dir dir;
    const std::string video = dir.file("v.mp4"), audio = dir.file("a.m4a");
    copy_file(media("h264.mp4"), video);
    copy_file(media("aac44.m4a"), audio);
    ASSERT_EQ(symlink(audio.c_str(), dir.file("link_to_input.m4a").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere.bin").c_str(), dir.file("link.mkv").c_str()), 0);
    { std::ofstream(dir.file("elsewhere.bin")) << "keep me"; }
    ASSERT_EQ(mkfifo(dir.file("fifo.mkv").c_str(), 0600), 0);
    const std::vector<std::string> before = listing(dir.path());
    const std::string video_bytes = read_all(video), audio_bytes = read_all(audio);

    std::string out = c.out;
    for (auto [mark, path] : {std::pair{"@v", video}, std::pair{"@a", audio}})
        if (size_t at = out.find(mark); at != std::string::npos) out.replace(at, 2, path);
    if (out.find('/') == std::string::npos && out.find(':') == std::string::npos) out = dir.file(out);
    else if (out.rfind("file:", 0) == 0 && out.find('/') == std::string::npos) out = "file:" + dir.file(out.substr(5));

    EXPECT_EQ(kova_combine(video.c_str(), audio.c_str(), out.c_str(), c.format), KOVA_E_ARG);
    std::string message = c.message;
    if (size_t star = message.find('*'); star != std::string::npos) message.replace(star, 1, out);
    EXPECT_EQ(std::string(kova_combine_last_error()), message);
    EXPECT_TRUE(read_all(video) == video_bytes);
    EXPECT_TRUE(read_all(audio) == audio_bytes);
    EXPECT_EQ(read_all(dir.file("elsewhere.bin")), "keep me");
    EXPECT_EQ(listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Combine, CombineRefusesOutput,
    testing::Values(
        // an input named with the file protocol's prefix, as output or as input
        refusal_case{"file_prefix_of_input", "file:@v", "mp4", "output is an input: *"},
        refusal_case{"symlink_to_input", "link_to_input.m4a", "mp4", "output is an input: *"},
        // an output that names the input inside a protocol reading it
        refusal_case{"symlink_elsewhere", "link.mkv", "matroska", "output is a symbolic link: *"},
        refusal_case{"fifo", "fifo.mkv", "matroska", "output is not a plain file: *"},
        refusal_case{"directory", ".", "matroska", "output is not a plain file: *"},
        refusal_case{"http_upload", "http://127.0.0.1:9/o.mkv", "matroska", "output is not a file: *"},
        refusal_case{"pipe", "pipe:1", "matroska", "output is not a file: *"},
        // the tee muxer would write the input as one of its outputs
        refusal_case{"tee_onto_input", "o.mkv|@v", "tee", "the tee muxer writes other files than *"},
        refusal_case{"image2", "o-%03d.png", "image2", "the image2 muxer writes other files than *"},
        refusal_case{"segment", "o-%03d.mkv", "segment", "the segment muxer writes other files than *"},
        refusal_case{"hls", "o.m3u8", "hls", "the hls muxer writes other files than *"},
        refusal_case{"dash", "o.mpd", "dash", "the dash muxer writes other files than *"}),
    [](const testing::TestParamInfo<refusal_case> &p) { return std::string(p.param.name); });

// An input named through the file protocol, or read through cache: or
// async:, is still that input.
TEST(Combine, AnInputNamedThroughAProtocolIsStillThatInput)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string video = dir.file("v.mp4"), audio = dir.file("a.m4a");
    copy_file(media("h264.mp4"), video);
    copy_file(media("aac44.m4a"), audio);
    const std::string bytes = read_all(audio);
    for (const std::string &input : {"file:" + audio, "cache:" + audio, "async:file:" + audio}) {
        EXPECT_EQ(kova_combine(video.c_str(), input.c_str(), audio.c_str(), "mp4"), KOVA_E_ARG) << input;
        EXPECT_EQ(std::string(kova_combine_last_error()), "output is an input: " + audio) << input;
    }
    // "any_output" allows odd outputs, never an input
    EXPECT_EQ(kova_combine_ex(video.c_str(), audio.c_str(), ("file:" + audio).c_str(), "mp4", R"({"any_output":true})",
                              nullptr, nullptr, nullptr),
              KOVA_E_ARG);
    EXPECT_TRUE(read_all(audio) == bytes);
}

// A failed combine leaves no file and an existing output as it was; a
// successful one replaces it whole, and the size it reports is the file's.
TEST(Combine, WritesBesideAndRenamesIntoPlaceOnlyOnSuccess)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    KT_REQUIRE_MEDIA("tone8k.wav");
    kt::temp_dir dir;
    const std::string out = dir.file("o.mp4");
    { std::ofstream(out) << "old file"; }
    // PCM audio cannot go into MP4: the header fails after the inputs were opened
    int64_t bytes = 0;
    EXPECT_EQ(kova_combine_ex(media("h264.mp4").c_str(), media("tone8k.wav").c_str(), out.c_str(), nullptr, nullptr,
                              nullptr, nullptr, &bytes),
              KOVA_E_OPEN);
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(read_all(out), "old file");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"o.mp4"});

    // "file:" names the same file
    ASSERT_EQ(kova_combine_ex(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), ("file:" + out).c_str(), nullptr,
                              nullptr, nullptr, nullptr, &bytes),
              0)
        << kova_combine_last_error();
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(bytes, st.st_size);
    EXPECT_GT(st.st_size, 200000);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"o.mp4"});
    EXPECT_EQ(kt::run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + shell_quote(out)).out,
              "video\naudio\n");
}

// The null muxer writes no file: nothing appears, an existing file keeps its
// bytes, and no size is reported.
TEST(Combine, TheNullMuxerWritesNoFile)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("o.mkv");
    { std::ofstream(out) << "old file"; }
    int64_t bytes = 0;
    ASSERT_EQ(kova_combine_ex(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), out.c_str(), "null", nullptr,
                              nullptr, nullptr, &bytes),
              0)
        << kova_combine_last_error();
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(read_all(out), "old file");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"o.mkv"});
}

// Errors say what FFmpeg or the muxer found, and which stream.
TEST(Combine, HeaderRefusalNamesTheStream)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("tone8k.wav");
    kt::temp_dir dir;
    EXPECT_EQ(kova_combine(media("h264.mp4").c_str(), media("tone8k.wav").c_str(), dir.file("o.mp4").c_str(), nullptr),
              KOVA_E_OPEN);
    EXPECT_EQ(std::string(kova_combine_last_error()),
              "write_header: the mp4 muxer cannot store pcm_s16le (audio of " + media("tone8k.wav") + ")");
    // swapped: the video of an audio-only file is missing, not refused
    EXPECT_EQ(kova_combine(media("tone8k.wav").c_str(), media("h264.mp4").c_str(), dir.file("o.mp4").c_str(), nullptr),
              KOVA_E_RANGE);
}

// A connection cut in the middle is an error, not the end of the input:
// the combine fails, no file is left, and the URL in the message has lost
// its user, password and query.
TEST(Combine, ACutConnectionIsAnError)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::http_server_options options{KOVA_TEST_MEDIA_DIR};
    options.cut_after = 100000;
    kt::http_server server(options);
    ASSERT_TRUE(server.ok());
    kt::temp_dir dir;
    const std::string out = dir.file("cut.mkv");
    const std::string port = std::to_string(server.port());
    const std::string url = "http://user:secret@127.0.0.1:" + port + "/av.mkv?token=hidden#frag";
    int64_t bytes = 0;
    EXPECT_EQ(kova_combine_ex(url.c_str(), media("aac44.m4a").c_str(), out.c_str(), nullptr, nullptr, nullptr, nullptr,
                              &bytes),
              KOVA_E_DEMUX);
    const std::string message = kova_combine_last_error();
    EXPECT_EQ(message.rfind("read video of http://127.0.0.1:" + port + "/av.mkv: ", 0), 0u) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
    EXPECT_EQ(bytes, -1);
    EXPECT_TRUE(listing(dir.path()).empty());

    // the whole file from an uncut server goes through
    kt::http_server whole({KOVA_TEST_MEDIA_DIR});
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(kova_combine(whole.url("av.mkv").c_str(), media("aac44.m4a").c_str(), out.c_str(), nullptr), 0)
        << kova_combine_last_error();
    EXPECT_EQ(kt::run_command("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                              "-of csv=p=0 " +
                              shell_quote(out))
                  .out,
              "150\n");
}

// An open that never finishes and a read that never comes back end at
// their limits; the interrupt stops either at once.
TEST(Combine, LimitsAndInterruptEndAStalledInput)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("o.mkv");
    struct stall_case {
        long after;        // bytes before the server stalls
        const char *json;
        bool interrupt;
        int result;
        const char *prefix; // of the message, after the URL
        const char *reason;
    };
    const stall_case cases[] = {
        {20, R"({"open_timeout_ms":300})", false, KOVA_E_OPEN, "open ", "timed out"},
        {150000, R"({"read_timeout_ms":300})", false, KOVA_E_DEMUX, "read video of ", "timed out"},
        {20, R"({"open_timeout_ms":0})", true, KOVA_E_OPEN, "open ", "interrupted"},
        {150000, R"({"read_timeout_ms":0})", true, KOVA_E_DEMUX, "read video of ", "interrupted"},
    };
    for (const stall_case &c : cases) {
        SCOPED_TRACE(c.json + std::string(c.interrupt ? " with interrupt" : ""));
        kt::http_server_options options{KOVA_TEST_MEDIA_DIR};
        options.stall_after = c.after;
        kt::http_server server(options);
        ASSERT_TRUE(server.ok());
        // the interrupt answers once the stall has been waited on a while
        struct asker {
            std::atomic<int> calls{0};
            static int ask(void *opaque) { return static_cast<asker *>(opaque)->calls.fetch_add(1) > 20; }
        } ask;
        const std::string url = server.url("av.mkv");
        const int r = kova_combine_ex(url.c_str(), media("aac44.m4a").c_str(), out.c_str(), nullptr, c.json,
                                      c.interrupt ? asker::ask : nullptr, &ask, nullptr);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(std::string(kova_combine_last_error()), c.prefix + url + ": " + c.reason);
        if (c.interrupt) {
            EXPECT_GT(ask.calls.load(), 20);
        }
        EXPECT_TRUE(listing(dir.path()).empty());
    }
}

// A disk that fills up during the copy: the combine fails, leaves no part
// file, and the existing output keeps its bytes.
TEST(Combine, AFullDiskLeavesTheOldFile)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("aac44.m4a");
    kt::temp_dir dir;
    const std::string out = dir.file("o.mkv");
    { std::ofstream(out) << "old file"; }
    for (const char *format : {"matroska", "mp4"}) {
        int r;
        {
            const kt::file_size_limit disk(50000);
            r = kova_combine(media("h264.mp4").c_str(), media("aac44.m4a").c_str(), out.c_str(), format);
        }
        EXPECT_EQ(r, KOVA_E_DEMUX) << format;
        const std::string message = kova_combine_last_error();
        EXPECT_TRUE(message.rfind("write_frame (", 0) == 0 || message.rfind("write_trailer: ", 0) == 0 ||
                    message.rfind("cannot write " + out + ": ", 0) == 0)
            << format << ": " << message;
        EXPECT_EQ(read_all(out), "old file");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"o.mkv"});
    }
}

// The grab obeys the same rules: never onto the engine's own source (by
// any name), only plain files, and no half picture after a failed write.
TEST(GrabFile, NeverOverwritesTheSourceOrAnOddFile)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    kt::temp_dir dir;
    const std::string source = dir.file("v.mp4");
    copy_file(media("h264.mp4"), source);
    ASSERT_EQ(symlink(source.c_str(), dir.file("link.png").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    const std::string bytes = read_all(source);
    kova_engine *e = kova_open_path(source.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    const uint32_t epoch = kova_source_epoch(e);
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {source, "grab: output is an input: "},
        {"file:" + source, "grab: output is an input: "},
        {dir.file("link.png"), "grab: output is an input: "},
        {dir.file("fifo.png"), "grab: output is not a plain file: "},
        {"http://127.0.0.1:9/x.png", "grab: output is not a file: "},
    };
    const std::vector<std::string> before = listing(dir.path());
    for (const auto &c : cases) {
        EXPECT_EQ(kova_grab_frame_to_file(e, 0, 16, 16, c.path.c_str()), KOVA_E_ARG) << c.path;
        EXPECT_EQ(std::string(kova_last_error(e)), c.message + c.path);
    }
    // refused before anything was decoded or sought
    EXPECT_EQ(kova_source_epoch(e), epoch);
    EXPECT_TRUE(read_all(source) == bytes);
    EXPECT_EQ(listing(dir.path()), before);

    // a full disk: no file, an existing one untouched
    const std::string png = dir.file("g.png");
    { std::ofstream(png) << "old picture"; }
    {
        const kt::file_size_limit disk(100);
        EXPECT_EQ(kova_grab_frame_to_file(e, 0, 64, 48, png.c_str()), KOVA_E_DEMUX);
    }
    EXPECT_EQ(read_all(png), "old picture");
    // and a success replaces it whole
    EXPECT_EQ(kova_grab_frame_to_file(e, 0, 64, 48, ("file:" + png).c_str()), 1);
    EXPECT_EQ(read_all(png).substr(0, 4), "\x89PNG");
    std::vector<std::string> after = before;
    after.push_back("g.png");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(listing(dir.path()), after);
    kova_close(e);
}

} // namespace
