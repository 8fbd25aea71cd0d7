// The pairing store: code and token formats, pairing and verification, the exact file format,
// loading of good and bad store files, and saves that survive crashes and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "bridge/pairing.h"
#include "bridge/pairing_service.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using brellow::PairedClient;
using brellow::Pairing;
using namespace brellow::test;

namespace {

// Returns nullopt when the file cannot be opened and an empty string when it is empty, so the
// tests can tell a missing store from an empty one. Binary mode keeps line breaks as they are on
// disk, which the exact comparisons of the file format need.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the order of the client list, so comparing the result with a list of tokens checks the
// order as well.
std::vector<std::string> tokensOf(const Pairing& pairing) {
  std::vector<std::string> tokens;
  for (const PairedClient& client : pairing.clients()) tokens.push_back(client.token);
  return tokens;
}

// Counts line feeds, so a last line without one is not counted. The tests use it to require
// exactly one complete warning line.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The first digit is never 0, so codes run from 100000 to 999999. The size is tested first, which
// keeps text[0] from being read on an empty string.
bool isPairingCode(const std::string& text) {
  return text.size() == 6 && text[0] >= '1' && text[0] <= '9' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for an empty string as well, so callers check the length separately.
bool isLowercaseHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A Pairing on a fresh data folder, constructed with standard error captured.
class PairingTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each test has a folder of its own.
  // The tests construct Pairing themselves, often a second time on the same folder to play a
  // restart.
  TempDir dir;
  fs::path store() const { return dir.path() / "paired_clients.json"; }
};

// Pairs with `code` and saves the store, as the bridge does.
std::string pairAndSave(Pairing& pairing, const std::string& code, const std::string& label) {
  // A refused code gives an empty token, and nothing is saved then. The result of save() is
  // dropped here, so the test of failing saves calls pair() and save() itself.
  std::string token = pairing.pair(code, label);
  if (!token.empty()) pairing.save();
  return token;
}

// Two tokens of the usual 64 hex digits with known values, for store files written by hand.
const std::string kTokenA(64, 'a');
const std::string kTokenB = std::string(63, '0') + "1";

}  // namespace

TEST_F(PairingTest, CodesAreSixDigitsWithEveryDigitValueEquallyLikely) {
  Pairing pairing(dir.str());
  std::array<int, 10> first{};
  std::array<int, 10> last{};
  const int draws = 90000;
  for (int i = 0; i < draws; ++i) {
    const std::string code = pairing.newCode();
    ASSERT_TRUE(isPairingCode(code)) << code;
    ++first[static_cast<std::size_t>(code.front() - '0')];
    ++last[static_cast<std::size_t>(code.back() - '0')];
  }
  // Expected 10000 per first digit and 9000 per last digit, standard deviation below 100. A
  // modulo over 20 random bits makes first digits 1 and 2 twice as likely as the others.
  for (int d = 1; d <= 9; ++d) EXPECT_NEAR(first[static_cast<std::size_t>(d)], 10000, 600) << d;
  // The tolerance of 600 is more than six standard deviations, so a sound generator practically
  // never fails by chance, while a doubled digit is thousands off.
  for (int d = 0; d <= 9; ++d) EXPECT_NEAR(last[static_cast<std::size_t>(d)], 9000, 600) << d;
  EXPECT_TRUE(isPairingCode(pairing.code())) << pairing.code();
}

TEST_F(PairingTest, TokensAre64LowercaseHexDigitsUniformlyDistributedAndDistinct) {
  Pairing pairing(dir.str());
  std::set<std::string> seen;
  std::map<char, int> digits;
  const int draws = 2000;
  // 2000 tokens of 64 digits make the 128000 digits counted below.
  for (int i = 0; i < draws; ++i) {
    const std::string token = pairing.newToken();
    ASSERT_EQ(token.size(), 64u);
    ASSERT_TRUE(isLowercaseHex(token)) << token;
    seen.insert(token);
    for (char c : token) ++digits[c];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws));
  // 128000 digits: 8000 expected per value, standard deviation about 87.
  ASSERT_EQ(digits.size(), 16u);
  // The tolerance of 800 is about nine standard deviations, wide enough that chance alone does not
  // fail the test.
  for (const auto& [digit, count] : digits) EXPECT_NEAR(count, 8000, 800) << digit;
}

