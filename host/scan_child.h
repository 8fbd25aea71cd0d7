#pragma once
// The scan process: the side of scanVst3Folders that loads the modules.

namespace brellow {

// The whole work of a scan process. Reads module paths from standard input (escaped, one a
// line; see host/scan_protocol.h) until it ends, then loads each module in turn, unloads it and
// lists its audio processor classes on standard output after a factory line. A module that
// cannot be loaded is passed over (begin and end, no factory line); one that throws an exception
// is reported with an error line and the scan carries on with the next. A module that crashes or hangs ends or stops this process:
// the parent sees which one from the last begin line. Returns the process exit code, 0.
int runScanChild();

}  // namespace brellow
