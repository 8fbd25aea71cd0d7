#pragma once
// Where the host's own lines about plug-ins go ("Plug-in 'X' threw an exception ...", an editor
// that did not open in time): standard error, unless the process hands them on elsewhere (a
// plug-in host process sends them to the bridge, whose console shows them).

#include <string>

namespace brellow {

// One line, without its line feed. Any thread.
void reportHostLine(const std::string& line);

// From now on the lines go to `sink` instead (null: standard error again). `sink` must be safe
// to call from any thread. Set once at start, before plug-ins load.
void setHostLineSink(void (*sink)(const std::string& line));

}  // namespace brellow
