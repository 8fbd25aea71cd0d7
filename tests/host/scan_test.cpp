// The VST3 folder scan: standard folders, bundle and module-file discovery, class filtering and
// plug-in ids, modules that crash, throw or hang in the scan process, on the project's fixture
// modules and on the installed zam plug-ins.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "host/module.h"
#include "host/scan_protocol.h"
#include "host/vst_scan.h"
#include "platform/child_process.h"
#include "platform/executable_path.h"
#include "platform/utf8_path.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>

#include "platform/unique_fd.h"
#endif

namespace fs = std::filesystem;
using brellow::ScannedPlugin;
using brellow::scanVst3Folders;
using namespace brellow::test;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> names(const std::vector<ScannedPlugin>& found) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.name);
  return out;
}

// The scan process of these tests, built beside them (see scan_child_main.cpp).
std::vector<std::string> childCommand() {
  const fs::path self = brellow::utf8ToPath(brellow::executablePath());
  return {brellow::pathToUtf8(self.parent_path() / BRELLOW_SCAN_CHILD_NAME)};
}

// Scans only `folder` (or the folders given): the standard folders are pointed at an empty one.
// What the scans report is collected in `reports`.
class ScanTest : public ::testing::Test {
 protected:
  TempDir empty;
  TempDir folder;
  ScopedEnv vst3Path{"VST3_PATH", empty.str()};
  std::string reports;

  std::vector<ScannedPlugin> scanFolders(const std::vector<std::string>& folders,
                                         std::chrono::milliseconds moduleTimeout = 10s,
                                         std::vector<std::string> command = childCommand(),
                                         std::chrono::milliseconds scanTimeout = 10min) {
    return scanVst3Folders({.extraFolders = folders,
                            .childCommand = std::move(command),
                            .moduleTimeout = moduleTimeout,
                            .scanTimeout = scanTimeout,
                            .report = [this](const std::string& lines) { reports += lines; }});
  }
  // Installs each module as a bundle in a folder of its own, so that the walk order is the
  // order given, and returns the folders; `bundles` maps each module to its bundle's path.
  std::vector<std::string> installEach(const std::vector<std::string>& modules) {
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const fs::path where = folder.path() / (std::to_string(i) + "-" + modules[i]);
      bundles[modules[i]] = installBundle(where, modules[i] + ".vst3", modules[i]).string();
      folders.push_back(where.string());
    }
    return folders;
  }
  std::map<std::string, std::string> bundles;
  std::vector<ScannedPlugin> scan() { return scanFolders({folder.str()}); }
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
  EXPECT_EQ(reports, "");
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
  EXPECT_EQ(reports, "");  // a file that is no module is not worth a report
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
      scanFolders({(folder.path() / "missing").string(), folder.str(), folder.str()});
  EXPECT_EQ(names(found), (std::vector<std::string>{"FixBasic", "FixBasic"}));
}

TEST_F(ScanTest, NothingInstalledGivesAnEmptyListWithoutAnyScanProcess) {
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(scanFolders({folder.str()}, 10s, {(folder.path() / "no-program").string()}).empty());
  EXPECT_EQ(reports, "");
}

#ifdef _WIN32
constexpr const char* kCrashed = "the module crashed (exit code 0xC000001D)";
#else
constexpr const char* kCrashed = "the module crashed (signal 4)";  // SIGILL
#endif

TEST_F(ScanTest, ModulesThatCrashThrowOrHangAreSkippedWithOneReportEachAndTheRestListed) {
  const std::vector<std::string> folders =
      installEach({"fx_entry_crash", "fx_basic", "fx_entry_throw", "fx_two_classes",
                   "fx_entry_hang", "fx_entry_noisy"});

  const auto started = std::chrono::steady_clock::now();
  const auto found = scanFolders(folders, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& p : found) listed.emplace_back(p.name, p.path);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"FixBasic", bundles["fx_basic"]},
                        {"FixAlpha", bundles["fx_two_classes"]},
                        {"FixBeta", bundles["fx_two_classes"]},
                        {"FixNoisy", bundles["fx_entry_noisy"]}}));
  // What a failed module printed follows its report; the noisy module's output goes nowhere.
  EXPECT_EQ(reports, "Scan: skipped " + bundles["fx_entry_crash"] + ": " + kCrashed + "\n" +
                         "  fx_entry_crash: about to crash\n"
                         "Scan: skipped " +
                         bundles["fx_entry_throw"] +
                         ": the module threw an exception: fixture entry failed\n"
                         "Scan: skipped " +
                         bundles["fx_entry_hang"] + ": no answer within 2 s\n");
}

// A module runs inside the scan process and may print the protocol's lines itself. Its begin
// lines do not renew its time: the scan ends, with the module skipped, although the module
// never stops printing.
TEST_F(ScanTest, BeginLinesAModulePrintsDoNotRenewItsTime) {
  const auto found = scanFolders(installEach({"fx_entry_forged_begin"}), 1s);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(reports,
            "Scan: skipped " + bundles["fx_entry_forged_begin"] + ": no answer within 1 s\n");
}

