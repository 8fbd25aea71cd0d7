// Editor windows on Windows. Each window has an editor thread that creates it (a window's
// messages go to the thread that made it), attaches the view with the platform type "HWND" and
// runs the message loop, and the work other threads hand it, until WM_QUIT. The window class
// is registered once per program.

#include <windows.h>

#include <atomic>
#include <memory>

#include "host/editor_thread.h"
#include "host/editor_window.h"
#include "host/fobject_interfaces.h"
#include "platform/unique_handle.h"
#include "platform/win32_text.h"
#include "pluginterfaces/gui/iplugview.h"

using namespace Steinberg;

namespace brellow {

namespace {

constexpr wchar_t kClassName[] = L"BrellowVstEditor";
constexpr int kFrameWidth = 16;   // room for the window's frame
constexpr int kFrameHeight = 39;  // ... and its title bar
// Posted to an editor thread to make it run its queued tasks.
constexpr UINT kRunTasks = WM_APP + 1;

// The close box closes the editor: its thread's loop ends, the view goes and the window with it.
LRESULT CALLBACK EditorWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    // The editor thread's flag, which it put on the window.
    if (auto* closed = reinterpret_cast<std::atomic<bool>*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
      *closed = true;
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void registerClassOnce(HINSTANCE instance) {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;  // at most once per run, whatever the outcome
  WNDCLASSW windowClass{};
  windowClass.style = 0;
  windowClass.lpfnWndProc = EditorWndProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClassName;
  RegisterClassW(&windowClass);
}

// The frame given to the view: resizing the view resizes the window around it.
class EditorFrame : public FObject, public IPlugFrame {
 public:
  explicit EditorFrame(HWND window) : window_(window) {}

  tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override {
    if (!view || !newSize) return kInvalidArgument;
    SetWindowPos(window_, nullptr, 0, 0, newSize->right - newSize->left + kFrameWidth,
                 newSize->bottom - newSize->top + kFrameHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return view->onSize(newSize);
  }

  BRELLOW_FOBJECT_INTERFACE(EditorFrame, IPlugFrame)

 private:
  HWND window_;
};

}  // namespace

struct EditorWindow::State {
  IPlugView* view = nullptr;
  std::wstring title;
  int width = 0;
  int height = 0;
  UniqueHandle thread;
  DWORD threadId = 0;
  IPtr<EditorFrame> frame;
  std::atomic<bool> open{true};  // cleared by close(); read by the editor thread
  std::atomic<bool> closedByUser{false};  // the window's close box: the editor is gone
  EditorThreadSync sync;
};

namespace {

// The editor thread. Owns one reference to the state (a heap-held shared pointer).
DWORD WINAPI editorThreadEntry(void* parameter) {
  std::unique_ptr<std::shared_ptr<EditorWindow::State>> holder(
      static_cast<std::shared_ptr<EditorWindow::State>*>(parameter));
  EditorWindow::State& s = **holder;
  s.sync.setEditorThread();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  registerClassOnce(instance);
  HWND window = CreateWindowExW(0, kClassName, s.title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                CW_USEDEFAULT, CW_USEDEFAULT, s.width + kFrameWidth,
                                s.height + kFrameHeight, nullptr, nullptr, instance, nullptr);
  bool attached = false;
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s.closedByUser));
    s.frame = owned(new EditorFrame(window));
    callView("attached", [&] {
      s.view->setFrame(s.frame);
      attached = s.view->attached(window, kPlatformTypeHWND) == kResultOk;
    });
  }
  if (!s.sync.attached(attached)) {
    if (window) {
      callView("removed", [&] {
        if (attached) s.view->removed();  // attached after the opener gave up on it
        s.view->setFrame(nullptr);
      });
      DestroyWindow(window);
    }
    s.sync.ended();
    return 0;
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kRunTasks) {
      s.sync.runTasks();
      continue;
    }
    TranslateMessage(&message);
    if (!callView("a window message", [&] { DispatchMessageW(&message); })) break;
    if (!s.open) break;
  }
  callView("removed", [&] { s.view->removed(); });
  DestroyWindow(window);
  s.sync.ended();
  return 0;
}

}  // namespace

EditorWindow::EditorWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<EditorWindow> EditorWindow::open(IPlugView* view, const std::string& title,
                                                 int width, int height, bool& stuck) {
  stuck = false;
  if (!view) return nullptr;
  auto state = std::make_shared<State>();
  state->view = view;
  state->title = utf8ToWide(title);
  state->width = width;
  state->height = height;
  auto* holder = new std::shared_ptr<State>(state);
  state->thread =
      UniqueHandle(CreateThread(nullptr, 0, editorThreadEntry, holder, 0, &state->threadId));
  if (!state->thread.valid()) {
    delete holder;
    return nullptr;
  }
  const std::optional<bool> attached = state->sync.waitAttached(kAttachWaitMs);
  if (!attached) {
    stuck = true;  // the thread holds the state; the view stays with its caller for good
    return nullptr;
  }
  if (!*attached) {
    WaitForSingleObject(state->thread.get(), INFINITE);
    return nullptr;
  }
  return std::unique_ptr<EditorWindow>(new EditorWindow(std::move(state)));
}

bool EditorWindow::run(const std::function<void()>& task) {
  const DWORD threadId = state_ ? state_->threadId : 0;
  return state_ &&
         state_->sync.run(task, [threadId] { PostThreadMessageW(threadId, kRunTasks, 0, 0); });
}

void EditorWindow::setDisplayLostHook(void (*)()) {}  // a Windows desktop does not go away

// A Windows desktop does not go away; the user may close the window.
bool EditorWindow::lost() const { return state_ && state_->closedByUser; }

bool EditorWindow::close() {
  if (!state_) return true;
  if (!state_->thread.valid()) return state_->sync.hasEnded();  // closed or given up on before
  state_->open = false;
  PostThreadMessageW(state_->threadId, WM_QUIT, 0, 0);
  const bool ended = state_->sync.waitEnded(kCloseWaitMs);
  state_->thread.close();  // a thread that hangs in the plug-in keeps running without it
  return ended;
}

EditorWindow::~EditorWindow() { close(); }

}  // namespace brellow
