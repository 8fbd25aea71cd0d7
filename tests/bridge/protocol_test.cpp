// Pieces of the protocol that need no connection: number conversion, the sample-rate rule, the
// pairing throttle's clock arithmetic, the bridge's budget of wrong codes and the console's rate
// limit.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>

#include "bridge/bridge.h"
#include "bridge/console_lines.h"
#include "bridge/install_target.h"
#include "bridge/json_number.h"
#include "bridge/pairing_guard.h"
#include "bridge/pairing_throttle.h"
#include "tests/support/test_support.h"

using brellow::PairingGuard;
using brellow::PairingThrottle;

TEST(JsonNumbers, BecomeInt32sCutTowardZeroAndHeldAtTheRangesEnds) {
  using json = nlohmann::json;
  using brellow::toInt32;
  EXPECT_EQ(toInt32(json(2.9)), 2);
  EXPECT_EQ(toInt32(json(-2.9)), -2);
  EXPECT_EQ(toInt32(json(7)), 7);
  EXPECT_EQ(toInt32(json(1e20)), INT_MAX);
  EXPECT_EQ(toInt32(json(-1e20)), INT_MIN);
  EXPECT_EQ(toInt32(json(std::uint64_t{1} << 40)), INT_MAX);
  EXPECT_EQ(toInt32(json(-(std::int64_t{1} << 40))), INT_MIN);
  EXPECT_THROW(toInt32(json("7")), json::type_error);
  EXPECT_THROW(toInt32(json::array()), json::type_error);
}

TEST(SampleRate, AcceptsFiniteRatesFrom8kTo384k) {
  EXPECT_TRUE(brellow::validSampleRate(8000.0));
  EXPECT_TRUE(brellow::validSampleRate(44100.0));
  EXPECT_TRUE(brellow::validSampleRate(384000.0));
  const double bad[] = {0.0, -48000.0, 48.0, 7999.99, 384000.01, 1e12, NAN, INFINITY};
  for (double rate : bad) EXPECT_FALSE(brellow::validSampleRate(rate)) << rate;
}

TEST(PairingThrottle, LocksAfterFiveWrongCodesForADoublingTimeUpTo60s) {
  using namespace std::chrono;
  PairingThrottle throttle;
  PairingThrottle::Clock::time_point t{};
  int left = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(throttle.locked(t, left)) << i;
    throttle.wrongCode(t);
  }
  // Locked for 1 s after the fifth; the remaining time is rounded up to whole seconds.
  EXPECT_TRUE(throttle.locked(t + milliseconds(1), left));
  EXPECT_EQ(left, 1);
  EXPECT_FALSE(throttle.locked(t + seconds(1), left));
  const int expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (int lockout : expected) {
    t += seconds(100);
    throttle.wrongCode(t);
    EXPECT_TRUE(throttle.locked(t + milliseconds(400), left));
    EXPECT_EQ(left, lockout);
    EXPECT_TRUE(throttle.locked(t + seconds(lockout) - milliseconds(1), left));
    EXPECT_EQ(left, 1);
    EXPECT_FALSE(throttle.locked(t + seconds(lockout), left));
  }
  throttle.rightCode();
  throttle.wrongCode(t);
  EXPECT_FALSE(throttle.locked(t, left));
}

