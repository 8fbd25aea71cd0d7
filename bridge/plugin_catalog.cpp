/*
 * Publishes each scan's result as a shared, constant list, swapped under the lock.
 */
#include "bridge/plugin_catalog.h"

namespace brellow {

PluginCatalog::PluginCatalog(ScanOptions options)
    : options_(std::move(options)), list_(std::make_shared<const std::vector<ScannedPlugin>>()) {}

PluginCatalog::List PluginCatalog::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

PluginCatalog::List PluginCatalog::rescan() {
  // The slow scan runs before the lock is taken, so current() meanwhile returns the previous list
  // without waiting.
  List found = std::make_shared<const std::vector<ScannedPlugin>>(scanVst3Folders(options_));
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = found;
  return found;
}

}  // namespace brellow
