#pragma once
// A top-level window on the PC's screen that shows a plug-in's editor view, with a thread of
// its own that creates the window, attaches the view, runs the window's event loop and runs
// the work other threads hand it (see run()).

#include <functional>
#include <memory>
#include <string>

namespace Steinberg {
class IPlugView;
}

namespace brellow {

class EditorWindow {
 public:
  // Opens a visible top-level window titled `title` (UTF-8) whose content is `width` x
  // `height` pixels, attaches `view` to it on the editor thread and returns once the view took
  // the window, waiting at most kAttachWait. Null when the platform cannot show a window (no
  // display) or the view refuses it; nothing is left behind then, unless `stuck` is set: the
  // view did not answer in time, and the editor thread still runs inside it (the view, and
  // everything it may use, must then never be released). `view` is borrowed: it must outlive
  // the window object.
  static std::unique_ptr<EditorWindow> open(Steinberg::IPlugView* view, const std::string& title,
                                            int width, int height, bool& stuck);
  static constexpr int kAttachWaitMs = 5000;

  // Runs `task` on the editor thread and returns once it ran (at once when called on the
  // editor thread). False, without running it, when the editor thread no longer takes work
  // (the window was closed or lost): the caller then runs it on its own thread.
  bool run(const std::function<void()>& task);

  // True once the window went away by itself (the user closed it, or the connection to the
  // display was lost): the view is detached and the editor thread has ended or is ending.
  // close() is still due; a new window may be opened for the view afterwards.
  bool lost() const;

  // Detaches the view, destroys the window and ends the editor thread, waiting for it at most
  // kCloseWait. True when it ended: the view may be released afterwards. False when it did not
  // end in time: it still runs inside the plug-in, and the view (and everything it may use)
  // must not be released while it does (a later call is true once the thread has ended).
  bool close();
  static constexpr int kCloseWaitMs = 2000;

  // Closes if still open, then releases the frame.
  ~EditorWindow();
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;

  // Called (on whichever thread notices) when the connection to a display is lost, before a
  // plug-in's own connection to it may end the process (Xlib's default for a connection without
  // a handler of its own). The plug-in host process marks it, so that its end is not put down
  // to a plug-in. Set once at start; null by default. Linux only: a Windows desktop stays.
  static void setDisplayLostHook(void (*hook)());

  struct State;

 private:
  explicit EditorWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the editor thread
};

}  // namespace brellow
