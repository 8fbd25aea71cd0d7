// Pieces of the protocol that need no connection: base64 decoding, number conversion, the
// sample-rate rule and the pairing throttle's clock arithmetic.

#include <gtest/gtest.h>

#include <cmath>

#include "bridge/bridge.h"
#include "bridge/install_target.h"
#include "bridge/json_number.h"
#include "bridge/pairing_throttle.h"
#include "tests/support/test_support.h"

using brellow::base64Decode;
using brellow::PairingThrottle;

TEST(Base64Decode, DecodesTheStandardAlphabetAndSkipsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFu\r\nTWE=", "ManMa"},
      {" T W F u ", "Man"},
      {"TW-Fu_", "Man"},     // URL-safe characters are not in the alphabet
      {"TWFu=TWFu", "Man"},  // decoding stops at the first "="
      {"====", ""},
      {"T", ""},  // six bits make no byte
      {"/+/+", std::string("\xFF\xEF\xFE", 3)},
      {"AAEC\xC3\xA9\x80", std::string("\x00\x01\x02", 3)},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64Decode(text), bytes) << text;
}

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