TEST_F(PairingTest, PairingWithTheCodeStoresADeviceThatSurvivesARestart) {
  // Local time far from UTC exposes a creation time that is not UTC.
  ScopedEnv tz("TZ", "XYZ-11");
  // In this form of TZ the sign is reversed: XYZ-11 is eleven hours ahead of UTC. A creation time
  // written in local time would therefore fall far outside the window between before and after.
  Pairing pairing(dir.str());
  const std::string code = pairing.code();

  // The system clock, as the store reads it: time() may run on a coarser clock that is still a
  // tick behind at a second's turn.
  const auto utc = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return std::string(text);
  };
  const std::string before = utc();
  const std::string token = pairAndSave(pairing, code, "Kitchen tablet");
  const std::string after = utc();

  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(isLowercaseHex(token));
  ASSERT_EQ(pairing.clients().size(), 1u);
  EXPECT_EQ(pairing.clients()[0].token, token);
  EXPECT_EQ(pairing.clients()[0].label, "Kitchen tablet");
  // The format has a fixed width and runs from year to second, so comparing the strings compares
  // the times. Both ends are included because the whole pairing usually falls within one second.
  EXPECT_TRUE(before <= pairing.clients()[0].created && pairing.clients()[0].created <= after)
      << pairing.clients()[0].created << " not between " << before << " and " << after;
  EXPECT_TRUE(pairing.verifyToken(token));

  // The code is good for one pairing: the next one needs the new code.
  EXPECT_NE(pairing.code(), code);
  EXPECT_EQ(pairing.pair(code, "second"), "");
  EXPECT_EQ(pairing.clients().size(), 1u);

  // A second object on the same folder knows only what the file holds, as a restarted program
  // would.
  Pairing restarted(dir.str());
  EXPECT_TRUE(restarted.verifyToken(token));
  ASSERT_EQ(restarted.clients().size(), 1u);
  EXPECT_EQ(restarted.clients()[0].label, "Kitchen tablet");
  EXPECT_EQ(restarted.clients()[0].created, pairing.clients()[0].created);
}

TEST_F(PairingTest, AWrongCodeChangesNothingAndLeavesTheCodeValid) {
  Pairing pairing(dir.str());
  const std::string code = pairing.code();
  // Differs from the real code in the last digit only: 9 becomes 0 and any other digit becomes 9,
  // so it can never equal the code.
  const std::string otherLast = code.substr(0, 5) + (code.back() == '9' ? '0' : '9');
  // The attempts are empty, wrong in the last digit, one character too long, one too short and
  // padded with a space. None may be trimmed or cut into a match, and none may use up the code,
  // which still pairs at the end.
  for (const std::string& attempt :
       {std::string(), otherLast, code + "0", code.substr(0, 5), " " + code}) {
    EXPECT_EQ(pairing.pair(attempt, "intruder"), "") << "'" << attempt << "'";
  }
  EXPECT_TRUE(pairing.clients().empty());
  EXPECT_EQ(pairing.code(), code);
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_NE(pairing.pair(code, "owner"), "");
}

TEST_F(PairingTest, VerifyTokenAcceptsExactlyTheStoredTokens) {
  // The entry "short" shows that a stored token need not have 64 digits to be loaded and accepted.
  writeFile(store(), "[{\"token\":\"" + kTokenA + "\"},{\"token\":\"" + kTokenB +
                         "\"},{\"token\":\"short\"}]");
  Pairing pairing(dir.str());
  const std::string upperA(64, 'A');
  // One changed character at the very start and, below, one at the very end catch a comparison
  // that skips either end.
  std::string firstDiffers = kTokenA;
  firstDiffers[0] = 'b';
  std::string lastDiffers = kTokenA;
  lastDiffers[63] = 'b';
  // The last case gives its length of 6 explicitly so that the zero byte stays in the string. A
  // comparison that stops at a zero byte would take it for "short".
  const std::vector<std::pair<std::string, bool>> cases = {
      {kTokenA, true},
      {kTokenB, true},
      {"short", true},
      {"", false},
      {kTokenA.substr(0, 63), false},
      {kTokenA + "a", false},
      {lastDiffers, false},
      {firstDiffers, false},
      {upperA, false},
      {"shor", false},
      {std::string("short\0", 6), false},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(pairing.verifyToken(token), expected) << "'" << token << "'";
  }
}

