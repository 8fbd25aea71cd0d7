/*
 * Writes one line per plug-in in the order given; an empty list writes nothing, and flushing is
 * left to the caller.
 */
#include "app/plugin_list.h"

#include "platform/text.h"

namespace brellow {

void printPlugins(std::ostream& out, const std::vector<ScannedPlugin>& plugins) {
  for (const ScannedPlugin& plugin : plugins)
    out << "  " << printable(plugin.name) << "  (" << printable(plugin.path) << ")\n";
}

}  // namespace brellow
