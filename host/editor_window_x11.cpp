// Editor windows on X11. One connection to the display serves the whole program (opened on the
// first editor, with Xlib's thread support); each window has an editor thread that creates it,
// attaches the view with the platform type "X11EmbedWindowID" and then serves the window's
// events, the plug-in's run loop (its timers and file descriptors) and the work other threads
// hand it, until the window closes. When the connection is lost (the X server went away), the
// windows close by themselves and the next editor opens a new connection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/source/fobject.h"
#include "host/editor_thread.h"
#include "host/editor_window.h"
#include "pluginterfaces/gui/iplugview.h"

using namespace Steinberg;

namespace brellow {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait of an editor thread: other threads may read this window's events off the shared
// connection, which then no longer wakes this thread's poll.
constexpr auto kLongestWait = std::chrono::milliseconds(50);

struct Connection {
  Display* display = nullptr;
  Atom wmProtocols = None;
  Atom wmDeleteWindow = None;
  Atom netWmName = None;
  Atom utf8String = None;
  std::atomic<bool> lost{false};  // the server went away: no more requests on `display`
};

// A protocol error (a window that went away meanwhile, for instance) must not end the program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// What to call when a display connection is lost (see EditorWindow::setDisplayLostHook).
std::atomic<void (*)()> g_displayLost{nullptr};

// A lost connection must not end the program either. Xlib calls this handler first, then the
// connection's exit handler (which exits unless the connection has one of its own: the
// program's connection has, a plug-in's own connection may not).
int ignoreIoError(Display*) {
  if (auto* hook = g_displayLost.load()) hook();
  return 0;
}

void connectionLost(Display*, void* connection) {
  static_cast<Connection*>(connection)->lost = true;
}

// The program's display connection, opened on first use and again after it was lost; null
// while no display can be reached (a later call tries again). A lost connection stays
// allocated (its editor threads may still look at it) but is never used again.
const Connection* connection() {
  static std::mutex mutex;
  static Connection* shared = nullptr;
  static std::once_flag setUp;
  std::lock_guard<std::mutex> lock(mutex);
  std::call_once(setUp, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(ignoreIoError);
  });
  // A server that went away while no window was open is noticed by this round trip.
  if (shared && !shared->lost) XSync(shared->display, False);
  if (shared && !shared->lost) return shared;
  // Kept for the program's life (never destroyed): editor threads may still look at it.
  static auto* lostConnections = new std::vector<Connection*>();
  if (shared) lostConnections->push_back(shared);
  shared = nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto* fresh = new Connection;
  fresh->display = display;
  XSetIOErrorExitHandler(display, connectionLost, fresh);
  fresh->wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
  fresh->wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  fresh->netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  fresh->utf8String = XInternAtom(display, "UTF8_STRING", False);
  shared = fresh;
  return shared;
}

// The frame given to the view: it resizes the window and is the plug-in's run loop.
// Registrations may come from any thread (a view unregisters its timer when it is released);
// handlers are called on the editor thread only.
class EditorFrame : public FObject, public IPlugFrame, public Linux::IRunLoop {
 public:
  EditorFrame(Display* display, Window window) : display_(display), window_(window) {}

  tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override {
    if (!view || !newSize) return kInvalidArgument;
    const int width = std::max(1, newSize->right - newSize->left);
    const int height = std::max(1, newSize->bottom - newSize->top);
    XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
    return view->onSize(newSize);
  }

  tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler,
                                          Linux::FileDescriptor fd) override {
    if (!handler) return kInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back({handler, fd});
    return kResultOk;
  }
  tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(handlers_, [&](const Handler& h) { return h.handler == handler; });
    return kResultOk;
  }
  tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler,
                                   Linux::TimerInterval milliseconds) override {
    if (!handler) return kInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto interval =
        std::chrono::milliseconds(std::max<Linux::TimerInterval>(1, milliseconds));
    timers_.push_back({handler, interval, Clock::now() + interval});
    return kResultOk;
  }
  tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(timers_, [&](const Timer& t) { return t.handler == handler; });
    return kResultOk;
  }

  // Drops every registration once the editor thread has ended. A view that is its own timer
  // handler and holds the run loop would otherwise keep itself and the frame alive.
  void clearRegistrations() {
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers.swap(handlers_);
      timers.swap(timers_);
    }
  }

  // Editor thread: the time until the next timer is due, at most `longest`.
  Clock::duration nextWait(Clock::duration longest) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration wait = longest;
    const auto now = Clock::now();
    for (const Timer& t : timers_)
      wait = std::min(wait, std::max(Clock::duration::zero(), t.due - now));
    return wait;
  }

  // Editor thread: the registered file descriptors.
  void descriptors(std::vector<pollfd>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Handler& h : handlers_) out.push_back({h.fd, POLLIN, 0});
  }

  // Editor thread: calls the handlers whose descriptors are readable and the due timers.
  void dispatch(const std::vector<pollfd>& ready) {
    std::vector<IPtr<Linux::IEventHandler>> fdCalls;
    std::vector<std::pair<IPtr<Linux::IEventHandler>, int>> fds;
    std::vector<IPtr<Linux::ITimerHandler>> timerCalls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const pollfd& p : ready) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        for (const Handler& h : handlers_)
          if (h.fd == p.fd) fds.emplace_back(h.handler, h.fd);
      }
      const auto now = Clock::now();
      for (Timer& t : timers_) {
        if (t.due > now) continue;
        timerCalls.push_back(t.handler);
        t.due = std::max(t.due + t.interval, now);
      }
    }
    // Called without the lock: a handler may register or unregister on its way.
    for (auto& [handler, fd] : fds) handler->onFDIsSet(fd);
    for (auto& handler : timerCalls) handler->onTimer();
  }

  OBJ_METHODS(EditorFrame, FObject)
  DEFINE_INTERFACES
  DEF_INTERFACE(IPlugFrame)
  DEF_INTERFACE(Linux::IRunLoop)
  END_DEFINE_INTERFACES(FObject)
  REFCOUNT_METHODS(FObject)

 private:
  struct Handler {
    IPtr<Linux::IEventHandler> handler;
    int fd;
  };
  struct Timer {
    IPtr<Linux::ITimerHandler> handler;
    Clock::duration interval;
    Clock::time_point due;
  };

  Display* display_;
  Window window_;
  std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<Timer> timers_;
};

}  // namespace

struct EditorWindow::State {
  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // Any thread: makes the editor thread look at its stop flag and task queue.
  void wakeUp() const {
    const char byte = 1;
    (void)!write(wake[1], &byte, 1);
  }

  const Connection* x = nullptr;
  IPlugView* view = nullptr;
  Window window = None;
  IPtr<EditorFrame> frame;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<bool> closedByUser{false};  // the window's close button: the editor is gone
  std::thread thread;
  EditorThreadSync sync;
};

