// The tool messages: "selftest", "open_editor" and "install" ("scan" is with the session). Each
// runs on the client's own thread.

#include <string>

#include "bridge/bridge.h"
#include "bridge/client_session.h"
#include "bridge/json_number.h"
#include "bridge/plugin_install.h"
#include "chain/selftest.h"
#include "platform/base64.h"

namespace brellow {

using json = nlohmann::json;

namespace {

constexpr const char* kNoEditorText = "no editor for that slot (Linux build or built-in slot)";

std::string clientLimitText() {
  return "too many editors open: at most " + std::to_string(Bridge::kMaxEditorsPerClient) +
         " per client (loading another chain closes this client's editors)";
}

std::string bridgeLimitText() {
  return "too many editors open: at most " + std::to_string(Bridge::kMaxEditors) +
         " on this PC for all clients together";
}

}  // namespace

void ClientSession::handleSelfTest() {
  if (!chainLoaded_) {
    error("selftest needs a loaded chain first");
    return;
  }
  const SelfTestResult result = runSelfTest(chain_);
  json checks = json::array();
  for (const SelfTestCheck& check : result.checks)
    checks.push_back({{"name", check.name}, {"passed", check.passed}, {"detail", check.detail}});
  reply({{"type", "selftest_result"}, {"result", {{"passed", result.passed}, {"checks", checks}}}});
}

void ClientSession::handleOpenEditor(const json& message) {
  const int slot = message.contains("slot") ? toInt32(message["slot"]) : 0;
  // A negative slot widens to a size no chain reaches.
  const auto index = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(slot));
  countEditors();
  // A request that can open nothing gets the same answer whatever the limits: no chain, no
  // such slot, a built-in, or an editor already open.
  const bool possible = chainLoaded_ && index < chain_.slots().size() &&
                        chain_.slots()[index].isVst &&
                        !chain_.slots()[index].plugins[0]->editorOpen();
  std::string refusal = kNoEditorText;
  bool open = false;
  if (possible && editorsCounted_ >= Bridge::kMaxEditorsPerClient) {
    refusal = clientLimitText();
  } else if (possible && !bridge_.reserveEditor()) {
    refusal = bridgeLimitText();
  } else if (possible) {
    ++editorsCounted_;  // the place just reserved, until the count below sets it right
    open = chain_.openEditor(index);
    countEditors();
  }
  json answer = {{"type", "editor_ok"}, {"open", open}};
  if (!open) answer["message"] = refusal;
  reply(std::move(answer));
}

void ClientSession::handleInstall(const json& message) {
  const std::string name = message.value("name", std::string());
  const std::vector<std::string> nameParts = safePathParts(name);
  if (nameParts.empty() || !message.contains("files") || !message["files"].is_array()) {
    error("install needs name + files[]");
    return;
  }
  // A large file comes in pieces: "append" adds a piece to the file, "more" leaves the renaming
  // into place and the rescan to the message that brings the last piece. Until then every file
  // is a temporary one beside its destination, so that a module a chain runs is never changed.
  const bool more = message.value("more", false);
  const auto failed = [this] {
    reply({{"type", "install_error"}, {"message", "could not write the plugin files"}});
  };
  const std::string target = chooseInstallTarget();
  for (const json& element : message["files"]) {
    const std::string path = element.value("path", std::string());
    const std::string bytes = base64Decode(element.value("data", std::string()));
    const bool append = element.value("append", false);
    std::vector<std::string> parts = nameParts;
    for (std::string& part : safePathParts(path)) parts.push_back(std::move(part));
    // Also "a..b": no part of a plug-in's path has any business with two dots.
    if (parts.size() == nameParts.size() || bytes.empty() || path.find("..") != std::string::npos ||
        !installFiles_.write(target, parts, bytes, append)) {
      installFiles_.discard();  // nothing of a failed install lands
      failed();
      return;
    }
  }
  if (!more) {
    if (!installFiles_.commit()) {
      failed();
      return;
    }
    bridge_.rescan();
  }
  reply({{"type", "install_ok"}, {"name", name}, {"path", target + "/" + name}});
}

}  // namespace brellow
