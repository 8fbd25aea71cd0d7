#pragma once
// What an editor thread shares with the threads that open, use and close its window, on every
// platform: the outcome of attaching the view, the end of the thread, and the work other
// threads hand it.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "host/host_report.h"

namespace brellow {

// Runs `call`, a call into the plug-in's view or run-loop handlers on the editor thread. An
// exception it throws ends here, with one line on standard error; false then (the editor
// thread then closes the window).
template <class F>
bool callView(const char* what, F&& call) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    reportHostLine(std::string("Plug-in editor: an exception in ") + what + " (" + e.what() +
                   "); the editor closes.");
  } catch (...) {
    reportHostLine(std::string("Plug-in editor: an exception in ") + what + "; the editor closes.");
  }
  return false;
}

class EditorThreadSync {
 public:
  // Editor thread, once: whether the view took the window. True when the editor goes on: the
  // view took it and the opener still waits; from here on tasks are taken. False when the
  // thread is to take everything down and end.
  bool attached(bool ok);
  // The opener: waits at most `ms` milliseconds for attached(); nothing on time-out, after
  // which attached() tells the editor thread to give up.
  std::optional<bool> waitAttached(int ms);

  // Any thread but the editor thread: queues `task`, calls `wake` so that the editor thread
  // looks at its queue, and waits until the task ran. False, running nothing, when the editor
  // thread takes no tasks (not attached yet, or ending). On the editor thread: runs it at once.
  bool run(const std::function<void()>& task, const std::function<void()>& wake);
  // Editor thread: runs the queued tasks.
  void runTasks();

  // Editor thread, when it has taken everything down: runs what is still queued, refuses
  // further tasks and marks the thread ended.
  void ended();
  // Waits at most `ms` milliseconds for ended().
  bool waitEnded(int ms);
  // Whether ended() has been called.
  bool hasEnded();

  // Editor thread, first thing: records which thread it is.
  void setEditorThread() { editorThread_ = std::this_thread::get_id(); }
  bool onEditorThread() const { return std::this_thread::get_id() == editorThread_; }

 private:
  struct Task {
    const std::function<void()>* work;
    bool done = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> attached_;
  bool abandoned_ = false;
  bool takesTasks_ = false;
  bool ended_ = false;
  std::deque<Task*> tasks_;  // each owned by the run() call waiting for it
  std::atomic<std::thread::id> editorThread_{};
};

}  // namespace brellow
