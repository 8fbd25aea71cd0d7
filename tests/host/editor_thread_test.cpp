// The editor thread on every platform: while an editor is open it is the one thread that talks
// to the plug-in's controller, and a view that does not let go in time keeps its plug-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "host/vst3_plugin.h"
#include "tests/host/host_bundle_test.h"
#ifndef _WIN32
#include "tests/support/virtual_display.h"
#endif

using brellow::Vst3Plugin;
using namespace brellow::test;

namespace {

class EditorThreadTest : public HostBundleTest {
 protected:
  void SetUp() override {
#ifndef _WIN32
    screen_.emplace();
    if (!screen_->available()) GTEST_SKIP() << "Xvfb is not available";
#endif
    installHost();
  }

#ifndef _WIN32
  std::optional<VirtualDisplay> screen_;
#endif
};

}  // namespace

TEST_F(EditorThreadTest, WhileTheEditorIsOpenOnlyItsThreadTalksToTheController) {
  auto plugin = load("FixEditor");
  ASSERT_EDITOR_OPENS(*plugin);
  EXPECT_TRUE(plugin->setParam("Alpha", 2.5f));
  EXPECT_FLOAT_EQ(plugin->getParam("Alpha"), 2.5f);
  EXPECT_EQ(plugin->parameters().size(), 5u);
  EXPECT_FALSE(plugin->setParam("Meter", 1.0f));
  EXPECT_EQ(log->callsOffUiThread, 0);
}

TEST_F(EditorThreadTest, AViewThatDoesNotLetGoInTimeKeepsThePluginLoaded) {
  auto plugin = load("FixSlowClose");
  ASSERT_EDITOR_OPENS(*plugin);
  const std::string err = stderrOf([&] { plugin.reset(); });  // removed() takes 4 s
  EXPECT_EQ(err,
            "Plug-in 'FixSlowClose': its editor did not close in time; the plug-in stays "
            "loaded.\n");
  // The editor thread gets there in its own time (and the log is complete up to it then).
  const auto waitRemoved = hook<bool(int, int)>("brellowFixtureWaitViewsRemoved");
  ASSERT_TRUE(waitRemoved(1, kEditorPatienceMs));
  EXPECT_TRUE(logged("FixSlowClose:removed"));
  EXPECT_FALSE(logged("FixSlowClose:viewDestroyed"));
  EXPECT_FALSE(logged("FixSlowClose:terminate"));
}
