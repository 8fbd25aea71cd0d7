// Plug-in editor windows on an X server of the test's own: title, size, run loop, the close
// button, edits made in the editor, a lost X server, and taking everything down with the
// plug-in.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "host/vst3_plugin.h"
#include "tests/host/host_bundle_test.h"
#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"

using brellow::Vst3Plugin;
using namespace brellow::test;

#if defined(__SANITIZE_ADDRESS__)
// The zam plug-ins' editors draw with OpenGL: Mesa's driver, which libGL loads for them, leaks
// in its start-up and is unloaded with their X connection. The frame-pointer unwinder stops in
// that driver (built without frame pointers), so such a leak's stack never reaches the plug-in
// that the suppressions name; this binary unwinds in full (about 2 s more in all).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace {

// A display name no X server on this machine answers to (no socket, no lock file).
std::string unservedDisplay() {
  for (int number = 900;; ++number) {
    const std::string n = std::to_string(number);
    std::error_code error;
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + n, error) &&
        !std::filesystem::exists("/tmp/.X" + n + "-lock", error))
      return ":" + n;
  }
}

struct WindowInfo {
  Window id;
  int width, height;
  bool mapped;
};

// Looks the top-level window titled `title` up through a connection of the test's own.
class WindowList {
 public:
  WindowList() : display_(XOpenDisplay(nullptr)) {}
  ~WindowList() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The editor window of the plug-in called `plugin`, by its title.
  std::optional<WindowInfo> editorOf(const std::string& plugin) {
    return find("Brellow \xE2\x80\x94 " + plugin);
  }

  std::optional<WindowInfo> find(const std::string& title) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    std::optional<WindowInfo> found;
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], name, 0, 1024, False, utf8, &type, &format,
                             &items, &after, &data) == Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) {
          XWindowAttributes a;
          XGetWindowAttributes(display_, children[i], &a);
          found = WindowInfo{children[i], a.width, a.height, a.map_state == IsViewable};
        }
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // What the window manager sends when the close button is pressed.
  void pressCloseButton(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class EditorTest : public HostBundleTest {
 protected:
  void SetUp() override {
    screen_.emplace();
    if (!screen_->available()) GTEST_SKIP() << "Xvfb is not available";
    installHost();
    if (HasFatalFailure()) return;
    waitTicks = hook<bool(int, int)>("brellowFixtureWaitTimerTicks");
    waitRemoved = hook<bool(int, int)>("brellowFixtureWaitViewsRemoved");
    edit = hook<void(unsigned, double, bool)>("brellowFixtureEdit");
    screen.emplace();
    ASSERT_TRUE(screen->ok());
  }

  std::optional<VirtualDisplay> screen_;
  std::optional<WindowList> screen;  // a connection of the test's own to screen_
  bool (*waitTicks)(int, int) = nullptr;
  bool (*waitRemoved)(int, int) = nullptr;
  void (*edit)(unsigned, double, bool) = nullptr;
};

struct Stereo {
  explicit Stereo(int frames, float value = 0.25f)
      : l(frames, value), r(frames, value), outL(frames), outR(frames) {}
  std::vector<float> l, r, outL, outR;
  float* in[2] = {l.data(), r.data()};
  float* out[2] = {outL.data(), outR.data()};
};

}  // namespace

TEST_F(EditorTest, OpensAWindowTitledAfterThePluginAtTheViewsSizeWithARunLoop) {
  auto plugin = load("FixEditor");
  ASSERT_EDITOR_OPENS(*plugin);
  const auto window = screen->editorOf("FixEditor");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 640);
  EXPECT_EQ(window->height, 480);
  EXPECT_TRUE(window->mapped);
  EXPECT_EQ(log->attachedType, "X11EmbedWindowID");
  EXPECT_TRUE(waitTicks(3, kEditorPatienceMs));  // the view's timer runs on the editor thread
  EXPECT_FALSE(plugin->openEditor(nullptr));     // one editor per plug-in

  log->calls.clear();
  plugin.reset();
  EXPECT_FALSE(screen->editorOf("FixEditor"));
  std::vector<std::string> tail;
  for (const auto& call : log->calls)
    if (call == "FixEditor:removed" || call == "FixEditor:viewDestroyed" ||
        call == "FixEditor:terminate")
      tail.push_back(call);
  EXPECT_EQ(tail, (std::vector<std::string>{"FixEditor:removed", "FixEditor:viewDestroyed",
                                            "FixEditor:terminate"}));
}

TEST_F(EditorTest, TheCloseButtonClosesTheEditorAndItOpensAgain) {
  auto plugin = load("FixEditor");
  ASSERT_EDITOR_OPENS(*plugin);
  const auto window = screen->editorOf("FixEditor");
  ASSERT_TRUE(window);
  screen->pressCloseButton(window->id);
  ASSERT_TRUE(waitRemoved(1, kEditorPatienceMs));  // the view went with the window
  EXPECT_FALSE(plugin->editorOpen());
  ASSERT_EDITOR_OPENS(*plugin);  // a new window for it
  EXPECT_TRUE(screen->editorOf("FixEditor"));
}

