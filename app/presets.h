#pragma once
// The two presets built into the program, as JSON texts.

#include <string>

namespace brellow {

// The preset for `name`: the "beats" preset for exactly "beats", the "podcast" preset for every
// other name.
const char* builtinPresetText(const std::string& name);

}  // namespace brellow
