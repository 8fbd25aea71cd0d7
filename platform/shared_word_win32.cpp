// Word signals on Windows: an auto-reset event per word. The word is the truth; the event only
// wakes the waiter, which then looks at the word again.

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/shared_word.h"
#include "platform/win32_text.h"

namespace brellow {

namespace {

using Clock = std::chrono::steady_clock;

HANDLE eventOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

WordSignal::~WordSignal() {
  if (handle_ != -1) CloseHandle(eventOf(handle_));
}

WordSignal::WordSignal(WordSignal&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WordSignal& WordSignal::operator=(WordSignal&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(eventOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

bool WordSignal::create(std::string& error) {
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset, not set
  if (!event) {
    error = "cannot make an event: " + lastErrorText(GetLastError());
    return false;
  }
  if (handle_ != -1) CloseHandle(eventOf(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(event);
  return true;
}

bool WordSignal::open(std::intptr_t handle, std::string& error) {
  DWORD flags = 0;
  if (handle == 0 || handle == -1 || !GetHandleInformation(eventOf(handle), &flags)) {
    error = "cannot open the event (handle " + std::to_string(handle) +
            "): " + lastErrorText(GetLastError());
    return false;
  }
  SetHandleInformation(eventOf(handle), HANDLE_FLAG_INHERIT, 0);  // this process's own children
  if (handle_ != -1 && handle_ != handle) CloseHandle(eventOf(handle_));
  handle_ = handle;
  return true;
}

void WordSignal::store(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  word.store(value, std::memory_order_release);
  SetEvent(eventOf(handle_));
}

std::uint32_t WordSignal::waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                                    std::chrono::microseconds timeout) {
  std::uint32_t value = word.load(std::memory_order_acquire);
  if (value != old || timeout <= timeout.zero()) return value;
  // Far enough for "forever", near enough not to overflow the clock.
  const Clock::time_point deadline =
      Clock::now() + std::min<std::chrono::microseconds>(timeout, std::chrono::hours(24 * 365));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return old;
    // The event stays set from a store made before this wait (no wake-up is lost), and may be
    // set from a store already seen (a spurious wake-up): the word decides.
    WaitForSingleObject(eventOf(handle_),
                        static_cast<DWORD>(std::min<long long>(left, INFINITE - 1)));
    value = word.load(std::memory_order_acquire);
    if (value != old) return value;
  }
}

}  // namespace brellow
