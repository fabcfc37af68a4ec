// The generated test media are all there: an empty or half-made media folder
// fails the suite here, by itself, instead of letting the tests that need
// the files skip (or pass by testing less).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media.h"

namespace {

// The names in the generator's FILES="..." list.
std::vector<std::string> generated_files()
{
    std::ifstream in(std::string(KOVA_TEST_SOURCE_DIR) + "/fixtures/make_fixtures.sh");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const size_t from = s.find("\nFILES=\"");
    if (from == std::string::npos) return {};
    const size_t start = from + 8;
    const size_t end = s.find('"', start);
    std::istringstream names(s.substr(start, end - start));
    std::vector<std::string> files;
    for (std::string name; names >> name;) files.push_back(name);
    return files;
}

TEST(Media, EveryGeneratedFileIsThere)
{
    const std::vector<std::string> files = generated_files();
    ASSERT_GT(files.size(), 20u) << "cannot read the generator's file list";
    EXPECT_TRUE(kt::have_media(".stamp")) << "the generator did not finish in " << KOVA_TEST_MEDIA_DIR;
    for (const std::string &f : files) EXPECT_TRUE(kt::have_media(f)) << f;
}

} // namespace
