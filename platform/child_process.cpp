#include "platform/child_process.h"

#include <utility>

namespace brellow {

bool ChildProcess::start(const std::vector<std::string>& command, std::string input,
                         std::string& error) {
  if (command.empty() || command[0].empty()) {
    error = "no program to run";
    return false;
  }
  return launch(command, std::move(input), error);
}

}  // namespace brellow
