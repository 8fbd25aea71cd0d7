#pragma once
// An X server of the test's own (Xvfb on a free display number), with DISPLAY pointing at it
// while the object lives. Linux only.

#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace brellow::test {

class VirtualDisplay {
 public:
  // Starts Xvfb and waits until it accepts connections. available() is false when Xvfb cannot
  // be started (the caller then skips).
  VirtualDisplay();
  // Stops the server by its process id and restores DISPLAY. Not copyable (it owns the
  // server).
  ~VirtualDisplay();

  bool available() const { return pid_ > 0; }
  const std::string& name() const { return name_; }  // ":<n>"

 private:
  int pid_ = -1;
  std::string name_;
  std::unique_ptr<ScopedEnv> display_;
};

}  // namespace brellow::test
