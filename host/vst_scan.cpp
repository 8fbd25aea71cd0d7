#include "host/vst_scan.h"

#include <filesystem>
#include <system_error>

#include "host/module.h"
#include "platform/utf8_path.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"

namespace brellow {

namespace fs = std::filesystem;

namespace {

void scanModule(const fs::path& entry, std::vector<ScannedPlugin>& out) {
  const std::string path = pathToUtf8(entry);
  std::string error;
  std::shared_ptr<Module> module = Module::create(path, error);
  if (!module) return;  // not a loadable module: passed over
  for (const ClassInfo& info : module->classInfos()) {
    if (info.category != kVstAudioEffectClass) continue;
    out.push_back(ScannedPlugin{info.name, path});
  }
}

void scanFolder(const std::string& folder, std::vector<ScannedPlugin>& out) {
  std::error_code ec;
  const fs::path root = utf8ToPath(folder);
  if (!fs::is_directory(root, ec)) return;

  fs::recursive_directory_iterator it(root, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    const bool isVst3 = entry.path().extension() == ".vst3";
    if (isVst3) {
      std::error_code typeError;
      // A bundle folder is one module: its contents are never walked.
      if (entry.is_directory(typeError)) it.disable_recursion_pending();
      scanModule(entry.path(), out);
    }
    it.increment(ec);
  }
}

}  // namespace

std::vector<ScannedPlugin> scanVst3Folders(const std::vector<std::string>& extraPaths) {
  std::vector<std::string> folders = defaultVst3Paths();
  folders.insert(folders.end(), extraPaths.begin(), extraPaths.end());

  std::vector<ScannedPlugin> found;
  for (const std::string& folder : folders) scanFolder(folder, found);
  return found;
}

}  // namespace brellow
