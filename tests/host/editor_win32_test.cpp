// Plug-in editor windows on Windows (headless under Wine's null graphics driver): the window
// class, title, outer size, the close box, and taking everything down with the plug-in.

#include <windows.h>

#include <gtest/gtest.h>

#include "host/vst3_plugin.h"
#include "tests/host/host_bundle_test.h"

using brellow::Vst3Plugin;
using namespace brellow::test;

namespace {

class EditorTest : public HostBundleTest {
 protected:
  void SetUp() override { installHost(); }

  static HWND find(const wchar_t* title) { return FindWindowW(L"BrellowVstEditor", title); }

  static SIZE outerSize(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return {r.right - r.left, r.bottom - r.top};
  }
};

}  // namespace

TEST_F(EditorTest, OpensAVisibleWindowAroundTheViewTitledAfterThePlugin) {
  auto plugin = load("FixEditor");
  ASSERT_TRUE(plugin->openEditor(nullptr));
  const HWND window = find(L"Brellow \u2014 FixEditor");
  ASSERT_TRUE(window);
  EXPECT_TRUE(IsWindowVisible(window));
  const SIZE size = outerSize(window);
  EXPECT_EQ(size.cx, 640 + 16);
  EXPECT_EQ(size.cy, 480 + 39);
  EXPECT_EQ(log->attachedType, "HWND");
  EXPECT_FALSE(plugin->openEditor(nullptr));

  // The close box closes the editor; it opens again afterwards.
  SendMessageW(window, WM_CLOSE, 0, 0);  // returns once the editor thread took it
  EXPECT_FALSE(plugin->editorOpen());
  ASSERT_TRUE(plugin->openEditor(nullptr));  // the old window gone, a new one in its place
  EXPECT_TRUE(find(L"Brellow \u2014 FixEditor"));

  log->calls.clear();
  plugin.reset();
  EXPECT_FALSE(find(L"Brellow \u2014 FixEditor"));
  std::vector<std::string> tail;
  for (const auto& call : log->calls)
    if (call == "FixEditor:removed" || call == "FixEditor:viewDestroyed") tail.push_back(call);
  EXPECT_EQ(tail, (std::vector<std::string>{"FixEditor:removed", "FixEditor:viewDestroyed"}));
}

TEST_F(EditorTest, ViewsWithoutSizeOrThatRefuseTheWindow) {
  auto sizeless = load("FixEditorNoSize");
  ASSERT_TRUE(sizeless->openEditor(nullptr));
  const HWND window = find(L"Brellow \u2014 FixEditorNoSize");
  ASSERT_TRUE(window);
  EXPECT_EQ(outerSize(window).cx, 416);
  EXPECT_EQ(outerSize(window).cy, 339);

  auto refusing = load("FixEditorRefuses");
  EXPECT_FALSE(refusing->openEditor(nullptr));
  EXPECT_FALSE(find(L"Brellow \u2014 FixEditorRefuses"));
  EXPECT_FALSE(refusing->openEditor(nullptr));

  auto none = load("FixGain");
  EXPECT_FALSE(none->openEditor(nullptr));
}

TEST_F(EditorTest, TwoPluginsHaveAWindowAndThreadEach) {
  auto first = load("FixEditor");
  auto second = load("FixEditorNoSize");
  ASSERT_TRUE(first->openEditor(nullptr));
  ASSERT_TRUE(second->openEditor(nullptr));
  EXPECT_TRUE(find(L"Brellow \u2014 FixEditor"));
  EXPECT_TRUE(find(L"Brellow \u2014 FixEditorNoSize"));
  second.reset();
  EXPECT_TRUE(find(L"Brellow \u2014 FixEditor"));
  EXPECT_FALSE(find(L"Brellow \u2014 FixEditorNoSize"));
}