namespace {

// The editor thread: creates the window and attaches the view (reporting the outcome through
// `sync`), then serves the window until told to stop or the connection is lost, then detaches
// the view and destroys the window.
void editorThread(std::shared_ptr<EditorWindow::State> s, std::string title, int width,
                  int height) {
  s->sync.setEditorThread();
  Display* d = s->x->display;
  const Window window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(std::max(1, width)),
                          static_cast<unsigned>(std::max(1, height)), 0,
                          BlackPixel(d, DefaultScreen(d)), BlackPixel(d, DefaultScreen(d)));
  s->window = window;
  Xutf8SetWMProperties(d, window, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr,
                       nullptr);
  XChangeProperty(d, window, s->x->netWmName, s->x->utf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  Atom protocols[] = {s->x->wmDeleteWindow};
  XSetWMProtocols(d, window, protocols, 1);
  XMapWindow(d, window);
  XSync(d, False);

  s->frame = owned(new EditorFrame(d, window));
  const auto parent = reinterpret_cast<void*>(static_cast<std::uintptr_t>(window));
  bool attached = false;
  callView("attached", [&] {
    s->view->setFrame(s->frame);
    attached = !s->x->lost && s->view->attached(parent, "X11EmbedWindowID") == kResultOk;
  });
  if (!s->sync.attached(attached)) {
    callView("removed", [&] {
      if (attached) s->view->removed();  // attached after the opener gave up on it
      s->view->setFrame(nullptr);
    });
    if (!s->x->lost) {
      XDestroyWindow(d, window);
      XSync(d, False);
    }
    s->sync.ended();
    return;
  }

  std::vector<pollfd> fds;
  while (!s->stop && !s->x->lost) {
    fds.clear();
    fds.push_back({s->wake[0], POLLIN, 0});
    fds.push_back({ConnectionNumber(d), POLLIN, 0});
    s->frame->descriptors(fds);
    const auto wait = s->frame->nextWait(kLongestWait);
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    poll(fds.data(), fds.size(), ms);
    if (fds[0].revents & POLLIN) {
      char drained[64];
      while (read(s->wake[0], drained, sizeof drained) > 0) {
      }
    }
    if (s->stop) break;
    s->sync.runTasks();
    if (!callView("the run loop",
                  [&] { s->frame->dispatch(std::vector<pollfd>(fds.begin() + 2, fds.end())); }))
      break;
    // The close button closes the editor: the view goes and the window with it.
    XEvent event;
    while (!s->x->lost && XCheckTypedWindowEvent(d, window, ClientMessage, &event)) {
      if (event.xclient.message_type == s->x->wmProtocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == s->x->wmDeleteWindow)
        s->closedByUser = true;
    }
    if (s->closedByUser) break;
    if (!s->x->lost) XFlush(d);
  }

  callView("removed", [&] { s->view->removed(); });
  if (!s->x->lost) {
    XDestroyWindow(d, window);
    XSync(d, False);
  }
  s->sync.ended();
}

}  // namespace

EditorWindow::EditorWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<EditorWindow> EditorWindow::open(IPlugView* view, const std::string& title,
                                                 int width, int height, bool& stuck) {
  stuck = false;
  const Connection* x = connection();
  if (!x || !view) return nullptr;
  auto state = std::make_shared<State>();
  state->x = x;
  state->view = view;
  if (pipe(state->wake) != 0) return nullptr;
  for (int fd : state->wake) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  state->thread = std::thread(editorThread, state, title, width, height);
  const std::optional<bool> attached = state->sync.waitAttached(kAttachWaitMs);
  if (!attached) {
    stuck = true;
    state->thread.detach();  // it holds the state; the view stays with its caller for good
    return nullptr;
  }
  if (!*attached) {
    state->thread.join();
    return nullptr;
  }
  return std::unique_ptr<EditorWindow>(new EditorWindow(std::move(state)));
}

bool EditorWindow::run(const std::function<void()>& task) {
  const State* s = state_.get();
  return state_ && state_->sync.run(task, [s] { s->wakeUp(); });
}

void EditorWindow::setDisplayLostHook(void (*hook)()) { g_displayLost.store(hook); }

bool EditorWindow::lost() const {
  return state_ && (state_->x->lost || state_->closedByUser);
}

bool EditorWindow::close() {
  if (!state_) return true;
  if (state_->thread.joinable()) {
    state_->stop = true;
    state_->wakeUp();
    if (!state_->sync.waitEnded(kCloseWaitMs)) {
      state_->thread.detach();  // a plug-in that hangs in its editor keeps its thread
      return false;
    }
    state_->thread.join();
  } else if (!state_->sync.hasEnded()) {
    return false;  // given up on before, and still inside the plug-in
  }
  if (state_->frame) state_->frame->clearRegistrations();
  return true;
}

EditorWindow::~EditorWindow() { close(); }

}  // namespace brellow
