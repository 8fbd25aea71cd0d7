// The VST3 folder scan: standard folders, bundle and module-file discovery, class filtering and
// plug-in ids, on the project's fixture modules and on the installed zam plug-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "host/module.h"
#include "host/vst_scan.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using brellow::ScannedPlugin;
using brellow::scanVst3Folders;
using namespace brellow::test;

namespace {

std::vector<std::string> names(const std::vector<ScannedPlugin>& found) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.name);
  return out;
}

// Scans only `folder`: the standard folders are pointed at an empty one.
class ScanTest : public ::testing::Test {
 protected:
  TempDir empty;
  TempDir folder;
  ScopedEnv vst3Path{"VST3_PATH", empty.str()};

  std::vector<ScannedPlugin> scan() { return scanVst3Folders({folder.str()}); }
};

}  // namespace

#ifndef _WIN32
TEST(DefaultVst3Paths, Vst3PathReplacesTheStandardFoldersAndSkipsEmptyEntries) {
  ScopedEnv path("VST3_PATH", ":/a/b::/c:");
  EXPECT_EQ(brellow::defaultVst3Paths(), (std::vector<std::string>{"/a/b", "/c"}));
}

TEST(DefaultVst3Paths, WithoutVst3PathTheStandardFoldersAndHome) {
  ScopedEnv path("VST3_PATH", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(
        brellow::defaultVst3Paths(),
        (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3", "/home/someone/.vst3"}));
  }
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(brellow::defaultVst3Paths(),
            (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
}

TEST(DefaultVst3Paths, AnEmptyVst3PathCountsAsUnset) {
  ScopedEnv path("VST3_PATH", "");
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(brellow::defaultVst3Paths().size(), 2u);
}
#endif

#ifdef _WIN32
TEST(DefaultVst3Paths, TheCommonFilesFoldersThenAppDataAndLocalAppData) {
  {
    ScopedEnv appData("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    ScopedEnv localAppData("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(
        brellow::defaultVst3Paths(),
        (std::vector<std::string>{"C:\\Program Files\\Common Files\\VST3",
                                  "C:\\Program Files (x86)\\Common Files\\VST3",
                                  "C:\\Users\\u\\AppData\\Roaming\\VST3",
                                  "C:\\Users\\u\\AppData\\Local\\Programs\\Common Files\\VST3"}));
  }
  {
    ScopedEnv appData("APPDATA", std::nullopt);
    ScopedEnv localAppData("LOCALAPPDATA", "");  // set but empty: the bare suffix
    EXPECT_EQ(brellow::defaultVst3Paths(),
              (std::vector<std::string>{"C:\\Program Files\\Common Files\\VST3",
                                        "C:\\Program Files (x86)\\Common Files\\VST3",
                                        "\\Programs\\Common Files\\VST3"}));
  }
}
#endif

TEST_F(ScanTest, ListsEachAudioClassOnceWithItsBundlePathInFactoryOrder) {
  const fs::path bundle = installBundle(folder.path(), "Two.vst3", "fx_two_classes");
  const auto found = scan();
  ASSERT_EQ(found.size(), 2u);  // the controller class gives no record
  EXPECT_EQ(found[0].name, "FixAlpha");
  EXPECT_EQ(found[1].name, "FixBeta");
  for (const auto& p : found) EXPECT_EQ(p.path, bundle.string());
}

TEST_F(ScanTest, FindsModuleFilesNestedBundlesAndSkipsWhatIsNotAModule) {
  installModuleFile(folder.path(), "Single.vst3", "fx_basic");
  installBundle(folder.path() / "Vendor", "Nested.vst3", "fx_basic");
  installBundle(folder.path(), "Upper.VST3", "fx_basic");             // wrong extension case
  writeFile(folder.path() / "Broken.vst3", "this is not a library");  // fails to load
  writeFile(folder.path() / "Empty.vst3" / "Contents" / "readme.txt", "no module inside");
  // A bundle's contents are never walked, even when they hold something named like a module.
  const fs::path outer = installBundle(folder.path(), "Outer.vst3", "fx_two_classes");
  installModuleFile(outer / "Contents" / "Resources", "Inner.vst3", "fx_basic");

  auto found = scan();
  std::vector<std::string> paths;
  for (const auto& p : found) paths.push_back(p.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(folder.path() / "Outer.vst3").string(),
                                             (folder.path() / "Outer.vst3").string(),
                                             (folder.path() / "Single.vst3").string(),
                                             (folder.path() / "Vendor" / "Nested.vst3").string()}));
}

TEST_F(ScanTest, ClassIdsWithoutARunGiveAnEmptyIdAndARunAtOffsetTwelveIsFound) {
  std::map<std::string, std::string> ids;
  for (const char* module : {"fx_no_run", "fx_run_at_12"}) {
    std::string error;
    const auto loaded = brellow::Module::create(
        installBundle(folder.path(), std::string(module) + ".vst3", module).string(), error);
    ASSERT_TRUE(loaded) << error;
    for (const brellow::ClassInfo& info : loaded->classInfos())
      if (info.category == kVstAudioEffectClass) ids[info.name] = brellow::uidToId(info.id);
  }
  EXPECT_EQ(ids, (std::map<std::string, std::string>{
                     {"FixNoRun", ""}, {"FixZeroId", ""}, {"FixRunAt12", "Zz99"}}));
}

TEST_F(ScanTest, AFolderNamedTwiceIsScannedTwiceAndMissingFoldersArePassedOver) {
  installBundle(folder.path(), "Basic.vst3", "fx_basic");
  const auto found =
      scanVst3Folders({(folder.path() / "missing").string(), folder.str(), folder.str()});
  EXPECT_EQ(names(found), (std::vector<std::string>{"FixBasic", "FixBasic"}));
}

TEST_F(ScanTest, NothingInstalledGivesAnEmptyList) { EXPECT_TRUE(scan().empty()); }

TEST(UidToId, FirstRunOfFourAsciiLettersOrDigits) {
  struct Case {
    brellow::ClassId uid;
    std::string id;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00, 0x2D, 'A', 'b', '1', '2', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, "Ab12"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'w', 'x', 'y', 'z'}, "wxyz"},
      {{0xC3, 'a', 'b', 'c', 0xE9, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{'a', 'b', 'c', 0x80, 'd', 'e', 'f', 'g', 'h', 0, 0, 0, 0, 0, 0, 0}, "defg"},
      // ZamCompX2's component class ID as its factory reports it.
      {{0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6C, 0x63, 0x32, 0x50, 0x43, 0x5A, 0, 0, 0, 0},
       "FPDs"},
  };
  for (const Case& c : cases) EXPECT_EQ(brellow::uidToId(c.uid), c.id);
}

#ifndef _WIN32
// The zam-plugins package installs 17 modules, each with one audio class and one controller.
TEST(ScanInstalledPlugins, FindsEveryZamModuleOnce) {
  if (!fs::exists("/usr/lib/vst3/ZamCompX2.vst3")) GTEST_SKIP() << "zam-plugins not installed";
  ScopedEnv path("VST3_PATH", "/usr/lib/vst3");
  const auto found = scanVst3Folders({});
  EXPECT_EQ(found.size(), 17u);
  std::vector<std::string> ns = names(found);
  std::sort(ns.begin(), ns.end());
  EXPECT_TRUE(std::adjacent_find(ns.begin(), ns.end()) == ns.end());
  for (const char* name : {"ZamGateX2", "ZamEQ2", "ZamDynamicEQ", "ZamCompX2", "ZaMaximX2"}) {
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const ScannedPlugin& p) { return p.name == name; });
    ASSERT_NE(it, found.end()) << name;
    EXPECT_EQ(it->path, std::string("/usr/lib/vst3/") + name + ".vst3");
  }
}
#endif