// Class lines count only after the scan process's own factory line: one a module prints
// without having a factory, or before the real factory line, is not listed (the last module
// prints its line after another module's factory line).
TEST_F(ScanTest, ClassLinesAModulePrintsAreNotListed) {
  const auto found = scanFolders(
      installEach({"fx_entry_forged_class", "fx_entry_forged_factory", "fx_entry_forged_class"}));
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& p : found) listed.emplace_back(p.name, p.path);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"FixHonest", bundles["fx_entry_forged_factory"]}}));
  EXPECT_EQ(reports, "");
}

// The module that hangs has all the time it wants; the whole scan's limit stops it, and the
// modules after it are skipped with it in one report line.
TEST_F(ScanTest, TheScanStopsAtItsTimeLimitAndReportsTheModulesLeft) {
  const auto found = scanFolders(installEach({"fx_entry_hang", "fx_basic", "fx_two_classes"}),
                                 10min, childCommand(), 1500ms);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(reports, "Scan: stopped after 1500 ms; skipped the remaining 3 modules\n");
}

TEST_F(ScanTest, AScanProcessThatCannotStartIsReportedInOneLineAndNothingIsListed) {
  installBundle(folder.path(), "Basic.vst3", "fx_basic");
  const std::string missing = (folder.path() / "no-program").string();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, std::vector<std::string>{missing, "--scan-child"}}) {
    reports.clear();
    EXPECT_TRUE(scanFolders({folder.str()}, 10s, command).empty());
    EXPECT_TRUE(reports.starts_with("Scan: could not start the scan process: ")) << reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
  }
  EXPECT_TRUE(reports.find(missing) != std::string::npos) << reports;
}

// More input than a pipe holds goes in while the output comes back, with no deadlock: the
// scan process gets 5000 paths of modules that do not exist and begins and ends each.
TEST(ChildProcess, FeedsLargeInputWhileReadingAndTellsHowTheChildEnded) {
  TempDir folder;
  std::string input;
  for (int i = 0; i < 5000; ++i)
    input += brellow::escapeScanText(
                 (folder.path() / ("missing-module-" + std::to_string(i) + ".vst3")).string()) +
             "\n";
  ASSERT_GT(input.size(), 65536u);

  brellow::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(childCommand(), input, error)) << error;
  std::string output;
  brellow::ChildProcess::Output got;
  while ((got = child.read(output, 60s)) == brellow::ChildProcess::Output::data) {
  }
  EXPECT_EQ(got, brellow::ChildProcess::Output::ended);
  const std::string endLine = std::string(brellow::kScanMarker) + "end";
  std::size_t ends = 0;
  for (std::size_t at = 0; (at = output.find(endLine, at)) != std::string::npos; ++at) ++ends;
  EXPECT_EQ(ends, 5000u);
  const brellow::ChildProcess::Exit exit = child.wait();
  EXPECT_FALSE(exit.abnormal);
#ifdef _WIN32
  EXPECT_EQ(exit.text, "exit code 0x00000000");
#else
  EXPECT_EQ(exit.text, "exit code 0");
#endif
}

#ifndef _WIN32
// Not even a descriptor opened without close-on-exec reaches the child; its standard error
// shares the pipe of its standard output.
TEST(ChildProcess, TheChildInheritsOnlyItsStandardInputOutputAndError) {
  const brellow::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  brellow::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "ls /proc/$$/fd; echo to-stderr >&2; cat"},
                          "input line\n", error))
      << error;
  std::string output;
  while (child.read(output, 60s) == brellow::ChildProcess::Output::data) {
  }
  EXPECT_EQ(output, "0\n1\n2\nto-stderr\ninput line\n");
  EXPECT_EQ(child.wait().text, "exit code 0");
}
#endif

TEST(ChildProcess, AChildThatDoesNotAnswerTimesOutAndIsKilled) {
  TempDir folder;
  installBundle(folder.path(), "Hang.vst3", "fx_entry_hang");
  brellow::ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(childCommand(),
                          brellow::escapeScanText((folder.path() / "Hang.vst3").string()) + "\n",
                          error))
      << error;
  std::string output;
  brellow::ChildProcess::Output got;
  while ((got = child.read(output, 1s)) == brellow::ChildProcess::Output::data) {
  }
  EXPECT_EQ(got, brellow::ChildProcess::Output::timedOut);
  EXPECT_FALSE(child.waitForExit(100ms));
  child.kill();
  EXPECT_TRUE(child.waitForExit(10s));
  const brellow::ChildProcess::Exit exit = child.wait();
#ifdef _WIN32
  EXPECT_EQ(exit.text, "exit code 0x00000001");  // TerminateProcess's code
#else
  EXPECT_TRUE(exit.abnormal);
  EXPECT_EQ(exit.text, "signal 9");
#endif
}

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
  std::string reports;
  const auto found = scanVst3Folders(
      {.childCommand = childCommand(), .report = [&](const std::string& r) { reports += r; }});
  EXPECT_EQ(found.size(), 17u);
  EXPECT_EQ(reports, "");  // ZamHeadX2's own lines at load are no report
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
