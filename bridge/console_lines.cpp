/*
 * A worker thread prints the lines other threads post. Posts land in two queues under one mutex:
 * waiting_, paced by the interval, and due_, which the next pass empties whole. Each pass of run()
 * collects what may go out, prints it unlocked and starts over; it sleeps only when nothing could
 * be shown.
 */
#include "bridge/console_lines.h"

#include <algorithm>

namespace brellow {

// thread_ is declared last, so the members run() uses exist before the thread starts.
RateLimitedConsole::RateLimitedConsole(std::chrono::milliseconds interval)
    : interval_(interval), thread_(&RateLimitedConsole::run, this) {}

RateLimitedConsole::~RateLimitedConsole() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RateLimitedConsole::post(Kind kind, std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.kind == kind; });
    waiting_.push_back({kind, std::move(line)});
  }
  changed_.notify_all();
}

void RateLimitedConsole::postNow(Kind kind, std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.kind == kind; });
    due_.push_back({kind, std::move(line)});
  }
  changed_.notify_all();
}

void RateLimitedConsole::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The first line shown ever goes out at once.
    const bool shownBefore = lastShown_ != Clock::time_point{};
    const Clock::time_point turn = lastShown_ + interval_;
    // Tested before the queues are read, so at shutdown due_ lines are dropped too.
    if (stopping_) return;
    std::vector<Waiting> out;
    out.swap(due_);
    const Clock::time_point now = Clock::now();
    if (!waiting_.empty() && (!shownBefore || now >= turn)) {
      out.push_back(std::move(waiting_.front()));
      waiting_.erase(waiting_.begin());
      lastShown_ = now;  // only the lines clients cause take turns
    }
    if (!out.empty()) {
      lock.unlock();
      for (const Waiting& w : out)
        if (print_) print_(w.line);
      lock.lock();
      // Lines posted while unlocked had no waiter to notify, so look again before sleeping.
      continue;
    }
    if (waiting_.empty())
      changed_.wait(lock);
    else
      changed_.wait_until(lock, turn);
  }
}

}  // namespace brellow
