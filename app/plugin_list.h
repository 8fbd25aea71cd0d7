#pragma once
// The plug-in lines of the console: "  <name>  (<path>)" per plug-in, each on one line with its
// control characters escaped (see printable() in platform/text.h): a name comes from a plug-in
// and a path from the file system.

#include <ostream>
#include <vector>

#include "host/vst_scan.h"

namespace brellow {

void printPlugins(std::ostream& out, const std::vector<ScannedPlugin>& plugins);

}  // namespace brellow
