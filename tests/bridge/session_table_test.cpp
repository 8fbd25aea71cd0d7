// The session table: sessions of connections, sessions kept for their device after a dropped
// connection (for a while, a few per device and a bounded number in all, the oldest going first),
// taken up again by a new connection, and everything of a device forgotten at once. The table
// never looks inside a session, so these tests hand it stand-ins that only say when they go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bridge/session_table.h"

namespace brellow {
namespace {

using namespace std::chrono_literals;

// Stand-ins for sessions, each named, that note when they are released.
class Sessions {
 public:
  SessionTable::Session make(const std::string& name) {
    auto marker = std::shared_ptr<Marker>(new Marker{name}, [this](Marker* m) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(m->name);
      }
      changed_.notify_all();
      delete m;
    });
    Marker* raw = marker.get();
    // The table holds a ClientSession pointer it never follows: an alias of the marker.
    return SessionTable::Session(std::move(marker), reinterpret_cast<ClientSession*>(raw));
  }
  bool released(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_.count(name) > 0;
  }
  bool waitReleased(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return released_.count(name) > 0; });
  }

 private:
  struct Marker {
    std::string name;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> released_;
};

TEST(SessionTable, ADroppedDevicesSessionWaitsForItsNextConnectionOthersGoAtOnce) {
  Sessions s;
  SessionTable table({});
  table.add(1, s.make("tablet"));
  table.setDevice(1, "token-a");
  table.add(2, s.make("stranger"));  // spoke for no device
  table.add(3, s.make("closed"));
  table.setDevice(3, "token-a");

  table.closed(1, true);
  table.closed(2, true);
  table.closed(3, false);  // a normal close
  EXPECT_FALSE(s.released("tablet"));
  EXPECT_TRUE(s.released("stranger"));
  EXPECT_TRUE(s.released("closed"));
  EXPECT_EQ(table.kept("token-a"), 1u);
  EXPECT_EQ(table.find(1), nullptr);

  EXPECT_EQ(table.resume("token-b", 4), nullptr);
  table.add(4, s.make("fresh"));
  const SessionTable::Session back = table.resume("token-a", 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(table.find(4), back);
  EXPECT_EQ(table.connections("token-a"), 1);
  EXPECT_EQ(table.kept(), 0u);
  EXPECT_EQ(table.resume("token-a", 5), nullptr);  // taken once
}

TEST(SessionTable, AFewAreKeptPerDeviceAndABoundedNumberInAllTheOldestGoFirst) {
  Sessions s;
  SessionTable table({.keepFor = 1h, .perDevice = 2, .inAll = 3});
  int client = 0;
  const auto drop = [&](const std::string& name, const std::string& device) {
    table.add(++client, s.make(name));
    table.setDevice(client, device);
    table.closed(client, true);
  };
  drop("a1", "a");
  drop("a2", "a");
  drop("a3", "a");  // a1 goes: two per device
  EXPECT_TRUE(s.released("a1"));
  drop("b1", "b");
  drop("b2", "b");  // a2 goes: three in all
  EXPECT_TRUE(s.released("a2"));
  EXPECT_FALSE(s.released("a3"));
  EXPECT_EQ(table.kept(), 3u);
  // The newest of a device is taken up first.
  table.add(99, s.make("new"));
  table.resume("b", 99);
  EXPECT_TRUE(s.released("new"));
  EXPECT_EQ(table.kept("b"), 1u);
}

TEST(SessionTable, AKeptSessionIsReleasedWhenItsTimeIsUp) {
  Sessions s;
  SessionTable table({.keepFor = 50ms, .perDevice = 4, .inAll = 64});
  table.add(1, s.make("late"));
  table.setDevice(1, "token");
  table.closed(1, true);
  EXPECT_TRUE(s.waitReleased("late"));
  EXPECT_EQ(table.resume("token", 2), nullptr);
}

TEST(SessionTable, ForgettingADeviceNamesItsConnectionsAndHandsItsKeptSessionsBack) {
  Sessions s;
  SessionTable table({});
  const char* const names[] = {"", "c1", "c2", "c3"};
  for (int client : {1, 2, 3}) {
    table.add(client, s.make(names[client]));
    table.setDevice(client, client == 3 ? "other" : "lost");
  }
  table.closed(2, true);
  SessionTable::Forgotten gone = table.forget("lost");
  EXPECT_EQ(gone.connections, std::vector<int>{1});
  ASSERT_EQ(gone.released.size(), 1u);
  gone.released.clear();
  EXPECT_TRUE(s.released("c2"));
  EXPECT_EQ(table.kept("lost"), 0u);
  EXPECT_EQ(table.connections("other"), 1);
}

}  // namespace
}  // namespace brellow
