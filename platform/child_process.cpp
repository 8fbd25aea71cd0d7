/*
 * Checks the command and fills in default options before the platform's launch() does the actual
 * start.
 */
#include "platform/child_process.h"

#include <utility>

namespace brellow {

bool ChildProcess::start(const std::vector<std::string>& command, std::string input,
                         const Options& options, std::string& error) {
  // The order matters: command[0] may be looked at only once the vector is known not to be empty.
  if (command.empty() || command[0].empty()) {
    error = "no program to run";
    return false;
  }
  return launch(command, std::move(input), options, error);
}

bool ChildProcess::start(const std::vector<std::string>& command, std::string input,
                         std::string& error) {
  return start(command, std::move(input), Options{}, error);
}

}  // namespace brellow
