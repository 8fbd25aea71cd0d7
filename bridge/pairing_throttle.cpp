/*
 * Turns a count of wrong codes and the time of the last one into a waiting time, worked out afresh
 * at each question, so no timer is needed.
 */
#include "bridge/pairing_throttle.h"

#include <algorithm>

namespace brellow {

namespace {
constexpr int kFreeAttempts = 5;
constexpr int kMaxLockoutSeconds = 60;
}  // namespace

PairingThrottle::Clock::duration PairingThrottle::lockout() const {
  if (wrongInARow_ < kFreeAttempts) return Clock::duration::zero();
  const int doublings = wrongInARow_ - kFreeAttempts;  // 0 after the fifth wrong code
  // Eight wrong codes give 1 << 3 = 8 s. From six doublings on the shift is skipped, as a large
  // count would overflow it.
  const int seconds =
      doublings >= 6 ? kMaxLockoutSeconds : std::min(kMaxLockoutSeconds, 1 << doublings);
  return std::chrono::seconds(seconds);
}

bool PairingThrottle::locked(Clock::time_point now, int& secondsLeft) const {
  const Clock::duration wait = lockout();
  if (wait == Clock::duration::zero() || now - lastWrong_ >= wait) return false;
  const auto left = lastWrong_ + wait - now;
  // Rounded up, so that 3.2 s left is told as 4 and a client that waits is not early.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
  secondsLeft = static_cast<int>(std::max<long long>(1, whole));
  return true;
}

void PairingThrottle::wrongCode(Clock::time_point now) {
  if (wrongInARow_ < 1000) ++wrongInARow_;
  lastWrong_ = now;
}

}  // namespace brellow
