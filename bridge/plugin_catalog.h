#pragma once
// The plug-ins installed on this PC, as the last scan found them.

#include <memory>
#include <mutex>
#include <vector>

#include "host/vst_scan.h"

namespace brellow {

// The list is one value, replaced whole by a scan and never changed in place, so a reader keeps
// the list it took. Threads: any; the lock is held only to read or swap the list.
class PluginCatalog {
 public:
  using List = std::shared_ptr<const std::vector<ScannedPlugin>>;

  // Scans with `options` (see scanVst3Folders). The list is empty until the first rescan().
  explicit PluginCatalog(ScanOptions options);

  // The list now.
  List current() const;
  // Scans the plug-in folders on the calling thread (the modules load in scan processes) and,
  // once the scan has finished, replaces the list with the result, which it returns.
  List rescan();

 private:
  const ScanOptions options_;
  mutable std::mutex mutex_;
  List list_;  // under mutex_
};

}  // namespace brellow
