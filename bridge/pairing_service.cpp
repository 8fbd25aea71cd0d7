/*
 * Runs pairing under one mutex: an attempt passes the guard, then the code check, and a success
 * changes the store and the last-seen times in memory. The lock is then dropped, the console is
 * told, and save() takes the lock again to number the change and get it into the file. Memory is
 * thus ahead of the file for a while, and a failed write is reported through `saved` without
 * undoing the change.
 */
#include "bridge/pairing_service.h"

#include "net/websocket_protocol.h"
#include "platform/text.h"

namespace brellow {

PairingService::PairingService(const std::string& dataDir, RateLimitedConsole& console,
                               PairingLimits limits)
    : console_(console), pairing_(dataDir), guard_(limits) {}

std::string PairingService::code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.code();
}

std::size_t PairingService::deviceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.clients().size();
}

PairResult PairingService::pair(const std::string& code, const std::string& label,
                                const std::string& address) {
  PairResult result;
  std::string line;  // for the console, once the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = PairingGuard::Clock::now();
    // Asked before the code is looked at, so a refused attempt learns nothing about its code and
    // does not reach wrongCode().
    const PairingGuard::Admission admission = guard_.admit(address, now);
    switch (admission.verdict) {
      case PairingGuard::Verdict::check:
        break;
      case PairingGuard::Verdict::addressLocked:
      case PairingGuard::Verdict::slowed:
        result.outcome = PairResult::Outcome::lockedOut;
        result.secondsLeft = admission.secondsLeft;
        return result;
      case PairingGuard::Verdict::closed:
        result.outcome = PairResult::Outcome::closed;
        return result;
    }
    result.token = pairing_.pair(code, label);
    if (result.token.empty()) {
      result.outcome = PairResult::Outcome::wrongCode;
      switch (guard_.wrongCode(address, now)) {
        case PairingGuard::Change::none:
          return result;
        case PairingGuard::Change::slowed:
          line = "Pairing slowed down after 20 wrong codes: one code per 10 s";
          break;
        case PairingGuard::Change::closed:
          line = "Pairing closed after 100 wrong codes; press Enter for a new code";
          break;
      }
    } else {
      guard_.paired(address);
      seen_[result.token] = utcNow();
      result.outcome = PairResult::Outcome::paired;
      line = "New pairing code: " + pairing_.code();
    }
  }
  // Of the unpaired attempts, only a wrong code that slowed or closed pairing gets here; refusals
  // and Change::none have returned already, so `line` is set.
  if (result.outcome != PairResult::Outcome::paired) {
    console_.post(RateLimitedConsole::Kind::state, std::move(line));
    return result;
  }
  console_.postNow(RateLimitedConsole::Kind::device, "Device paired: " + printable(label));
  console_.post(RateLimitedConsole::Kind::code, std::move(line));
  result.saved = save();
  return result;
}

std::string PairingService::newCode() {
  std::string code;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both steps share one lock hold, so no attempt can meet the new code while the guard is still
    // closed, nor the old code once it is open again.
    pairing_.replaceCode();
    guard_.reopen();
    code = pairing_.code();
  }
  console_.postNow(RateLimitedConsole::Kind::code, "New pairing code: " + code);
  return code;
}

bool PairingService::verifyToken(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairing_.verifyToken(token);
}

void PairingService::seen(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A device may be forgotten while it is connected and disconnect later; without the check its
  // entry would come back after forget() erased it.
  if (pairing_.verifyToken(token)) seen_[token] = utcNow();
}

std::vector<DeviceInfo> PairingService::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceInfo> list;
  for (const PairedClient& client : pairing_.clients()) {
    const auto seen = seen_.find(client.token);
    list.push_back({deviceId(client.token), client.label, client.created,
                    seen == seen_.end() ? std::string() : seen->second, client.token});
  }
  return list;
}

bool PairingService::forget(const std::string& id, DeviceInfo& forgotten, bool& saved) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (const PairedClient& client : pairing_.clients()) {
      if (deviceId(client.token) != id) continue;
      // Copied before the removal, since the token and label are needed after it; lastSeen is left
      // empty.
      forgotten = {id, client.label, client.created, {}, client.token};
      found = true;
      break;
    }
    if (!found || !pairing_.forget(forgotten.token)) return false;
    seen_.erase(forgotten.token);
  }
  console_.postNow(RateLimitedConsole::Kind::device,
                   "Device forgotten: " + printable(forgotten.label));
  saved = save();
  return true;
}

std::string PairingService::deviceId(const std::string& token) {
  const auto digest = ws::sha1(token);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  // The first six bytes of the digest give two digits each, high half first: 0xA7 becomes "a7".
  for (int i = 0; i < 6; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

bool PairingService::save() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The caller's change is in the store already, so a text taken once wanted_ has reached this
  // number includes it.
  const std::uint64_t wanted = ++wanted_;
  // Another thread is writing: it (or the one after it) writes this version too.
  saved_.wait(lock, [&] { return !saving_ || written_ >= wanted; });
  if (written_ >= wanted) return lastSaveOk_;
  saving_ = true;
  // One write can serve several threads: if 2 and 3 are asked for while version 1 is being
  // written, the next round takes wanted_ as 3 and writes once for both.
  while (written_ < wanted_) {
    const std::uint64_t version = wanted_;
    const std::string text = pairing_.storeText();
    lock.unlock();
    const bool ok = pairing_.saveText(text);
    lock.lock();
    // A failed write counts as written too: its waiters get false from lastSaveOk_ rather than
    // another try.
    written_ = version;
    lastSaveOk_ = ok;
    saved_.notify_all();
  }
  saving_ = false;
  saved_.notify_all();
  return lastSaveOk_;
}

}  // namespace brellow
