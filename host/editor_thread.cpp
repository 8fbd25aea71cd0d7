#include "host/editor_thread.h"

#include <chrono>

namespace brellow {

bool EditorThreadSync::attached(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = ok;
  takesTasks_ = ok && !abandoned_;  // decided under the lock the opener gives up under
  changed_.notify_all();
  return takesTasks_;
}

std::optional<bool> EditorThreadSync::waitAttached(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return attached_.has_value(); }))
    abandoned_ = true;
  return attached_;
}

bool EditorThreadSync::run(const std::function<void()>& task, const std::function<void()>& wake) {
  if (onEditorThread()) {
    task();
    return true;
  }
  Task item{&task};
  std::unique_lock<std::mutex> lock(mutex_);
  if (!takesTasks_) return false;
  tasks_.push_back(&item);
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait(lock, [&] { return item.done; });
  return true;
}

void EditorThreadSync::runTasks() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty()) {
    Task* item = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    (*item->work)();  // the plug-in's code, without the lock: it may hand work back to us
    lock.lock();
    item->done = true;
    changed_.notify_all();
  }
}

void EditorThreadSync::ended() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    takesTasks_ = false;  // from here on callers run their work themselves
  }
  runTasks();  // what was queued before
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool EditorThreadSync::waitEnded(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
}

bool EditorThreadSync::hasEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

}  // namespace brellow
