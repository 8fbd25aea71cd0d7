#include "app/plugin_list.h"

namespace brellow {

void printPlugins(std::ostream& out, const std::vector<ScannedPlugin>& plugins) {
  for (const ScannedPlugin& plugin : plugins)
    out << "  " << plugin.name << "  (" << plugin.path << ")\n";
}

}  // namespace brellow
