/*
 * Decides whether a pairing attempt gets its code checked, from a throttle per address and one
 * count of wrong codes shared by all addresses. admit() applies both; the caller then reports the
 * outcome through wrongCode() or paired(), which move the counts the next admit() reads.
 */
#include "bridge/pairing_guard.h"

#include <algorithm>

namespace brellow {

namespace {

int wholeSecondsUntil(PairingGuard::Clock::time_point when, PairingGuard::Clock::time_point now) {
  // Rounded up: 6.2 s left gives 7, so a client that waits that long is not early.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(when - now).count();
  return static_cast<int>(std::max<long long>(1, whole));
}

}  // namespace

PairingGuard::Admission PairingGuard::admit(const std::string& address, Clock::time_point now) {
  if (closed()) return {Verdict::closed, 0};
  const auto known = addresses_.find(address);
  int left = 0;
  // Comes before the shared slot is taken, so a locked address cannot use up the others' turn.
  if (known != addresses_.end() && known->second.throttle.locked(now, left))
    return {Verdict::addressLocked, left};
  if (wrongInAll_ >= limits_.slowAfter) {
    if (now < nextCheck_) return {Verdict::slowed, wholeSecondsUntil(nextCheck_, now)};
    nextCheck_ = now + limits_.slowInterval;
  }
  return {Verdict::check, 0};
}

PairingGuard::Change PairingGuard::wrongCode(const std::string& address, Clock::time_point now) {
  // Runs before the reference below is taken, which erasing could invalidate.
  if (addresses_.size() >= kForgetAbove) forgetOld(now);
  Address& entry = addresses_[address];
  entry.throttle.wrongCode(now);
  entry.lastWrong = now;
  if (wrongInAll_ < limits_.closeAfter) ++wrongInAll_;
  if (wrongInAll_ == limits_.closeAfter) return Change::closed;
  if (wrongInAll_ == limits_.slowAfter) {
    nextCheck_ = now + limits_.slowInterval;
    return Change::slowed;
  }
  return Change::none;
}

void PairingGuard::paired(const std::string& address) {
  const auto known = addresses_.find(address);
  if (known != addresses_.end()) known->second.throttle.rightCode();
  wrongInAll_ = 0;
}

// Locks on single addresses stay in force.
void PairingGuard::reopen() {
  wrongInAll_ = 0;
  nextCheck_ = {};
}

void PairingGuard::forgetOld(Clock::time_point now) {
  std::erase_if(addresses_, [&](const auto& entry) {
    int left = 0;
    return now - entry.second.lastWrong > kRememberFor && !entry.second.throttle.locked(now, left);
  });
}

}  // namespace brellow