TEST_F(EditorTest, AViewWithoutSizeGetsTheDefaultAndARefusedWindowIsTakenDown) {
  auto sizeless = load("FixEditorNoSize");
  ASSERT_EDITOR_OPENS(*sizeless);
  const auto window = screen->editorOf("FixEditorNoSize");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 400);
  EXPECT_EQ(window->height, 300);

  auto refusing = load("FixEditorRefuses");
  for (int attempt = 0; attempt < 2; ++attempt) {  // a later call tries afresh
    const EditorOpening opening = openEditorOf(*refusing);
    SKIP_IF_ATTACH_TIMED_OUT(opening);
    EXPECT_EQ(opening, EditorOpening::refused);
    EXPECT_FALSE(screen->editorOf("FixEditorRefuses"));
  }
  int views = 0;
  for (const auto& call : log->calls) views += call == "FixEditorRefuses:createView";
  EXPECT_EQ(views, 2);

  auto none = load("FixGain");
  EXPECT_FALSE(none->openEditor(nullptr));
}

TEST_F(EditorTest, TwoPluginsKeepTheirOwnWindows) {
  auto first = load("FixEditor");
  auto second = load("FixEditorNoSize");
  ASSERT_EDITOR_OPENS(*first);
  ASSERT_EDITOR_OPENS(*second);
  EXPECT_TRUE(screen->editorOf("FixEditor"));
  first.reset();
  EXPECT_FALSE(screen->editorOf("FixEditor"));
  EXPECT_TRUE(screen->editorOf("FixEditorNoSize"));
}

TEST_F(EditorTest, TheInstalledPluginsEditorsOpenAtTheirOwnSize) {
  if (!std::filesystem::exists("/usr/lib/vst3/ZamGateX2.vst3")) GTEST_SKIP();
  const std::tuple<const char*, int, int> cases[] = {{"ZamGateX2", 644, 107}, {"ZamEQ2", 633, 225}};
  for (const auto& [name, width, height] : cases) {
    std::string error;
    auto plugin =
        Vst3Plugin::load(std::string("/usr/lib/vst3/") + name + ".vst3", name, 48000.0, 512, error);
    ASSERT_TRUE(plugin) << error;
    ASSERT_EDITOR_OPENS(*plugin);
    const auto window = screen->editorOf(name);
    ASSERT_TRUE(window) << name;
    EXPECT_EQ(window->width, width);
    EXPECT_EQ(window->height, height);
    plugin.reset();
    EXPECT_FALSE(screen->editorOf(name));
  }
}

TEST_F(EditorTest, AnEditMadeInTheEditorReachesTheAudioAndTheValue) {
  auto plugin = load("FixEditor");
  ASSERT_EDITOR_OPENS(*plugin);
  Stereo block(64);
  plugin->process(block.in, block.out, 64, 2);
  const int ticks = log->timerTicks;
  edit(100, 0.5, true);  // the user turns Gain to 2.0
  ASSERT_TRUE(waitTicks(ticks + 2, kEditorPatienceMs));
  log->processCalls.clear();
  plugin->process(block.in, block.out, 64, 2);
  ASSERT_EQ(log->processCalls.size(), 1u);
  ASSERT_EQ(log->processCalls[0].changes.size(), 1u);
  EXPECT_EQ(log->processCalls[0].changes[0].id, 100u);
  EXPECT_FLOAT_EQ(block.outL[0], 0.5f);
  EXPECT_FLOAT_EQ(plugin->getParam("Gain"), 2.0f);
}

TEST_F(EditorTest, ALostXServerClosesTheEditorAndANewOneIsUsedNextTime) {
  auto plugin = load("FixEditor");
  ASSERT_EDITOR_OPENS(*plugin);
  screen.reset();
  screen_.reset();  // the X server goes away under the open editor
  ASSERT_TRUE(waitRemoved(1, kEditorPatienceMs));
  {
    // Not the lost server's name: tests running beside this one start X servers of their own,
    // and the next one may take the number just freed.
    ScopedEnv gone("DISPLAY", unservedDisplay());
    EXPECT_FALSE(plugin->openEditor(nullptr));  // no server to show it on
  }

  screen_.emplace();  // a server again
  ASSERT_TRUE(screen_->available());
  screen.emplace();
  ASSERT_EDITOR_OPENS(*plugin);
  EXPECT_TRUE(screen->editorOf("FixEditor"));
}

TEST(EditorWithoutDisplay, OpeningFailsCleanly) {
  ScopedEnv noDisplay("DISPLAY", std::nullopt);
  TempDir folder;
  const std::string bundle = installBundle(folder.path(), "Host.vst3", "fx_host").string();
  std::string error;
  auto plugin = Vst3Plugin::load(bundle, "FixEditor", 48000.0, 512, error);
  ASSERT_TRUE(plugin) << error;
  EXPECT_FALSE(plugin->openEditor(nullptr));
}
