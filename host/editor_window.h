#pragma once
// A top-level window on the PC's screen that shows a plug-in's editor view, with a thread of
// its own that creates the window, attaches the view and runs the window's event loop.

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
  // the window. Null when the platform cannot show a window (no display) or the view refuses
  // it; nothing is left behind then. `view` is borrowed: it must outlive the window object.
  static std::unique_ptr<EditorWindow> open(Steinberg::IPlugView* view, const std::string& title,
                                            int width, int height);

  // Detaches the view, destroys the window and ends the editor thread, waiting for it at most
  // 2000 ms. The view may be released afterwards (the window's frame and run loop stay valid
  // until this object is destroyed).
  void close();

  // Closes if still open, then releases the frame.
  ~EditorWindow();
  EditorWindow(const EditorWindow&) = delete;
  EditorWindow& operator=(const EditorWindow&) = delete;

  struct State;

 private:
  explicit EditorWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the editor thread
};

}  // namespace brellow
