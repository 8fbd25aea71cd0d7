/*
 * Turns a bundle folder or module file into a loaded VST3 module and reads what its factory
 * declares. Module::create resolves the path, opens the library, runs the entry function and
 * fetches the factory, recording each step in a member as it succeeds. An early return therefore
 * lets the destructor undo just the steps that were done, in reverse order.
 */
#include "host/module.h"

#include <filesystem>
#include <system_error>

#include "host/dynamic_library.h"
#include "host/module_entry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "pluginterfaces/base/ipluginbase.h"

namespace brellow {

namespace {

using GetFactoryProc = Steinberg::IPluginFactory*(PLUGIN_API*)();

// A zero-terminated text in a field of `capacity` bytes; a text that fills the field may have
// been cut inside a character, which is then left out.
std::string fixedText(const char* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n] != '\0') ++n;
  return n == capacity ? withoutCutCharacter(std::string(text, n)) : std::string(text, n);
}

}  // namespace

std::string moduleFilePath(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a missing path does not throw here: it counts as no directory and
  // is returned unchanged, so that opening it reports the reason.
  return std::filesystem::is_directory(utf8ToPath(path), ec) ? bundleModulePath(path) : path;
}

std::shared_ptr<Module> Module::create(const std::string& path, std::string& error) {
  const std::string file = moduleFilePath(path);

  std::shared_ptr<Module> module(new Module());
  module->path_ = path;
  module->library_ = std::make_unique<DynamicLibrary>();
  if (!module->library_->open(file, error)) return nullptr;

  if (!enterModule(*module->library_, error)) return nullptr;
  // Set only after the entry function succeeded, so that the exit function is not run for a module
  // that failed to start.
  module->entered_ = true;

  auto getFactory = reinterpret_cast<GetFactoryProc>(module->library_->symbol("GetPluginFactory"));
  if (!getFactory) {
    error = "the module does not export GetPluginFactory";
    return nullptr;  // the destructor runs the exit function and unloads
  }
  module->factory_ = getFactory();  // arrives with one reference for us
  if (!module->factory_) {
    error = "GetPluginFactory returned no factory";
    return nullptr;
  }
  return module;
}

Module::~Module() {
  if (factory_) {
    factory_->release();
    factory_ = nullptr;
  }
  // The factory's code lives in the library, so its release and the exit function both come before
  // the unload.
  if (entered_) exitModule(*library_);
  library_.reset();
}

std::vector<ClassInfo> Module::classInfos() const {
  std::vector<ClassInfo> result;
  if (!factory_) return result;
  const Steinberg::int32 count = factory_->countClasses();
  for (Steinberg::int32 i = 0; i < count; ++i) {
    Steinberg::PClassInfo info;
    // A class whose info cannot be read is skipped, so positions in the result can differ from
    // factory indices.
    if (factory_->getClassInfo(i, &info) != Steinberg::kResultOk) continue;
    ClassInfo out;
    static_assert(sizeof(info.cid) == sizeof(out.id));
    std::copy(std::begin(info.cid), std::end(info.cid), out.id.begin());
    out.category = fixedText(info.category, Steinberg::PClassInfo::kCategorySize);
    out.name = fixedText(info.name, Steinberg::PClassInfo::kNameSize);
    out.cardinality = info.cardinality;
    result.push_back(std::move(out));
  }
  return result;
}

std::string uidToId(const ClassId& uid) {
  auto isAsciiAlnum = [](std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  // With 16 bytes the last start is 12. The bytes 00 41 42 31 32 give "AB12", from offset 1.
  for (std::size_t start = 0; start + 4 <= uid.size(); ++start) {
    bool run = true;
    for (std::size_t k = 0; k < 4 && run; ++k) run = isAsciiAlnum(uid[start + k]);
    if (run) return std::string(reinterpret_cast<const char*>(uid.data() + start), 4);
  }
  return {};
}

}  // namespace brellow
