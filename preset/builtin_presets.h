#pragma once
// The two presets built into the program: "podcast" (speech, -16 LUFS) and "beats" (music,
// -14 LUFS). Both run the same five plug-ins; they differ in the gate, the compressor and the
// loudness target.

#include <string>

#include <nlohmann/json.hpp>

namespace brellow {

// The preset for `name`: "beats" for exactly "beats", "podcast" for every other name.
nlohmann::json builtinPreset(const std::string& name);

}  // namespace brellow
