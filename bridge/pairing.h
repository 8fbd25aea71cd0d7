#pragma once
// The pairing store: the pairing code shown on the console, the tokens of paired devices, and
// the file paired_clients.json in the data folder that keeps them across restarts.

#include <string>
#include <vector>

namespace brellow {

// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SSZ".
std::string utcNow();

// One paired device.
struct PairedClient {
  std::string token;    // 64 lowercase hexadecimal characters when made by this program
  std::string label;    // name given at pairing time
  std::string created;  // UTC time of pairing, e.g. "2024-05-01T09:30:00Z"
};

// Pairing code, paired devices and their store file.
//
// Threads: no lock of its own. The owner serialises every call; the bridge constructs it before
// its server starts and afterwards touches it only while holding the bridge's mutex, except
// saveText, which one thread at a time runs without it (see there).
//
// Codes and tokens come from the operating system's cryptographic random source. Should that
// source ever fail, the program prints one line to standard error and aborts rather than make
// a guessable code or token.
class Pairing {
 public:
  // Remembers `dataDir`, loads the store file (see load()) and draws the first pairing code.
  explicit Pairing(const std::string& dataDir);

  // The current pairing code: six digits, the first from 1 to 9.
  const std::string& code() const { return code_; }
  // The paired devices, oldest first.
  const std::vector<PairedClient>& clients() const { return clients_; }

  // The store file: dataDir + "/paired_clients.json" (a forward slash on every platform).
  std::string storePath() const;

  // Replaces the list of devices with those of the store file, in file order. A missing file gives
  // an empty list silently. Elements whose "token" is missing or empty are skipped. Text after
  // the first complete JSON value is ignored. A file that cannot be read, is not a JSON array,
  // or holds an element that is not an object or whose "token", "label" or "created" is not a
  // string gives an empty list and one warning line on standard error; that file is then kept
  // as paired_clients.json.bad by the next save instead of being lost.
  void load();

  // Writes the devices to the store file: saveText(storeText()).
  bool save();

  // The text of the store file for the devices paired so far: the JSON array indented by two
  // spaces, keys sorted, no line break at the end.
  std::string storeText() const;

  // Replaces the store file whole with `text` (a temporary file, then renamed), making the data
  // folder first when it does not exist. A crash
  // or a full disk leaves the previous store intact. Returns false on failure, after one
  // warning line on standard error; the devices paired in this run keep working until the
  // program stops. Touches only the file and the note of an unusable store, not the list or
  // the code, so it may run while another thread uses those (one saveText at a time).
  bool saveText(const std::string& text);

  // A fresh pairing code: six decimal digits, the first from 1 to 9, every one of the 900000
  // codes equally likely. Does not change the current code.
  std::string newCode() const;

  // A fresh token: 32 random bytes as 64 lowercase hexadecimal characters.
  std::string newToken() const;

  // True exactly when `token` is not empty and equals some stored client's token byte for
  // byte. Compares against every stored token in full, so the time taken does not depend on
  // which token matched or where a token first differs.
  bool verifyToken(const std::string& token) const;

  // When `candidate` equals the current code: appends a client with a new token, the given
  // label and the current UTC time, replaces the code with a new one and returns the token;
  // the caller saves the store. Otherwise returns "" and changes nothing; the current code stays
  // valid. An empty candidate never matches.
  std::string pair(const std::string& candidate, const std::string& label);

  // Replaces the pairing code with a new one.
  void replaceCode() { code_ = newCode(); }

  // Removes the device whose token is `token`; the caller saves the store. False when no
  // stored device has it.
  bool forget(const std::string& token);

 private:
  // The second step of saveText, after the text went to storePath() + ".tmp" (mode 0600 on
  // POSIX): on the first save after load() found the store unreadable, renames that store to
  // storePath() + ".bad" (replacing an older one); then renames the temporary file over the
  // store. False with `error` set on failure.
  bool commitTemporary(std::string& error);

  // Set by load() when the store file exists but could not be used; cleared once the first
  // save has moved it aside.
  bool keepUnusableStore_ = false;

  std::string dataDir_;                // folder of the store file
  std::string code_;                   // current pairing code
  std::vector<PairedClient> clients_;  // paired devices, oldest first
};

}  // namespace brellow