TEST_F(PairingTest, TheStoreFileIsIndentedJsonWithSortedKeysAndNoFinalLineBreak) {
  Pairing pairing(dir.str());
  // An empty list is still written, as a bare pair of brackets.
  pairing.save();
  EXPECT_EQ(readFile(store()), "[]");

  // A store written by hand, in another layout, comes back in the program's own.
  writeFile(store(), "[{\"token\":\"" + kTokenA +
                         "\",\"label\":\"K\xC3\xBC"
                         "che \\\"A\\\"\\\\\","
                         "\"created\":\"2024-05-01T09:30:00Z\"}, {\"token\":\"" +
                         kTokenB + "\"}]");
  // The file changed after the constructor had read the folder, so it has to be loaded again
  // before the save.
  pairing.load();
  pairing.save();
  // The literal is split after \xBC because a hex escape takes in every hex digit that follows and
  // would swallow the c of "che". The second entry had neither a label nor a creation time, and
  // both are written as empty strings.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"created\": \"2024-05-01T09:30:00Z\",\n"
      "    \"label\": \"K\xC3\xBC"
      "che \\\"A\\\"\\\\\",\n"
      "    \"token\": \"" +
      kTokenA +
      "\"\n"
      "  },\n"
      "  {\n"
      "    \"created\": \"\",\n"
      "    \"label\": \"\",\n"
      "    \"token\": \"" +
      kTokenB +
      "\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(readFile(store()), expected);
  // The temporary file is renamed over the store, so none is left after a save that worked.
  EXPECT_FALSE(fs::exists(store().string() + ".tmp"));

  Pairing reloaded(dir.str());
  ASSERT_EQ(reloaded.clients().size(), 2u);
  EXPECT_EQ(reloaded.clients()[0].label, pairing.clients()[0].label);
  EXPECT_EQ(reloaded.clients()[0].created, "2024-05-01T09:30:00Z");
  EXPECT_EQ(tokensOf(reloaded), tokensOf(pairing));
}

// Each store file is loaded, then two devices pair. Files that cannot be used are reported once
// at load and moved to paired_clients.json.bad by the first save, replacing an older .bad.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no store file
  std::vector<std::string> tokens;  // loaded, in order
  // True when the file is rejected as a whole. One bad entry is enough for that, so tokens is
  // empty in these cases even where a good entry comes first.
  bool unusable;
};

TEST_F(PairingTest, StoreFilesLoadOrAreReportedAndKeptAsBad) {
  // An entry with an empty or missing token is skipped alone, while a member of the wrong JSON
  // type rejects the whole file. Text after the closing bracket is ignored.
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, {}, false},
      {"empty array", "[]", {}, false},
      {"token only", R"([{"token":"t1"}])", {"t1"}, false},
      {"entries in order",
       R"([{"token":"t3","label":"b"},{"created":"c","token":"t2"}])",
       {"t3", "t2"},
       false},
      {"empty and missing tokens skipped",
       R"([{"token":"","label":"x"},{"label":"y"},{"token":"t1"}])",
       {"t1"},
       false},
      {"stray text after the array", R"([{"token":"t1"}] trailing text {)", {"t1"}, false},
      {"object outside an array", R"({"token":"t1"})", {}, true},
      {"element that is a number", R"([{"token":"t1"},5])", {}, true},
      {"label that is a number", R"([{"token":"t1","label":5}])", {}, true},
      {"token that is a number", R"([{"token":7}])", {}, true},
      {"created that is null", R"([{"token":"t1","created":null}])", {}, true},
      {"truncated array", R"([{"token":"t1"})", {}, true},
      {"empty file", "", {}, true},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new folder, since the store and the .bad file of the case before would
    // change the result.
    TempDir data;
    const fs::path path = data.path() / "paired_clients.json";
    const fs::path bad = data.path() / "paired_clients.json.bad";
    if (c.file) writeFile(path, *c.file);
    writeFile(bad, "older bad copy");

    // The optional lets the object be constructed inside the captured call and still live on after
    // it.
    std::optional<Pairing> pairing;
    const std::string loadErr = stderrOf([&] { pairing.emplace(data.str()); });
    EXPECT_EQ(tokensOf(*pairing), c.tokens);
    // Entries with an empty token must not leave behind a client that an empty token would match.
    EXPECT_FALSE(pairing->verifyToken(""));
    if (c.unusable) {
      EXPECT_EQ(lineCount(loadErr), 1u) << loadErr;
      // The store path is the data folder and "/paired_clients.json" on every platform.
      const std::string storePath = data.str() + "/paired_clients.json";
      EXPECT_NE(loadErr.find(storePath), std::string::npos) << loadErr;
      EXPECT_NE(loadErr.find(storePath + ".bad"), std::string::npos) << loadErr;
      EXPECT_NE(loadErr.find("must pair again"), std::string::npos) << loadErr;
    } else {
      EXPECT_EQ(loadErr, "");
    }
    EXPECT_EQ(readFile(bad), "older bad copy");  // nothing moves before a save
    for (const PairedClient& client : pairing->clients()) {
      if (client.token != "t1") continue;  // t1 never has a label or a creation time
      EXPECT_EQ(client.label, "");
      EXPECT_EQ(client.created, "");
    }

    std::string first;
    std::string second;
    // The code is read anew for each pairing, because the first one replaces it. No output is
    // expected, as the bad file was already reported at load.
    const std::string pairErr = stderrOf([&] {
      first = pairAndSave(*pairing, pairing->code(), "first");
      second = pairAndSave(*pairing, pairing->code(), "second");
    });
    EXPECT_EQ(pairErr, "");
    std::vector<std::string> expected = c.tokens;
    expected.push_back(first);
    expected.push_back(second);
    // Clients loaded from the file come first, then the new ones in the order they paired.
    EXPECT_EQ(tokensOf(Pairing(data.str())), expected);
    // The second save matters here: if it moved the store aside again, .bad would hold the list of
    // the first save and the unusable original would be lost.
    EXPECT_EQ(readFile(bad), c.unusable ? c.file : std::optional<std::string>("older bad copy"));
  }
}

