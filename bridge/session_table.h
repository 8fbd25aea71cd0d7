#pragma once
// The bridge's sessions: one per connection that has spoken, and those kept for a while after
// their connection dropped, so that their device may take them up again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brellow {

class ClientSession;

// Threads: any. One mutex guards the tables and is never held while a session is made or
// released (a session's release ends its plug-in host); sessions that go are handed back to the
// caller, or released by the keeper thread, outside the lock.
//
// Ownership: the table holds each session of a connection, and each kept session, by a strong
// reference; a connection's own thread holds one too while it serves (see WebSocketServer's
// context). A session is found from another thread only through find() (a strong reference for
// as long as the caller keeps it), never through a pointer cached past the lock.
class SessionTable {
 public:
  using Session = std::shared_ptr<ClientSession>;
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration keepFor = std::chrono::seconds(60);  // a dropped session's time to resume
    std::size_t perDevice = 4;                            // kept sessions of one device
    std::size_t inAll = 64;                               // kept sessions of all devices
  };

  explicit SessionTable(Limits limits);
  // Releases every kept session and ends the keeper thread.
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session of connection `client` from now on.
  void add(int client, Session session);
  // The session of connection `client`, or null.
  Session find(int client) const;
  // Connection `client` said it is device `device` (a token; "" for none).
  void setDevice(int client, const std::string& device);

  // Connection `client` ended. Its session is kept under its device when `keep` and the
  // connection had one (the oldest kept sessions of that device, or of all, are released to make
  // room), else released. Returns what the caller releases outside every lock (null or the
  // session, plus sessions pushed out).
  std::vector<Session> closed(int client, bool keep);

  // Takes the newest session kept for `device` back for connection `client` (now its session in
  // the table, replacing what it had). Null when none is kept.
  Session resume(const std::string& device, int client);

  // What a device forgotten leaves: the connections that speak for it (to close), and its kept
  // sessions, taken out of the table (to release outside every lock).
  struct Forgotten {
    std::vector<int> connections;
    std::vector<Session> released;
  };
  Forgotten forget(const std::string& device);

  // Connections that speak for `device` now.
  int connections(const std::string& device) const;
  // Sessions kept now, of `device` or ("") of all.
  std::size_t kept(const std::string& device = {}) const;

 private:
  struct Live {
    Session session;
    std::string device;
  };
  struct Kept {
    Session session;
    std::string device;
    Clock::time_point until;
  };
  // Releases kept sessions whose time is up; sleeps until the next one's.
  void keep();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Live> live_;   // under mutex_
  std::vector<Kept> kept_;     // under mutex_, oldest first
  bool stopping_ = false;      // under mutex_
  std::thread keeper_;
};

}  // namespace brellow
