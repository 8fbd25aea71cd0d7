/*
 * Builds the command that starts the test child and gathers its output, up to a wanted text or
 * until a read brings no data.
 */
#include "tests/platform/platform_test_support.h"

#include <chrono>

#include "platform/child_process.h"
#include "platform/executable_path.h"
#include "platform/utf8_path.h"

namespace brellow::test {

std::vector<std::string> childCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command{
      pathToUtf8(utf8ToPath(executablePath()).parent_path() / BRELLOW_PLATFORM_CHILD_NAME)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string readUntil(ChildProcess& child, const std::string& text) {
  std::string out;
  // Searches everything gathered so far, so a text split between two reads is still found; the
  // result may run past it.
  while (out.find(text) == std::string::npos &&
         child.read(out, std::chrono::seconds(60)) == ChildProcess::Output::data) {
  }
  return out;
}

std::string readAll(ChildProcess& child) {
  std::string out;
  while (child.read(out, std::chrono::seconds(60)) == ChildProcess::Output::data) {
  }
  return out;
}

}  // namespace brellow::test
