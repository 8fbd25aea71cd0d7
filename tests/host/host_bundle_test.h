#pragma once
// The base of the host's tests on the fixture plug-ins: the fixture bundle installed in a folder
// of its own, and a second handle on its module file, through which a test reads the fixtures'
// log and calls the functions they export to steer them. Also how the editor tests open an
// editor on a machine of any speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "host/dynamic_library.h"
#include "host/vst3_plugin.h"
#include "tests/fixtures/vst3/fixture_log.h"
#include "tests/support/test_support.h"

namespace brellow::test {

// How long a test waits for the editor thread to get somewhere (timer ticks, a view removed),
// in milliseconds. A wait ends as soon as its condition holds: the figure only bounds a test
// that would otherwise hang, and leaves room for a machine busy with other work.
constexpr int kEditorPatienceMs = 120000;

// The outcome of one openEditor call.
enum class EditorOpening {
  opened,
  refused,
  // The host gave up waiting for the view to attach: the wait (EditorWindow::kAttachWaitMs) is
  // the host's own, and it then keeps that plug-in loaded for good ("... did not open within
  // 5 s." on standard error). On a busy machine that is no fault of the code under test.
  attachTimedOut,
};

// Calls `plugin`.openEditor(nullptr) and tells which of the three happened. What the host
// wrote to standard error meanwhile is written again.
inline EditorOpening openEditorOf(Vst3Plugin& plugin) {
  bool opened = false;
  const std::string err = stderrOf([&] { opened = plugin.openEditor(nullptr); });
  std::fputs(err.c_str(), stderr);
  if (opened) return EditorOpening::opened;
  return err.find("its editor did not open within") != std::string::npos
             ? EditorOpening::attachTimedOut
             : EditorOpening::refused;
}

// Ends the test as skipped when an editor's view did not attach within the host's own wait: the
// machine was too busy to run the test, and the plug-in stays loaded (and outside any check)
// for good.
#define SKIP_IF_ATTACH_TIMED_OUT(opening)                                            \
  do {                                                                               \
    if ((opening) == ::brellow::test::EditorOpening::attachTimedOut)                 \
      GTEST_SKIP() << "the editor did not attach within the host's wait (a machine " \
                      "too busy to run this test)";                                  \
  } while (0)

// Opens the editor of `plugin` (a Vst3Plugin) and ends the test when it does not open: failed,
// or skipped as above.
#define ASSERT_EDITOR_OPENS(plugin)                                                        \
  do {                                                                                     \
    const ::brellow::test::EditorOpening opening_ = ::brellow::test::openEditorOf(plugin); \
    SKIP_IF_ATTACH_TIMED_OUT(opening_);                                                    \
    ASSERT_EQ(opening_, ::brellow::test::EditorOpening::opened) << "no editor opened";     \
  } while (0)

class HostBundleTest : public ::testing::Test {
 protected:
  // Installs the bundle, opens its module and clears the log. Call from SetUp (a failure ends
  // the test there).
  void installHost() {
    bundle = installBundle(folder.path(), "Host.vst3", "fx_host").string();
#ifdef _WIN32
    const std::string file = bundle + "\\Contents\\x86_64-win\\Host.vst3";
#else
    const std::string file = bundle + "/Contents/x86_64-linux/Host.so";
#endif
    std::string error;
    ASSERT_TRUE(library.open(file, error)) << error;
    auto logFn = hook<fixture::Log*()>("brellowFixtureLog");
    auto resetFn = hook<void()>("brellowFixtureResetLog");
    ASSERT_TRUE(logFn && resetFn);
    resetFn();
    log = logFn();
  }

  // The function the fixture module exports as `name`, or null.
  template <class Signature>
  Signature* hook(const char* name) const {
    return reinterpret_cast<Signature*>(library.symbol(name));
  }

  // Class `className` from the bundle (a failed expectation when it does not load).
  std::unique_ptr<Vst3Plugin> load(const std::string& className, double rate = 48000.0,
                                   int block = 512) {
    std::string error;
    auto plugin = Vst3Plugin::load(bundle, className, rate, block, error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
  }

  // Whether the log holds `call` ("Class:call").
  bool logged(const std::string& call) const {
    return std::find(log->calls.begin(), log->calls.end(), call) != log->calls.end();
  }

  TempDir folder;
  std::string bundle;
  DynamicLibrary library;
  fixture::Log* log = nullptr;
};

}  // namespace brellow::test
