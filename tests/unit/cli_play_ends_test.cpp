// Files that left the commands and the README's example host waiting for
// ever: audio that ends long before the video, audio far behind the video
// in the file, video an hour after the audio, nothing selected, subtitles
// alone. Each is played by `kova play` and by the example host; both must
// end and show every picture.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../cli/docs.h"
#include "support/media.h"

namespace {

// A run that does not end within this is a hang (the longest file plays
// for 10 s).
const std::string kTimeout = "timeout -s KILL 60 ";

kt::command_result kova(const std::string &args)
{
    return kt::run_command(kTimeout + KOVA_CLI_PATH + " " + args + " 2>/dev/null");
}

// Its standard output; with errors, FFmpeg's log lines too.
kt::command_result readme_host(const std::string &file, bool errors = false)
{
    return kt::run_command(kTimeout + KOVA_README_HOST_PATH + " " + kt::shell_quote(file) +
                           (errors ? " 2>&1" : " 2>/dev/null"));
}

int ffprobe_frames(const std::string &file)
{
    auto r = kt::run_command("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + kt::shell_quote(file));
    return r.status == 0 && !r.out.empty() ? std::stoi(r.out) : -1;
}

const char *const kWaitingFiles[] = {"audio_ends_3s.mkv", "audio_ends_7s.mkv", "late_audio.ts", "video_at_3600.mkv"};

class PlaysToTheEnd : public testing::TestWithParam<const char *> {};

TEST_P(PlaysToTheEnd, KovaPlayShowsEveryPicture)
{
    const char *file = GetParam();
    KT_REQUIRE_MEDIA(file);
    const int frames = ffprobe_frames(kt::media(file));
    ASSERT_GT(frames, 50);
    auto r = kova("play --json " + kt::shell_quote(kt::media(file)));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string status = cli::doc_raw(r.out, "status");
    EXPECT_EQ(cli::doc_int(status, "presented"), frames) << r.out;
    EXPECT_EQ(cli::doc_int(status, "dropped"), 0) << r.out;
    EXPECT_EQ(cli::doc_int(status, "eof"), 1) << r.out;
}

TEST_P(PlaysToTheEnd, ReadmeHostShowsEveryPicture)
{
    const char *file = GetParam();
    KT_REQUIRE_MEDIA(file);
    const int frames = ffprobe_frames(kt::media(file));
    ASSERT_GT(frames, 50);
    auto r = readme_host(kt::media(file));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), std::to_string(frames)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Waiting, PlaysToTheEnd, testing::ValuesIn(kWaitingFiles),
                         [](const testing::TestParamInfo<const char *> &p) {
                             std::string name = p.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// With nothing selected the command ends at once; with subtitles alone it
// plays them out (4 s) and ends.
TEST(CliPlayEnds, NothingSelectedAndSubtitlesAlone)
{
    KT_REQUIRE_MEDIA("av.mkv");
    KT_REQUIRE_MEDIA("subs_only.mkv");
    for (const std::string &args : {"--video none --audio none " + kt::shell_quote(kt::media("av.mkv")),
                                    "--video none --audio none --sub 2 " + kt::shell_quote(kt::media("av.mkv")),
                                    "--sub 0 " + kt::shell_quote(kt::media("subs_only.mkv"))}) {
        SCOPED_TRACE(args);
        auto r = kova("play --json " + args);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string status = cli::doc_raw(r.out, "status");
        EXPECT_EQ(cli::doc_int(status, "presented"), 0) << r.out;
    }
}

// The example host finishes on every file of the suite: it plays it or
// reports that it cannot open it.
TEST(ReadmeHost, FinishesOnEveryFileOfTheSuite)
{
    DIR *dir = opendir(KOVA_TEST_MEDIA_DIR);
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> files;
    while (dirent *d = readdir(dir))
        if (d->d_name[0] != '.') files.push_back(d->d_name);
    closedir(dir);
    ASSERT_GT(files.size(), 40u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        auto r = readme_host(kt::media(f), true);
        if (r.status == 1) {
            EXPECT_NE(r.out.find("open failed"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(" pictures in "), std::string::npos) << r.out;
    }
}

// Without --json the command ends with its one summary line, in a pipe too
// (no status document); a source that ends well before its stated duration
// says so there.
TEST(CliPlayEnds, PlainSummaryAndACutSource)
{
    KT_REQUIRE_MEDIA("h264.mp4");
    KT_REQUIRE_MEDIA("audio_ends_3s.mkv");
    auto r = kova(kt::shell_quote(kt::media("h264.mp4")).insert(0, "play "));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("presented 150 pictures (0 dropped)", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;

    kt::temp_dir dir;
    const std::string cut = dir.file("cut.mkv");
    ASSERT_TRUE(kt::copy_head(kt::media("audio_ends_3s.mkv"), 150000, cut));
    r = kova("play " + kt::shell_quote(cut));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" of its stated 00:10.0 (cut short)"), std::string::npos) << r.out;
    r = kova("play --json " + kt::shell_quote(cut));
    EXPECT_EQ(cli::doc_int(cli::doc_raw(r.out, "status"), "cut_short"), 1) << r.out;
}

} // namespace
