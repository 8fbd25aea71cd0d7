/*
 * Holds the sessions of connected clients in live_ and, for a limited time, those of closed
 * connections in kept_, from where resume() moves one back to a live connection of the same
 * device. A keeper thread drops the kept ones whose time is up. Sessions leaving the table are
 * mostly handed out or moved to locals, so that their last reference can go outside the lock.
 */
#include "bridge/session_table.h"

#include <algorithm>

namespace brellow {

// The keeper starts running keep() at once, so the members it uses must be initialised before
// keeper_.
SessionTable::SessionTable(Limits limits) : limits_(limits), keeper_(&SessionTable::keep, this) {}

SessionTable::~SessionTable() {
  std::vector<Kept> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the keeper cannot miss the notification between testing stopping_ and
    // starting to wait.
    stopping_ = true;
    released.swap(kept_);
  }
  changed_.notify_all();
  keeper_.join();
  // `released` goes here, outside the lock.
}

void SessionTable::add(int client, Session session) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_[client] = {std::move(session), {}};
}

SessionTable::Session SessionTable::find(int client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = live_.find(client);
  return it == live_.end() ? nullptr : it->second.session;
}

void SessionTable::setDevice(int client, const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = live_.find(client);
  if (it != live_.end()) it->second.device = device;
}

std::vector<SessionTable::Session> SessionTable::closed(int client, bool keep) {
  std::vector<Session> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = live_.find(client);
    if (it == live_.end()) return released;
    Live live = std::move(it->second);
    live_.erase(it);
    // Without a device name resume() could not find the session again, so it is released instead
    // of kept.
    if (!keep || live.device.empty() || !live.session) {
      released.push_back(std::move(live.session));
      return released;
    }
    // Room for one more of this device, and one more in all: the oldest go.
    const auto ofDevice = [&](const Kept& k) { return k.device == live.device; };
    // New entries go to the back, so the first match is the oldest. With perDevice 2 and two kept,
    // one goes and the new one makes two again.
    while (static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), ofDevice)) >=
           limits_.perDevice) {
      const auto oldest = std::find_if(kept_.begin(), kept_.end(), ofDevice);
      released.push_back(std::move(oldest->session));
      kept_.erase(oldest);
    }
    while (!kept_.empty() && kept_.size() >= limits_.inAll) {
      released.push_back(std::move(kept_.front().session));
      kept_.erase(kept_.begin());
    }
    kept_.push_back({std::move(live.session), live.device, Clock::now() + limits_.keepFor});
  }
  // The keeper may be waiting without a deadline because nothing was kept; it has to wake to take
  // up the new one.
  changed_.notify_all();
  return released;
}

SessionTable::Session SessionTable::resume(const std::string& device, int client) {
  if (device.empty()) return nullptr;
  Session session;
  Session replaced;  // the connection's own session until now, released outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto newest = std::find_if(kept_.rbegin(), kept_.rend(),
                                     [&](const Kept& k) { return k.device == device; });
    if (newest == kept_.rend()) return nullptr;
    session = std::move(newest->session);
    // A reverse iterator's base() is the element after it, hence the step: for kept A1, B1, A2 and
    // device A, `newest` is A2, the next one is B1, and its base() is A2 again.
    kept_.erase(std::next(newest).base());
    Live& live = live_[client];
    replaced = std::move(live.session);
    live = {session, device};
  }
  return session;
}

SessionTable::Forgotten SessionTable::forget(const std::string& device) {
  Forgotten forgotten;
  std::lock_guard<std::mutex> lock(mutex_);
  // Live sessions are only reported by client number; their entries stay until closed() is called
  // for them.
  for (const auto& [client, live] : live_)
    if (live.device == device) forgotten.connections.push_back(client);
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->device != device) {
      ++it;
      continue;
    }
    forgotten.released.push_back(std::move(it->session));
    it = kept_.erase(it);
  }
  return forgotten;
}

int SessionTable::connections(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& [client, live] : live_) count += live.device == device;
  return count;
}

std::size_t SessionTable::kept(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (device.empty()) return kept_.size();
  return static_cast<std::size_t>(std::count_if(
      kept_.begin(), kept_.end(), [&](const Kept& k) { return k.device == device; }));
}

void SessionTable::keep() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::vector<Session> expired;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->until > now) {
        ++it;
        continue;
      }
      expired.push_back(std::move(it->session));
      it = kept_.erase(it);
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();  // released outside the lock: a session's plug-in host ends here
      lock.lock();
      // The table may have changed while unlocked, so stopping_, the time and the entries are all
      // looked at again before any wait.
      continue;
    }
    if (kept_.empty()) {
      changed_.wait(lock);
    } else {
      Clock::time_point next = kept_.front().until;
      // Sleeps until the earliest deadline. If that session is resumed meanwhile, the keeper just
      // wakes, finds nothing expired and works out the next one.
      for (const Kept& k : kept_) next = std::min(next, k.until);
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace brellow
