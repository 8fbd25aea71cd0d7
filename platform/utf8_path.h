#pragma once
// UTF-8 text to and from std::filesystem paths, whatever the platform's native encoding.

#include <filesystem>
#include <string>

namespace brellow {

inline std::filesystem::path utf8ToPath(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace brellow
