// Word signals on Linux: a futex on the word itself. Not the private kind: the word lies in
// memory shared with another process.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/shared_word.h"

namespace brellow {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex needs the atomic to be the plain word");

using Clock = std::chrono::steady_clock;

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
           const timespec* timeout) {
  return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), op, value, timeout,
                   nullptr, 0);
}

}  // namespace

WordSignal::~WordSignal() = default;
WordSignal::WordSignal(WordSignal&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
WordSignal& WordSignal::operator=(WordSignal&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

bool WordSignal::create(std::string&) { return true; }

bool WordSignal::open(std::intptr_t, std::string&) { return true; }

void WordSignal::store(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  word.store(value, std::memory_order_release);
  futex(word, FUTEX_WAKE, 1, nullptr);
}

std::uint32_t WordSignal::waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                                    std::chrono::microseconds timeout) {
  std::uint32_t value = word.load(std::memory_order_acquire);
  if (value != old || timeout <= timeout.zero()) return value;
  // Far enough for "forever", near enough not to overflow the clock.
  const Clock::time_point deadline =
      Clock::now() + std::min<std::chrono::microseconds>(timeout, std::chrono::hours(24 * 365));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left <= left.zero()) return old;
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    // Sleeps only while the word still holds `old`: a store before this call makes it return
    // at once (EAGAIN). A signal (EINTR), a wake-up without a change or the time-out (ETIMEDOUT)
    // come back here to look again.
    futex(word, FUTEX_WAIT, old, &wait);
    value = word.load(std::memory_order_acquire);
    if (value != old) return value;
  }
}

}  // namespace brellow
