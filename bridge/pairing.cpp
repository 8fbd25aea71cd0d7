// The pairing store: codes and tokens from the system's random source, and the store file
// read whole and replaced whole.

#include "bridge/pairing.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/atomic_file.h"
#include "bridge/secure_random.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace brellow {

namespace {

using nlohmann::json;

// Writes `line` to standard error as exactly one line, its control characters escaped (it
// names the data folder's files and quotes the OS's messages).
void warn(const std::string& line) { std::fprintf(stderr, "%s\n", printable(line).c_str()); }

// Fills `out` from the system's random source, or stops the program: running on with a
// guessable code or token would let any device on the network pair.
void fillRandom(void* out, std::size_t size) {
  std::string error;
  if (secureRandomBytes(out, size, error)) return;
  warn("Pairing: the system's random source failed (" + error +
       "); stopping, since pairing codes and tokens cannot be made safely");
  std::abort();
}

// 0 when `stored` and `given` are equal. Visits every byte of `stored` whatever the contents,
// so the time depends on the lengths only; the volatile accumulator keeps the compiler from
// leaving the loop early.
unsigned char difference(const std::string& stored, const std::string& given) {
  volatile unsigned char diff = stored.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(stored[i]) ^ other);
  }
  return diff;
}

}  // namespace

std::string utcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

namespace {

// Reads the devices of a store file's text into `out`. Returns false with `problem` set when
// the text is not a JSON array of objects with string fields.
bool parseStore(const std::string& text, std::vector<PairedClient>& out, std::string& problem) {
  json value;
  try {
    // The stream form reads one value and leaves any text after it unread.
    std::istringstream in(text);
    in >> value;
  } catch (const json::parse_error& e) {
    // what() starts with the library's "[json.exception.parse_error.N] " tag.
    problem = e.what();
    const std::size_t tag = problem.find("] ");
    if (!problem.empty() && problem.front() == '[' && tag != std::string::npos)
      problem.erase(0, tag + 2);
    return false;
  }
  if (!value.is_array()) {
    problem = std::string("it holds a JSON ") + value.type_name() + ", not an array";
    return false;
  }
  std::size_t index = 0;
  for (const json& element : value) {
    ++index;
    if (!element.is_object()) {
      problem = "element " + std::to_string(index) + " is not an object";
      return false;
    }
    std::string fields[3];
    const char* keys[3] = {"token", "label", "created"};
    for (int k = 0; k < 3; ++k) {
      const auto it = element.find(keys[k]);
      if (it == element.end()) continue;
      if (!it->is_string()) {
        problem = std::string("\"") + keys[k] + "\" of element " + std::to_string(index) +
                  " is not a string";
        return false;
      }
      fields[k] = it->get<std::string>();
    }
    if (!fields[0].empty()) out.push_back({fields[0], fields[1], fields[2]});
  }
  return true;
}

}  // namespace

Pairing::Pairing(const std::string& dataDir) : dataDir_(dataDir) {
  load();
  code_ = newCode();
}

std::string Pairing::storePath() const { return dataDir_ + "/paired_clients.json"; }

void Pairing::load() {
  clients_.clear();
  keepUnusableStore_ = false;
  const std::string path = storePath();
  std::string text;
  std::string why;
  switch (readWholeFile(path, text, why)) {
    case ReadStatus::missing:
      return;
    case ReadStatus::failed:
      break;
    case ReadStatus::ok: {
      std::vector<PairedClient> loaded;
      std::string problem;
      if (parseStore(text, loaded, problem)) {
        clients_ = std::move(loaded);
        return;
      }
      why = path + " is not a valid store: " + problem;
      break;
    }
  }
  keepUnusableStore_ = true;
  warn("Pairing: " + why + ". No paired devices were loaded, so the devices paired before " +
       "must pair again. The file will be kept as " + path +
       ".bad when the next pairing saves the store.");
}

bool Pairing::save() { return saveText(storeText()); }

bool Pairing::saveText(const std::string& text) {
  std::string error;
  std::error_code ignored;  // a folder that cannot be made fails the write below, with its text
  if (!dataDir_.empty()) std::filesystem::create_directories(utf8ToPath(dataDir_), ignored);
  if (writeFileDurably(storePath() + ".tmp", text, error) && commitTemporary(error)) return true;
  warn("Pairing: the paired devices could not be saved (" + error +
       "). Devices paired since the last successful save work until the program stops, but " +
       "must pair again after a restart.");
  return false;
}

bool Pairing::commitTemporary(std::string& error) {
  const std::string path = storePath();
  if (keepUnusableStore_) {
    // An unusable store that has gone meanwhile has nothing left to keep.
    std::error_code ec;
    if (std::filesystem::exists(utf8ToPath(path), ec) && !replaceFile(path, path + ".bad", error))
      return false;
    keepUnusableStore_ = false;
  }
  return replaceFile(path + ".tmp", path, error);
}

std::string Pairing::newCode() const {
  // 20 random bits give 0..1048575; draws of 900000 and above are rejected so that every code
  // is equally likely (expected 1.17 draws per code).
  for (;;) {
    std::uint32_t draw = 0;
    fillRandom(&draw, sizeof draw);
    draw &= 0xFFFFFu;
    if (draw < 900000u) return std::to_string(100000u + draw);
  }
}

std::string Pairing::newToken() const {
  unsigned char bytes[32];
  fillRandom(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

bool Pairing::verifyToken(const std::string& token) const {
  if (token.empty()) return false;
  volatile unsigned char found = 0;
  for (const PairedClient& client : clients_) {
    found = found | static_cast<unsigned char>(difference(client.token, token) == 0);
  }
  return found != 0;
}

std::string Pairing::pair(const std::string& candidate, const std::string& label) {
  if (candidate.empty() || difference(code_, candidate) != 0) return {};
  std::string token = newToken();
  clients_.push_back({token, label, utcNow()});
  code_ = newCode();
  return token;
}

bool Pairing::forget(const std::string& token) {
  const auto before = clients_.size();
  std::erase_if(clients_, [&](const PairedClient& c) { return difference(c.token, token) == 0; });
  return clients_.size() != before;
}

std::string Pairing::storeText() const {
  json array = json::array();
  for (const PairedClient& client : clients_) {
    array.push_back(
        {{"created", client.created}, {"label", client.label}, {"token", client.token}});
  }
  // Labels come from parsed JSON and are valid UTF-8; should invalid bytes ever arrive, they
  // are written as U+FFFD rather than making the save throw.
  return array.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace brellow
