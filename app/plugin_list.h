#pragma once
// The plug-in lines of the console: "  <name>  (<path>)" per plug-in.

#include <ostream>
#include <vector>

#include "host/vst_scan.h"

namespace brellow {

void printPlugins(std::ostream& out, const std::vector<ScannedPlugin>& plugins);

}  // namespace brellow
