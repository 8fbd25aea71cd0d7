#pragma once
// A 32-bit word in shared memory that one process stores and another waits on: the wake-up
// each way of a block of audio crossing between processes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace brellow {

// Wakes a process waiting for a 32-bit word in shared memory to change: one process stores,
// the other waits. One WordSignal per word, one waiter per word: the parent create()s it and
// hands handle() on to the child (through ChildProcess::Options::inherit, the value on the
// child's command line), which open()s it; then each uses its own object for that word.
// Lost wake-ups are impossible: a store made before the wait begins is seen by it.
// POSIX: a futex on the word itself, nothing else to hold. Windows: an auto-reset event made
// with the object; the word is still the truth, the event only a wake-up.
// Move-only. store() and waitWhile() allocate nothing and make no system call but the futex or
// event ones: the audio threads of both processes call them once per block.
class WordSignal {
 public:
  WordSignal() = default;
  ~WordSignal();
  WordSignal(WordSignal&& other) noexcept;
  WordSignal& operator=(WordSignal&& other) noexcept;
  WordSignal(const WordSignal&) = delete;
  WordSignal& operator=(const WordSignal&) = delete;

  // In the parent: makes what the wake-up needs (Windows: the event, not inheritable unless
  // named in Options::inherit). False with the reason in `error`.
  bool create(std::string& error);
  // In the child: takes over the inherited `handle` (no longer inherited by its own children).
  // POSIX: nothing to take; always true. False with the reason in `error` when `handle` is not
  // an event; `handle` is then left as it was.
  bool open(std::intptr_t handle, std::string& error);
  // What the child inherits and gets as `handle`; POSIX: -1, nothing to pass.
  std::intptr_t handle() const { return handle_; }

  // Stores `value` into `word` (release) and wakes the other process's waitWhile on it.
  void store(std::atomic<std::uint32_t>& word, std::uint32_t value);

  // Waits until `word` holds a value other than `old` and returns it (acquire), or returns
  // `old` once `timeout` has passed (0: a look that does not wait). Spurious wake-ups are
  // absorbed here. Resolution: the system's (Windows: milliseconds, rounded up).
  std::uint32_t waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t old,
                          std::chrono::microseconds timeout);

 private:
  std::intptr_t handle_ = -1;  // Windows: the event
};

}  // namespace brellow