TEST_F(PairingTest, AStoreThatCannotBeReadIsReportedAndMovedAside) {
  // A folder in place of the store cannot be read as a file. With something inside, it cannot be
  // replaced by a plain rename over it either, so the save has to move it away first.
  fs::create_directories(store() / "inside");
  std::optional<Pairing> pairing;
  const std::string loadErr = stderrOf([&] { pairing.emplace(dir.str()); });
  EXPECT_EQ(lineCount(loadErr), 1u) << loadErr;
  EXPECT_NE(loadErr.find("cannot read " + dir.str() + "/paired_clients.json"), std::string::npos)
      << loadErr;
  EXPECT_TRUE(pairing->clients().empty());

  const std::string token = pairAndSave(*pairing, pairing->code(), "tablet");
  EXPECT_TRUE(fs::is_directory(store().string() + ".bad"));
  EXPECT_TRUE(Pairing(dir.str()).verifyToken(token));
}

TEST_F(PairingTest, ACrashBetweenWritingAndRenamingKeepsTheOldStore) {
  {
    Pairing first(dir.str());
    // What a save that dies before its rename leaves behind.
    writeFile(store().string() + ".tmp", "[{\"token\":\"" + kTokenA + "\"}]");
  }
  // A crash during the very first save leaves no store: the next start is empty and silent.
  std::optional<Pairing> empty;
  // The temporary file is neither loaded nor reported: only a completed rename makes a list count.
  EXPECT_EQ(stderrOf([&] { empty.emplace(dir.str()); }), "");
  EXPECT_TRUE(empty->clients().empty());

  const std::string kept = pairAndSave(*empty, empty->code(), "kept");
  const std::optional<std::string> before = readFile(store());

  // A save that dies between writing and renaming leaves the new list beside the old store.
  const fs::path temporary = store().string() + ".tmp";
  writeFile(temporary, "[{\"token\":\"" + kTokenB + "\",\"label\":\"lost\"}]");
  EXPECT_EQ(readFile(store()), before);

  std::optional<Pairing> restarted;
  EXPECT_EQ(stderrOf([&] { restarted.emplace(dir.str()); }), "");
  // The old store still decides who is paired; the token in the leftover file stays unknown.
  EXPECT_EQ(tokensOf(*restarted), std::vector<std::string>{kept});
  EXPECT_FALSE(restarted->verifyToken(kTokenB));

  // The leftover temporary file, even one others may read, does not get in the way.
  fs::permissions(temporary, fs::perms::all);
  std::string next;
  EXPECT_EQ(stderrOf([&] { next = pairAndSave(*restarted, restarted->code(), "next"); }), "");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(tokensOf(Pairing(dir.str())), (std::vector<std::string>{kept, next}));
#ifndef _WIN32
  // The leftover file was open to everyone, and these permissions must not pass to the store when
  // the temporary file is renamed over it.
  EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifndef _WIN32
TEST_F(PairingTest, TheStoreIsReadableAndWritableByItsOwnerOnly) {
  writeFile(store(), "[]");
  fs::permissions(store(), fs::perms::all);
  // With a mask of 0 the system takes no permission bits away, so the result shows the mode the
  // save itself sets. The mask belongs to the whole process and is put back below.
  const mode_t previous = ::umask(0);
  Pairing pairing(dir.str());
  pairAndSave(pairing, pairing.code(), "tablet");
  ::umask(previous);
  EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(PairingTest, AMissingDataFolderIsCreatedOnSave) {
  // Two levels are missing, so the save has to create the parent folder as well. A folder that
  // does not exist yet counts as an empty store and gives no warning.
  const fs::path data = dir.path() / "missing" / "nested";
  Pairing pairing(data.string());
  std::string token;
  EXPECT_EQ(stderrOf([&] { token = pairAndSave(pairing, pairing.code(), "tablet"); }), "");
  EXPECT_EQ(tokensOf(Pairing(data.string())), std::vector<std::string>{token});
}

TEST_F(PairingTest, AFailedSaveWarnsOnceReportsItAndThePairingStillWorks) {
  // A folder cannot be created below a regular file, not even by an administrator, so the save
  // fails whatever rights the test runs with.
  writeFile(dir.path() / "file", "not a folder");
  const fs::path data = dir.path() / "file" / "below";
  std::optional<Pairing> pairing;
  EXPECT_EQ(stderrOf([&] { pairing.emplace(data.string()); }), "");

  const std::string code = pairing->code();
  // pair() changes only the list in memory. The device therefore stays paired after the failed
  // save and the code is used up, but the pairing lasts only as long as this object.
  const std::string token = pairing->pair(code, "tablet");
  bool saved = true;
  const std::string err = stderrOf([&] { saved = pairing->save(); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(lineCount(err), 1u) << err;
  EXPECT_NE(err.find("could not be saved"), std::string::npos) << err;
  EXPECT_NE(err.find(data.string()), std::string::npos) << err;
  EXPECT_NE(err.find("must pair again after a restart"), std::string::npos) << err;
  EXPECT_NE(token, "");
  EXPECT_TRUE(pairing->verifyToken(token));
  EXPECT_NE(pairing->code(), code);
}

TEST(PairingStorePath, IsTheDataFolderJoinedWithAForwardSlash) {
  // The slash is always added by plain text joining: an empty folder gives a path at the root, and
  // a folder that ends in a slash gets a second one.
  EXPECT_EQ(Pairing("").storePath(), "/paired_clients.json");
  EXPECT_EQ(Pairing("some/dir/").storePath(), "some/dir//paired_clients.json");
}

TEST_F(PairingTest, TheServiceNamesDevicesWithoutTheirTokensAndForgetsThemForGood) {
  // The print callback refers to lines and mutex, so both are declared before the console and
  // outlive it.
  std::vector<std::string> lines;
  std::mutex mutex;
  brellow::RateLimitedConsole console;
  console.setPrint([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  brellow::PairingService service(dir.str(), console);
  // Each call asks for the current code, because a successful pairing replaces it. The service
  // saves by itself, unlike Pairing, where save() is a separate call.
  const brellow::PairResult kitchen = service.pair(service.code(), "Kitchen", "10.0.0.2");
  const brellow::PairResult studio = service.pair(service.code(), "Studio", "10.0.0.3");
  ASSERT_EQ(kitchen.outcome, brellow::PairResult::Outcome::paired);
  ASSERT_EQ(studio.outcome, brellow::PairResult::Outcome::paired);

  std::vector<brellow::DeviceInfo> devices = service.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].label, "Kitchen");
  EXPECT_EQ(devices[0].id.size(), 12u);
  EXPECT_TRUE(isLowercaseHex(devices[0].id));
  EXPECT_EQ(kitchen.token.find(devices[0].id), std::string::npos);  // drawn from, not part of
  EXPECT_NE(devices[0].id, devices[1].id);
  // The id can be computed from the token alone, so it need not be stored and stays the same after
  // a restart.
  EXPECT_EQ(devices[0].id, brellow::PairingService::deviceId(kitchen.token));  // stable

  brellow::DeviceInfo forgotten;
  bool saved = false;
  EXPECT_FALSE(service.forget("000000000000", forgotten, saved));
  // The id comes from the list fetched earlier, which is a copy and still holds both devices after
  // this call. Forgetting goes by id, and the other device keeps its access.
  ASSERT_TRUE(service.forget(devices[0].id, forgotten, saved));
  EXPECT_TRUE(saved);
  EXPECT_EQ(forgotten.label, "Kitchen");
  EXPECT_FALSE(service.verifyToken(kitchen.token));
  EXPECT_TRUE(service.verifyToken(studio.token));
  // Gone from the store file too: a restart does not bring it back.
  Pairing reloaded(dir.str());
  EXPECT_EQ(tokensOf(reloaded), std::vector<std::string>{studio.token});
}
