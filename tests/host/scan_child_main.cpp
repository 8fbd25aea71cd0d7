// The scan process of the scan tests: what the bridge runs as "brellow-bridge --scan-child".

#include "host/scan_child.h"

int main() { return brellow::runScanChild(); }
