/*
 * Gives tests surroundings they can change freely: temporary folders, environment variables and
 * plug-in bundles built from fixture modules. TempDir and ScopedEnv do their work in the
 * constructor and undo it in the destructor, so the change lasts as long as the object. The
 * install functions copy a module found by fixtureModule into a folder the caller names; inside a
 * TempDir, the copy is removed with it.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace brellow::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() /
        ("brellow-test-" + std::to_string(random()) + "-" + std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    // Returns false without an error when the folder already exists, so a name in use leads to
    // another attempt and two objects never share a folder.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // Errors go into `ec` because an exception leaving a destructor would end the process.
  std::error_code ec;
  // Folders made read-only by a test must become writable again before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

namespace {

// Keeps an unset variable (nullopt) apart from an empty one, so that writeEnv can restore either.
std::optional<std::string> readEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void writeEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty string makes _putenv_s remove the variable, which is what nullopt asks for.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  if (value && value->empty()) {
    // _putenv_s cannot set an empty value; the Win32 call can.
    SetEnvironmentVariableA(name.c_str(), "");
  }
#else
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
#endif
}

}  // namespace

// The old value is read in the initialiser list, before the body overwrites it. Nested objects for
// one name restore correctly when destroyed in reverse order.
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), previous_(readEnv(name)) {
  writeEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { writeEnv(name_, previous_); }

fs::path fixtureModule(const std::string& name) {
#ifdef _WIN32
  return fs::path(BRELLOW_FIXTURE_MODULES_DIR) / (name + ".dll");
#else
  return fs::path(BRELLOW_FIXTURE_MODULES_DIR) / (name + ".so");
#endif
}

fs::path installBundle(const fs::path& folder, const std::string& bundleName,
                       const std::string& module) {
  const fs::path bundle = folder / bundleName;
#ifdef _WIN32
  const fs::path file = bundle / "Contents" / "x86_64-win" / bundleName;
#else
  // "State.vst3" gives State.vst3/Contents/x86_64-linux/State.so; on Windows the inner file keeps
  // the bundle's full name.
  const fs::path file =
      bundle / "Contents" / "x86_64-linux" / (fs::path(bundleName).stem().string() + ".so");
#endif
  fs::create_directories(file.parent_path());
  fs::copy_file(fixtureModule(module), file, fs::copy_options::overwrite_existing);
  return bundle;
}

fs::path installModuleFile(const fs::path& folder, const std::string& fileName,
                           const std::string& module) {
  fs::create_directories(folder);
  const fs::path file = folder / fileName;
  fs::copy_file(fixtureModule(module), file, fs::copy_options::overwrite_existing);
  return file;
}

bool zamPluginsInstalled() {
#ifdef _WIN32
  return false;
#else
  return fs::exists("/usr/lib/vst3/ZamCompX2.vst3");
#endif
}

void writeFile(const fs::path& path, const std::string& text) {
  // Binary mode keeps "\n" as written on Windows too.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace brellow::test
