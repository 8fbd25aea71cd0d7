#pragma once
// Pairing as the bridge runs it: the store of paired devices and its file, the pairing code and
// the budget of wrong codes, the console lines about codes and devices, and managing devices.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/console_lines.h"
#include "bridge/pairing.h"
#include "bridge/pairing_guard.h"

namespace brellow {

// One paired device as the PC's user sees it.
struct DeviceInfo {
  std::string id;        // 12 hexadecimal digits drawn from the token: names, never reveals it
  std::string label;     // as given when it paired
  std::string pairedAt;  // UTC, "2024-05-01T09:30:00Z"
  std::string lastSeen;  // UTC of its last hello or disconnection in this run; "" if none
  std::string token;     // for the bridge's own use, never sent to a client
};

// The outcome of a pairing attempt.
struct PairResult {
  // lockedOut: this address, or everyone while codes are checked at most once per 10 s;
  // closed: pairing is closed until the PC's user asks for a new code.
  enum class Outcome { paired, wrongCode, lockedOut, closed } outcome = Outcome::wrongCode;
  std::string token;    // paired: the new token
  bool saved = false;   // paired: the store file holds it
  int secondsLeft = 0;  // lockedOut: until attempts are taken again
};

// Threads: any. One mutex guards the store, the code and the guard; it is never held across the
// store's file write (one thread at a time writes, see save()) nor across a console line.
class PairingService {
 public:
  // Loads the store in `dataDir` and draws a first code. Console lines go to `console`, which
  // must outlive this object.
  PairingService(const std::string& dataDir, RateLimitedConsole& console,
                 PairingLimits limits = {});

  std::string code() const;
  std::size_t deviceCount() const;

  // Checks `code` for a client at `address`, unless the guard refuses the attempt unchecked (the
  // address's own lock-out, and the budget of wrong codes for all). On success stores a device
  // labelled `label`, saves the store and shows "Device paired: <label>" and the next code on the
  // console. The console also hears, once each, when wrong codes slow pairing down and when they
  // close it.
  PairResult pair(const std::string& code, const std::string& label, const std::string& address);

  // The PC's user asks for a new code: the old one stops working, pairing opens again, and the
  // console shows it at once. Returns the new code.
  std::string newCode();

  // True when `token` is a paired device's.
  bool verifyToken(const std::string& token) const;
  // Notes that the device with `token` was seen now (a hello, a disconnection).
  void seen(const std::string& token);

  // The paired devices, oldest first.
  std::vector<DeviceInfo> devices() const;
  // Removes the device `id` from the store and saves it at once; its token pairs no more. The
  // device's details in `forgotten`, whether the store was saved in `saved`. False when there
  // is no such device. Shows "Device forgotten: <label>" on the console.
  bool forget(const std::string& id, DeviceInfo& forgotten, bool& saved);

  // The id shown for the device with `token`.
  static std::string deviceId(const std::string& token);

 private:
  // Writes the store with every change made so far. One thread writes at a time, with no lock
  // held; a thread that asks meanwhile waits for a write that includes its change. True when
  // that write succeeded.
  bool save();

  RateLimitedConsole& console_;
  mutable std::mutex mutex_;
  Pairing pairing_;                             // under mutex_
  PairingGuard guard_;                          // under mutex_
  std::map<std::string, std::string> seen_;     // under mutex_: token -> UTC time
  // Saving, under mutex_: the versions asked for and written, whether a thread is writing now,
  // and the outcome of the last write.
  std::condition_variable saved_;
  std::uint64_t wanted_ = 0;
  std::uint64_t written_ = 0;
  bool saving_ = false;
  bool lastSaveOk_ = true;
};

}  // namespace brellow
