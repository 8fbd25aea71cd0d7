// Editor windows on Windows. Each window has an editor thread that creates it (a window's
// messages go to the thread that made it), attaches the view with the platform type "HWND" and
// runs the message loop until WM_QUIT. The window class is registered once per program.

#include <windows.h>

#include <atomic>
#include <memory>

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
constexpr DWORD kCloseWaitMs = 2000;

// The close box only hides the editor: it stays open until the plug-in closes it.
LRESULT CALLBACK EditorWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ShowWindow(window, SW_HIDE);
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
  UniqueHandle ready;   // set by the editor thread once the view is attached (or not)
  bool opened = false;  // written before `ready` is set
  UniqueHandle thread;
  DWORD threadId = 0;
  IPtr<EditorFrame> frame;
  std::atomic<bool> open{true};  // cleared by close(); read by the editor thread
};

namespace {

// The editor thread. Owns one reference to the state (a heap-held shared pointer).
DWORD WINAPI editorThreadEntry(void* parameter) {
  std::unique_ptr<std::shared_ptr<EditorWindow::State>> holder(
      static_cast<std::shared_ptr<EditorWindow::State>*>(parameter));
  EditorWindow::State& s = **holder;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  registerClassOnce(instance);
  HWND window = CreateWindowExW(0, kClassName, s.title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                CW_USEDEFAULT, CW_USEDEFAULT, s.width + kFrameWidth,
                                s.height + kFrameHeight, nullptr, nullptr, instance, nullptr);
  if (!window) {
    SetEvent(s.ready.get());
    return 0;
  }
  s.frame = owned(new EditorFrame(window));
  s.view->setFrame(s.frame);
  if (s.view->attached(window, kPlatformTypeHWND) != kResultOk) {
    s.view->setFrame(nullptr);
    DestroyWindow(window);
    SetEvent(s.ready.get());
    return 0;
  }
  s.opened = true;
  SetEvent(s.ready.get());

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (!s.open) break;
  }
  s.view->removed();
  DestroyWindow(window);
  return 0;
}

}  // namespace

EditorWindow::EditorWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<EditorWindow> EditorWindow::open(IPlugView* view, const std::string& title,
                                                 int width, int height) {
  if (!view) return nullptr;
  auto state = std::make_shared<State>();
  state->view = view;
  state->title = utf8ToWide(title);
  state->width = width;
  state->height = height;
  state->ready = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->ready.valid()) return nullptr;
  auto* holder = new std::shared_ptr<State>(state);
  state->thread =
      UniqueHandle(CreateThread(nullptr, 0, editorThreadEntry, holder, 0, &state->threadId));
  if (!state->thread.valid()) {
    delete holder;
    return nullptr;
  }
  WaitForSingleObject(state->ready.get(), INFINITE);
  if (!state->opened) {
    WaitForSingleObject(state->thread.get(), INFINITE);
    state->thread.close();
    return nullptr;
  }
  return std::unique_ptr<EditorWindow>(new EditorWindow(std::move(state)));
}

void EditorWindow::close() {
  if (!state_ || !state_->thread.valid()) return;
  state_->open = false;
  PostThreadMessageW(state_->threadId, WM_QUIT, 0, 0);
  WaitForSingleObject(state_->thread.get(), kCloseWaitMs);
  state_->thread.close();  // whether or not it ended in time
}

EditorWindow::~EditorWindow() { close(); }

}  // namespace brellow
