#pragma once
// Building a chain from a preset: a JSON object that names the chain, its loudness targets and
// its plug-ins in processing order. Each slot gets the real VST3 plug-in of its name where one
// is installed, else the built-in stand-in for its id.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/vst_scan.h"

namespace brellow {

class Chain;
class IPlugin;

// Where the processors of a chain come from.
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // The audio processor class `className` of the VST3 module at `path`, set up for
  // `sampleRate` Hz and blocks of up to `blockSize` frames. Null with `error` set when it
  // cannot be loaded.
  virtual std::shared_ptr<IPlugin> loadVst(const std::string& path, const std::string& className,
                                           double sampleRate, int blockSize,
                                           std::string& error) = 0;
  // A new built-in stand-in for plug-in id `id`, or null when there is none.
  virtual std::shared_ptr<IPlugin> createBuiltin(const std::string& id) = 0;
};

// The most slots a chain holds.
inline constexpr std::size_t kMaxSlots = 64;

// The largest input trim a preset entry sets ("trim_db"), either way, in dB.
inline constexpr double kMaxTrimDb = 60.0;

// The program's factory: VST3 plug-ins hosted in this process, and the built-ins.
PluginFactory& standardPluginFactory();

// What a preset is loaded with.
struct PresetContext {
  std::vector<ScannedPlugin> installed;  // the scanned plug-ins, in scan order
  double sampleRate = 48000.0;           // Hz
  int blockSize = 512;                   // frames
  bool mock = false;                     // built-ins in every slot
  // Slots (by index) that get their built-in whatever is installed (a plug-in that crashed while
  // it loaded), with the reason as their load error.
  std::vector<std::size_t> builtinSlots;
  std::string builtinReason = "it crashed while loading";
  // Where the "Chain: ..." lines go, one call per line without its line feed; standard error
  // when empty.
  std::function<void(const std::string& line)> report;
  // Called with each slot's index before its processors are made.
  std::function<void(std::size_t slot)> beforeSlot;
};

// The names the slots of `preset` get, in chain order (two per-channel entries of one plug-in
// make one slot); empty for a preset without a "plugins" array. Throws as loadPreset does.
std::vector<std::string> presetSlotNames(const nlohmann::json& preset);

// True when loading `preset` with `context` would put at least one real VST3 plug-in into the
// chain (one of its entries names an installed plug-in, and `mock` is off). Reads only names.
bool presetNamesInstalledPlugins(const nlohmann::json& preset, const PresetContext& context);

// Builds `chain` afresh from `preset`: "chain" (name, default "chain"), "target_lufs" (-16),
// "true_peak_db" (-1) and the required "plugins" array. Each entry ({"id", "name", "params",
// "channel"}) gets the installed plug-in whose name equals its "name" (ASCII case ignored)
// unless `mock`, else the built-in for its "id"; every mono plug-in gets a left/right pair, and
// per-"channel" entries of one id make one such slot; the numeric "params" (or "vst_params" for
// a real VST3, when the entry has them) are applied by key. An entry's "vst_state"
// ({"component", "controller"}, base64) goes to each real VST3 instance of its slot before the
// parameters (IPlugin::restoreState); an instance that refuses it marks the slot
// (ChainSlot::stateRefused) and keeps the values it had. "trim_db" sets the slot's input trim
// (held within +-kMaxTrimDb). The gate, compressor and limiter slots get the roles the levelling
// and the self-test use. Plug-ins that fail to load and keys that match no parameter are
// reported (context.report) as "Chain: ..." lines and do not fail the load. Returns false with
// `error` set when there is no "plugins" array, the chain would hold more than kMaxSlots slots,
// or an id has no built-in; `chain` is then a new, empty chain. A key of the wrong JSON type, or
// a preset or entry that is not an object, throws the JSON library's type error (`chain` empty
// too).
bool loadPreset(const nlohmann::json& preset, const PresetContext& context, PluginFactory& factory,
                Chain& chain, std::string& error);

}  // namespace brellow
