/*
 * Folds and compares by byte arithmetic alone, without the C library's character functions, so the
 * results do not depend on the process's locale.
 */
#include "platform/ascii.h"

namespace brellow {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Needed before the loop, which indexes `b` by the length of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string normalisedKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!isSpace(c)) out.push_back(lower(c));
  return out;
}

}  // namespace brellow
