// The files of an install: written under temporary names beside their destinations, renamed
// into place whole only when the install's last piece has come, and removed when it never
// comes; a file in place is never written into.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/plugin_install.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using brellow::InstallFiles;
using namespace brellow::test;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below `folder`, as a relative path with "/" between its parts, sorted.
std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.push_back(entry.path().lexically_relative(folder).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

// A folder holding P.vst3/Contents/m.so ("old"), and an install into it.
class InstallFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(module, "old"); }

  bool write(const std::string& bytes, bool append,
             const std::vector<std::string>& parts = {"P.vst3", "Contents", "m.so"}) {
    return install.write(folder.str(), parts, bytes, append);
  }

  TempDir folder;
  const fs::path module = folder.path() / "P.vst3" / "Contents" / "m.so";
  InstallFiles install;
};

}  // namespace

TEST_F(InstallFilesTest, PiecesLandWholeOnlyWhenCommittedAndAnAppendStartsFromTheFileInPlace) {
#ifndef _WIN32
  // A reader of the file in place (as a chain that has the module mapped) keeps it whole.
  std::ifstream reader(module, std::ios::binary);
#endif
  ASSERT_TRUE(write("new", false));
  ASSERT_TRUE(write("+1", true));
  ASSERT_TRUE(write("hi", false, {"P.vst3", "readme.txt"}));
  EXPECT_EQ(readFile(module), "old");
  EXPECT_FALSE(fs::exists(folder.path() / "P.vst3" / "readme.txt"));

  ASSERT_TRUE(install.commit());
  EXPECT_EQ(readFile(module), "new+1");
  EXPECT_EQ(readFile(folder.path() / "P.vst3" / "readme.txt"), "hi");
  EXPECT_EQ(filesBelow(folder.path()),
            (std::vector<std::string>{"P.vst3/Contents/m.so", "P.vst3/readme.txt"}));
#ifndef _WIN32
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
#endif

  // The next install: a piece appended to a file it has not written yet goes after what the
  // file holds; one that is not appended replaces what the install wrote before.
  ASSERT_TRUE(write("+2", true));
  ASSERT_TRUE(write("+3", true));
  ASSERT_TRUE(write("all", false, {"P.vst3", "readme.txt"}));
  ASSERT_TRUE(write("new", false, {"P.vst3", "readme.txt"}));
  ASSERT_TRUE(install.commit());
  EXPECT_EQ(readFile(module), "new+1+2+3");
  EXPECT_EQ(readFile(folder.path() / "P.vst3" / "readme.txt"), "new");
}

TEST_F(InstallFilesTest, AnInstallThatEndsBeforeItsLastPieceLeavesEveryFileAsItWas) {
  {
    InstallFiles unfinished;
    ASSERT_TRUE(unfinished.write(folder.str(), {"P.vst3", "Contents", "m.so"}, "new", false));
    ASSERT_TRUE(unfinished.write(folder.str(), {"Q.vst3", "q.so"}, "q", false));
  }
  ASSERT_TRUE(write("new", false));
  install.discard();
  EXPECT_EQ(filesBelow(folder.path()), (std::vector<std::string>{"P.vst3/Contents/m.so"}));
  EXPECT_EQ(readFile(module), "old");
}

// A folder where the file goes makes the rename fail: that file and the ones after it are left
// as they were, and no temporary file stays behind.
TEST_F(InstallFilesTest, ACommitThatCannotRenameAFileLeavesItAndTheRestAsTheyWere) {
  ASSERT_TRUE(write("x", false, {"P.vst3", "taken"}));
  ASSERT_TRUE(write("new", false));
  writeFile(folder.path() / "P.vst3" / "taken" / "inside.txt", "a folder now");
  EXPECT_FALSE(install.commit());
  EXPECT_EQ(filesBelow(folder.path()),
            (std::vector<std::string>{"P.vst3/Contents/m.so", "P.vst3/taken/inside.txt"}));
  EXPECT_EQ(readFile(module), "old");
  // Nothing is pending any more.
  EXPECT_TRUE(install.commit());
  EXPECT_EQ(readFile(module), "old");
}
