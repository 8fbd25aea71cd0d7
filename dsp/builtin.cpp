#include "builtin.h"

#include <cctype>

#include "builtin_deesser.h"
#include "builtin_dynamics.h"
#include "builtin_eq.h"

namespace brellow {

std::shared_ptr<IPlugin> createBuiltin(const std::string& id) {
  std::string lower = id;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.size() != 4) return nullptr;
  if (lower == "zgt2") return std::make_shared<BuiltinGate>();
  if (lower == "zeq2") return std::make_shared<BuiltinEQ>();
  if (lower == "zmdq") return std::make_shared<BuiltinDeesser>();
  if (lower == "zcp2") return std::make_shared<BuiltinComp>();
  if (lower == "zmx2") return std::make_shared<BuiltinLimiter>();
  return nullptr;
}

std::string normKey(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const int lower = std::tolower(static_cast<unsigned char>(ch));
    if (std::isspace(lower)) continue;
    out.push_back(static_cast<char>(lower));
  }
  return out;
}

bool keyEq(const std::string& key, const char* symbol, const char* name) {
  const std::string k = normKey(key);
  return k == normKey(symbol) || k == normKey(name);
}

}  // namespace brellow
