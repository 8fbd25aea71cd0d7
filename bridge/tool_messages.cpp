// The tool messages: "selftest", "open_editor" and "install" ("scan" is with the session). Each
// runs on the client's own thread.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/bridge.h"
#include "bridge/client_session.h"
#include "bridge/install_target.h"
#include "bridge/json_number.h"
#include "chain/selftest.h"
#include "platform/utf8_path.h"

namespace brellow {

using json = nlohmann::json;

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEditorText = "no editor for that slot (Linux build or built-in slot)";

// The parts of a relative path, split at "/" and "\" alike; empty parts dropped.
std::vector<std::string> pathElements(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A path with a drive ("C:...") or a root ("/..." or "\..."), on every platform.
bool hasDriveOrRoot(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A plug-in folder name that stays inside the target folder.
bool safeName(const std::string& name) {
  if (name.empty() || hasDriveOrRoot(name)) return false;
  for (const std::string& part : pathElements(name))
    if (part == "..") return false;
  return !pathElements(name).empty();
}

fs::path joinElements(fs::path base, const std::string& relative) {
  for (const std::string& part : pathElements(relative)) base /= utf8ToPath(part);
  return base;
}

// The first candidate when a probe file can be created in it, else the second (or the last).
std::string chooseInstallTarget() {
  const std::vector<std::string> candidates = installCandidates();
  const std::string probe = installProbePath(candidates.front());
  {
    std::ofstream test(utf8ToPath(probe), std::ios::binary | std::ios::trunc);
    if (test) {
      test.close();
      std::error_code ignored;
      fs::remove(utf8ToPath(probe), ignored);
      return candidates.front();
    }
  }
  return candidates.size() > 2 ? candidates[1] : candidates.back();
}

}  // namespace

std::string base64Decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;  // white space, line breaks and anything else outside the alphabet
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFFu);
    }
  }
  return out;
}

void ClientSession::handleSelfTest() {
  if (!chainLoaded_) {
    error("selftest needs a loaded chain first");
    return;
  }
  const SelfTestResult result = runSelfTest(chain_, sampleRate_);
  json checks = json::array();
  for (const SelfTestCheck& check : result.checks)
    checks.push_back({{"name", check.name}, {"passed", check.passed}, {"detail", check.detail}});
  reply({{"type", "selftest_result"}, {"result", {{"passed", result.passed}, {"checks", checks}}}});
}

void ClientSession::handleOpenEditor(const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  const bool open = chainLoaded_ &&
                    chain_.openEditor(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot)));
  json answer = {{"type", "editor_ok"}, {"open", open}};
  if (!open) answer["message"] = kNoEditorText;
  reply(std::move(answer));
}

void ClientSession::handleInstall(const json& message) {
  const std::string name = message.value("name", std::string());
  if (!safeName(name) || !message.contains("files") || !message["files"].is_array()) {
    error("install needs name + files[]");
    return;
  }
  const json installError = {{"type", "install_error"},
                             {"message", "could not write the plugin files"}};

  const std::string target = chooseInstallTarget();
  const fs::path folder = joinElements(utf8ToPath(target), name);
  std::error_code ignored;
  fs::create_directories(utf8ToPath(target), ignored);

  for (const json& element : message["files"]) {
    const std::string path = element.value("path", std::string());
    const std::string bytes = base64Decode(element.value("data", std::string()));
    if (path.empty() || bytes.empty() || path.find("..") != std::string::npos ||
        hasDriveOrRoot(path) || pathElements(path).empty()) {
      reply(installError);
      return;
    }
    const fs::path destination = joinElements(folder, path);
    fs::create_directories(destination.parent_path(), ignored);
    std::ofstream file(destination, std::ios::binary | std::ios::trunc);
    if (!file) {
      reply(installError);
      return;
    }
    // A file that cannot be written completely is a failed install, not a plug-in.
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      reply(installError);
      return;
    }
  }
  bridge_.rescan();
  reply({{"type", "install_ok"}, {"name", name}, {"path", target + "/" + name}});
}

}  // namespace brellow
