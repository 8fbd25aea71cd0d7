// The editor thread on every platform: while an editor is open it is the one thread that talks
// to the plug-in's controller, and a view that does not let go in time keeps its plug-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "host/dynamic_library.h"
#include "host/vst3_plugin.h"
#include "tests/fixtures/vst3/fixture_log.h"
#include "tests/support/test_support.h"
#ifndef _WIN32
#include "tests/support/virtual_display.h"
#endif

using brellow::Vst3Plugin;
using namespace brellow::test;

namespace {

class EditorThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    screen_.emplace();
    if (!screen_->available()) GTEST_SKIP() << "Xvfb is not available";
    const std::string file = "/Contents/x86_64-linux/Host.so";
#else
    const std::string file = "\\Contents\\x86_64-win\\Host.vst3";
#endif
    bundle = installBundle(folder.path(), "Host.vst3", "fx_host").string();
    std::string error;
    ASSERT_TRUE(library.open(bundle + file, error)) << error;
    reinterpret_cast<void (*)()>(library.symbol("brellowFixtureResetLog"))();
    log = reinterpret_cast<brellow::fixture::Log* (*)()>(library.symbol("brellowFixtureLog"))();
  }

  std::unique_ptr<Vst3Plugin> load(const std::string& name) {
    std::string error;
    auto plugin = Vst3Plugin::load(bundle, name, 48000.0, 512, error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
  }

  bool logged(const std::string& call) const {
    return std::find(log->calls.begin(), log->calls.end(), call) != log->calls.end();
  }

#ifndef _WIN32
  std::optional<VirtualDisplay> screen_;
#endif
  TempDir folder;
  std::string bundle;
  brellow::DynamicLibrary library;
  brellow::fixture::Log* log = nullptr;
};

}  // namespace

TEST_F(EditorThreadTest, WhileTheEditorIsOpenOnlyItsThreadTalksToTheController) {
  auto plugin = load("FixEditor");
  ASSERT_TRUE(plugin->openEditor(nullptr));
  EXPECT_TRUE(plugin->setParam("Alpha", 2.5f));
  EXPECT_FLOAT_EQ(plugin->getParam("Alpha"), 2.5f);
  EXPECT_EQ(plugin->parameters().size(), 5u);
  EXPECT_FALSE(plugin->setParam("Meter", 1.0f));
  EXPECT_EQ(log->callsOffUiThread, 0);
}

TEST_F(EditorThreadTest, AViewThatDoesNotLetGoInTimeKeepsThePluginLoaded) {
  auto plugin = load("FixSlowClose");
  ASSERT_TRUE(plugin->openEditor(nullptr));
  const std::string err = stderrOf([&] { plugin.reset(); });  // removed() takes 4 s
  EXPECT_EQ(err,
            "Plug-in 'FixSlowClose': its editor did not close in time; the plug-in stays "
            "loaded.\n");
  ASSERT_EQ(log->viewsRemoved.load(std::memory_order_acquire), 1);  // and the log before it
  EXPECT_TRUE(logged("FixSlowClose:removed"));
  EXPECT_FALSE(logged("FixSlowClose:viewDestroyed"));
  EXPECT_FALSE(logged("FixSlowClose:terminate"));
}
