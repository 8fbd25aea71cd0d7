#pragma once
// Slows down guessing of the pairing code: after five wrong codes in a row, further attempts
// are refused unchecked until a lock-out has passed since the last wrong one. The lock-out is
// 1 s after the fifth wrong code and doubles with each further one, up to 60 s. A right code
// starts the count afresh.

#include <chrono>

namespace brellow {

class PairingThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // True when an attempt at `now` must be refused without checking the code; `secondsLeft`
  // then holds the whole seconds until attempts are accepted again (at least 1).
  bool locked(Clock::time_point now, int& secondsLeft) const;

  // A wrong code was checked at `now`.
  void wrongCode(Clock::time_point now);

  // A right code was checked.
  void rightCode() { wrongInARow_ = 0; }

  // Current lock-out after the last wrong code (zero before the fifth wrong code in a row).
  Clock::duration lockout() const;

 private:
  int wrongInARow_ = 0;
  Clock::time_point lastWrong_{};
};

}  // namespace brellow