namespace {

using Verdict = PairingGuard::Verdict;
using Change = PairingGuard::Change;

// One attempt with a wrong code, as the bridge makes it: admitted first, then counted.
Verdict tryWrong(PairingGuard& guard, const std::string& address, PairingGuard::Clock::time_point t,
                 Change* change = nullptr) {
  const PairingGuard::Admission admission = guard.admit(address, t);
  if (admission.verdict == Verdict::check) {
    const Change c = guard.wrongCode(address, t);
    if (change) *change = c;
  }
  return admission.verdict;
}

std::string addressNumber(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

}  // namespace

TEST(PairingGuard, WrongCodesInAllSlowChecksToOnePer10sThenClosePairingUntilTheUserActs) {
  using namespace std::chrono;
  PairingGuard guard;
  PairingGuard::Clock::time_point t{};
  Change change = Change::none;
  // 19 wrong codes from 19 addresses: each checked.
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(tryWrong(guard, addressNumber(i), t, &change), Verdict::check) << i;
    EXPECT_EQ(change, Change::none);
  }
  ASSERT_EQ(tryWrong(guard, addressNumber(19), t, &change), Verdict::check);
  EXPECT_EQ(change, Change::slowed);
  // From now on one code per 10 s, whoever sends it: a fresh address, even with the right code,
  // waits its turn.
  PairingGuard::Admission a = guard.admit("192.168.1.50", t + seconds(3));
  EXPECT_EQ(a.verdict, Verdict::slowed);
  EXPECT_EQ(a.secondsLeft, 7);
  t += seconds(10);
  EXPECT_EQ(guard.admit("192.168.1.50", t).verdict, Verdict::check);
  guard.wrongCode("192.168.1.50", t);
  EXPECT_EQ(guard.admit("192.168.1.51", t + seconds(9)).verdict, Verdict::slowed);
  // The 100th wrong code closes pairing, once.
  int checked = 21;
  while (checked < 100) {
    t += seconds(10);
    ASSERT_EQ(tryWrong(guard, addressNumber(100 + checked), t, &change), Verdict::check);
    ++checked;
    EXPECT_EQ(change, checked == 100 ? Change::closed : Change::none) << checked;
  }
  EXPECT_TRUE(guard.closed());
  for (auto later : {seconds(10), seconds(3600), seconds(86400)})
    EXPECT_EQ(guard.admit("192.168.1.60", t + later).verdict, Verdict::closed);
  // The user asks for a new code on the PC: the whole budget again, checks at once.
  guard.reopen();
  t += hours(25);
  for (int i = 0; i < 19; ++i)
    EXPECT_EQ(tryWrong(guard, addressNumber(500 + i), t), Verdict::check) << i;
}

TEST(PairingGuard, APairingRestoresTheBudgetButAnAddressLockoutStaysPerAddress) {
  using namespace std::chrono;
  PairingGuard guard;
  PairingGuard::Clock::time_point t{};
  for (int i = 0; i < 25; ++i) tryWrong(guard, addressNumber(i % 5), t + seconds(10 * i));
  EXPECT_GE(guard.wrongCodes(), 20);
  t += seconds(1000);
  ASSERT_EQ(guard.admit("192.168.1.9", t).verdict, Verdict::check);
  guard.paired("192.168.1.9");
  EXPECT_EQ(guard.wrongCodes(), 0);
  // Five wrong codes in a row from one address lock that address alone.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tryWrong(guard, "10.9.9.9", t), Verdict::check);
  const PairingGuard::Admission locked = guard.admit("10.9.9.9", t);
  EXPECT_EQ(locked.verdict, Verdict::addressLocked);
  EXPECT_EQ(locked.secondsLeft, 1);
  EXPECT_EQ(guard.admit("10.9.9.10", t).verdict, Verdict::check);
}

TEST(PairingGuard, AddressesWithRecentWrongCodesAreNeverForgottenToMakeRoom) {
  using namespace std::chrono;
  // A budget that never closes, so that many addresses can collect wrong codes.
  PairingGuard guard({.slowAfter = 1 << 30, .slowInterval = {}, .closeAfter = 1 << 30});
  PairingGuard::Clock::time_point t{};
  // 1100 addresses, each with four wrong codes: one more from any of them locks it out.
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(tryWrong(guard, addressNumber(i), t), Verdict::check);
  EXPECT_EQ(guard.rememberedAddresses(), 1100u);
  for (int i = 0; i < 1100; ++i) tryWrong(guard, addressNumber(i), t + seconds(1));
  for (int i = 0; i < 1100; i += 97)
    EXPECT_EQ(guard.admit(addressNumber(i), t + seconds(1)).verdict, Verdict::addressLocked) << i;
  // Long after their last wrong code, unlocked addresses make room for new ones.
  tryWrong(guard, "172.16.0.1", t + hours(1));
  EXPECT_EQ(guard.rememberedAddresses(), 1u);
}

