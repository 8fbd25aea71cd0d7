#pragma once
// Lines for the PC's user that clients can cause (a new pairing code after a pairing, pairing
// slowed or closed by wrong codes): at most one per interval, so that no client can flood the
// console. A line that comes too soon waits for its turn; of the lines waiting, a later one of
// the same kind replaces an earlier one (only the latest code matters).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brellow {

class RateLimitedConsole {
 public:
  using Clock = std::chrono::steady_clock;
  using Print = std::function<void(const std::string& line)>;

  enum class Kind { code, state, device };

  // Lines go to `print` (set before any line is posted; empty: dropped) on the console's own
  // thread, one at a time in the order they go out, with no lock held: a client thread that
  // posts a line never waits for the console.
  explicit RateLimitedConsole(std::chrono::milliseconds interval = std::chrono::seconds(10));
  // Drops the lines still waiting and joins the console's thread.
  ~RateLimitedConsole();
  RateLimitedConsole(const RateLimitedConsole&) = delete;
  RateLimitedConsole& operator=(const RateLimitedConsole&) = delete;

  void setPrint(Print print) { print_ = std::move(print); }

  // Any thread: shows `line` at once when the last line went out at least an interval ago, else
  // when its turn comes.
  void post(Kind kind, std::string line);
  // Any thread: shows `line` at once, whatever the interval (what the PC's own user asked for,
  // a device paired or forgotten), without taking a turn from the waiting lines. Drops a
  // waiting line of the same kind, which it makes stale.
  void postNow(Kind kind, std::string line);

 private:
  struct Waiting {
    Kind kind;
    std::string line;
  };
  void run();

  const Clock::duration interval_;
  Print print_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                // under mutex_
  Clock::time_point lastShown_{};        // under mutex_: when the last waiting line went out
  std::vector<Waiting> due_;             // under mutex_: to show at once, in order
  std::vector<Waiting> waiting_;         // under mutex_: at most one per kind, in posting order
  std::thread thread_;                   // shows the lines
};

}  // namespace brellow
