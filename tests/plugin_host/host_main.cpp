// The plug-in host process of the hosted-chain tests: what the bridge runs as
// "brellow-bridge --plugin-host ...".

#include <string>
#include <vector>

#include "plugin_host/host_process.h"

int main(int argc, char** argv) {
  return brellow::runPluginHost(std::vector<std::string>(argv + 1, argv + argc));
}
