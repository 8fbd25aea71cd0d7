#pragma once
// A loaded VST3 module and the classes its factory declares.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Steinberg {
class IPluginFactory;
}

namespace brellow {

class DynamicLibrary;

// The 16 raw bytes of a class ID, in the order the factory stores them.
using ClassId = std::array<std::uint8_t, 16>;

// One class of a module's factory.
struct ClassInfo {
  ClassId id{};
  std::string category;  // "Audio Module Class", "Component Controller Class", ...
  std::string name;
  int cardinality = 0;
};

// A VST3 module (bundle folder or module file), loaded and entered.
// Construction runs the module's start-up code on the calling thread; destruction drops the
// factory, runs the module's exit code and unloads it, in that order. Shared by every plug-in
// instance created from it, so it is unloaded only after the last of them is gone.
class Module {
 public:
  // Loads `path` (a ".vst3" bundle folder or a module file). Returns null and sets `error` to
  // the reason (including the OS's text) when the module cannot be loaded or entered.
  static std::shared_ptr<Module> create(const std::string& path, std::string& error);

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The factory, owned by the module (one reference held until destruction).
  Steinberg::IPluginFactory* factory() const { return factory_; }

  // The factory's classes, in the factory's order.
  std::vector<ClassInfo> classInfos() const;

  const std::string& path() const { return path_; }

 private:
  Module() = default;

  std::string path_;
  std::unique_ptr<DynamicLibrary> library_;
  Steinberg::IPluginFactory* factory_ = nullptr;
  bool entered_ = false;  // the module's entry function ran and its exit function is due
};

// The four-character id of a class: the first run of four ASCII letters or digits in the class
// ID's bytes, at offsets 0 to 12, letter case kept; empty when there is none.
std::string uidToId(const ClassId& uid);

}  // namespace brellow
