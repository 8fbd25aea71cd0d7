#pragma once
// Which pairing attempts have their code checked at all. Two budgets stand between a guesser and
// the six-digit code:
// - each source address: five wrong codes in a row lock it out for a doubling time (see
//   PairingThrottle);
// - the whole bridge: after 20 wrong codes in all since the last pairing (or since the user
//   asked for a new code on the PC), codes are checked at most once per 10 s, whoever sends them;
//   after 100, pairing is closed until the user asks for a new code on the PC.
// So guesses spread over many addresses gain nothing: at most 100 codes are ever checked per
// code the user lets out, 1 in 9000 to hit it.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "bridge/pairing_throttle.h"

namespace brellow {

// The budget of wrong codes for the whole bridge.
struct PairingLimits {
  int slowAfter = 20;  // wrong codes in all after which checks are spaced out
  std::chrono::steady_clock::duration slowInterval = std::chrono::seconds(10);  // between checks
  int closeAfter = 100;  // wrong codes that close pairing
};

// Threads: no lock of its own; the bridge calls it under its pairing lock. Time comes in as an
// argument (steady clock) so that tests can drive it.
class PairingGuard {
 public:
  using Clock = PairingThrottle::Clock;

  // What becomes of one attempt.
  enum class Verdict {
    check,          // check its code now
    addressLocked,  // its address is locked out (secondsLeft)
    slowed,         // another code was checked less than slowInterval ago (secondsLeft)
    closed,         // pairing is closed until the user acts on the PC
  };
  struct Admission {
    Verdict verdict = Verdict::check;
    int secondsLeft = 0;  // addressLocked, slowed: whole seconds until a try may be checked
  };

  // A change of the whole bridge's state that the PC's user should hear of.
  enum class Change { none, slowed, closed };

  explicit PairingGuard(PairingLimits limits = {}) : limits_(limits) {}

  // An attempt from `address` at `now`. A `check` answer takes the bridge's slot: while checks
  // are spaced out, the next one is admitted slowInterval later. Every attempt admitted must be
  // followed by wrongCode() or paired().
  Admission admit(const std::string& address, Clock::time_point now);

  // The admitted attempt from `address` had a wrong code. Returns the change it caused: slowed
  // on the slowAfter-th wrong code, closed on the closeAfter-th, none otherwise.
  Change wrongCode(const std::string& address, Clock::time_point now);

  // The admitted attempt from `address` paired: the wrong codes in all count from zero again,
  // and the address's own count too.
  void paired(const std::string& address);

  // The PC's user asked for a new code: pairing opens again with the whole budget.
  void reopen();

  bool closed() const { return wrongInAll_ >= limits_.closeAfter; }
  int wrongCodes() const { return wrongInAll_; }
  // Addresses whose wrong codes are remembered now.
  std::size_t rememberedAddresses() const { return addresses_.size(); }

  // How long an address's wrong codes are remembered after its last one, unless it is still
  // locked out. Only older entries are forgotten, and only when many addresses are remembered:
  // an address with recent wrong codes always keeps its count.
  static constexpr auto kRememberFor = std::chrono::minutes(10);
  static constexpr std::size_t kForgetAbove = 1024;

 private:
  struct Address {
    PairingThrottle throttle;
    Clock::time_point lastWrong{};
  };
  void forgetOld(Clock::time_point now);

  const PairingLimits limits_;
  std::map<std::string, Address> addresses_;
  int wrongInAll_ = 0;           // since the last pairing or reopen()
  Clock::time_point nextCheck_;  // while slowed: the earliest time of the next check
};

}  // namespace brellow
