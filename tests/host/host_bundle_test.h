#pragma once
// The base of the host's tests on the fixture plug-ins: the fixture bundle installed in a folder
// of its own, and a second handle on its module file, through which a test reads the fixtures'
// log and calls the functions they export to steer them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "host/dynamic_library.h"
#include "host/vst3_plugin.h"
#include "tests/fixtures/vst3/fixture_log.h"
#include "tests/support/test_support.h"

namespace brellow::test {

class HostBundleTest : public ::testing::Test {
 protected:
  // Installs the bundle, opens its module and clears the log. Call from SetUp (a failure ends
  // the test there).
  void installHost() {
    bundle = installBundle(folder.path(), "Host.vst3", "fx_host").string();
#ifdef _WIN32
    const std::string file = bundle + "\\Contents\\x86_64-win\\Host.vst3";
#else
    const std::string file = bundle + "/Contents/x86_64-linux/Host.so";
#endif
    std::string error;
    ASSERT_TRUE(library.open(file, error)) << error;
    auto logFn = hook<fixture::Log*()>("brellowFixtureLog");
    auto resetFn = hook<void()>("brellowFixtureResetLog");
    ASSERT_TRUE(logFn && resetFn);
    resetFn();
    log = logFn();
  }

  // The function the fixture module exports as `name`, or null.
  template <class Signature>
  Signature* hook(const char* name) const {
    return reinterpret_cast<Signature*>(library.symbol(name));
  }

  // Class `className` from the bundle (a failed expectation when it does not load).
  std::unique_ptr<Vst3Plugin> load(const std::string& className, double rate = 48000.0,
                                   int block = 512) {
    std::string error;
    auto plugin = Vst3Plugin::load(bundle, className, rate, block, error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
  }

  // Whether the log holds `call` ("Class:call").
  bool logged(const std::string& call) const {
    return std::find(log->calls.begin(), log->calls.end(), call) != log->calls.end();
  }

  TempDir folder;
  std::string bundle;
  DynamicLibrary library;
  fixture::Log* log = nullptr;
};

}  // namespace brellow::test