TEST(PairingGuard, A10MinuteAttackFrom1100AddressesChecksTooFewCodesToPairOnceIn10000) {
  using namespace std::chrono;
  // 4,000 guesses a second, round robin over 1100 addresses, for 10 minutes; then for a day.
  PairingGuard guard;
  PairingGuard::Clock::time_point t{};
  int checked = 0;
  int checkedIn10Minutes = 0;
  for (long i = 0; i < 4000L * 86400; i += 1) {
    const auto when = t + microseconds(250 * i);
    if (guard.closed()) break;
    if (tryWrong(guard, addressNumber(static_cast<int>(i % 1100)), when) == Verdict::check) {
      ++checked;
      if (when - t <= minutes(10)) ++checkedIn10Minutes;
    }
  }
  // Each checked code hits with probability 1 / 900000 at most.
  EXPECT_LE(checkedIn10Minutes, 81);
  EXPECT_LT(checkedIn10Minutes / 900000.0, 1e-4);
  EXPECT_EQ(checked, 100);  // then pairing is closed for good
}

TEST(RateLimitedConsole, ShowsTheLatestLineOfEachKindInTurnAndTheUsersOwnAtOnce) {
  using Kind = brellow::RateLimitedConsole::Kind;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown;
  bool released = false;  // the first line's print waits for it, so a flood piles up behind
  const auto waitFor = [&](std::size_t count) {  // true once `count` lines were shown
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return shown.size() >= count; });
  };
  brellow::RateLimitedConsole console(std::chrono::milliseconds(200));
  console.setPrint([&](const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    shown.push_back(line);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  console.post(Kind::code, "code 1");
  ASSERT_TRUE(waitFor(1));
  for (int i = 2; i <= 500; ++i) console.post(Kind::code, "code " + std::to_string(i));
  console.post(Kind::state, "closed");
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(waitFor(3));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(shown, (std::vector<std::string>{"code 1", "code 500", "closed"}));
  }
  // The user's own request makes a waiting line of its kind stale.
  console.post(Kind::code, "stale");
  console.postNow(Kind::code, "code from Enter");
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return shown.back() == "code from Enter";
  }));
  // Had "stale" still waited when the user's line came, it would never have gone out.
  EXPECT_LE(shown.size(), 5u);
}

TEST(InstallTargets, ThePlatformsCandidateFoldersInOrder) {
  using brellow::installCandidates;
  using brellow::test::ScopedEnv;
#ifdef _WIN32
  {
    ScopedEnv appData("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(installCandidates(),
              (std::vector<std::string>{"C:\\Program Files\\Common Files\\VST3",
                                        "C:\\Users\\u\\AppData\\Roaming\\VST3", ".\\VST3"}));
  }
  ScopedEnv noAppData("APPDATA", std::nullopt);
  EXPECT_EQ(installCandidates(),
            (std::vector<std::string>{"C:\\Program Files\\Common Files\\VST3", ".\\VST3"}));
  EXPECT_EQ(brellow::installProbePath("C:\\X"), "C:\\X\\.brellow-write-test");
#else
  {
    ScopedEnv path("VST3_PATH", "/opt/a:/opt/b");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(installCandidates(), (std::vector<std::string>{"/opt/a", "/home/u/.vst3", "./VST3"}));
  }
  ScopedEnv noPath("VST3_PATH", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(installCandidates(), (std::vector<std::string>{"/usr/local/lib/vst3", "./VST3"}));
  EXPECT_EQ(brellow::installProbePath("/x"), "/x/.brellow-write-test");
#endif
}
