// Building a chain from a preset: real VST3 plug-ins where the scan found them, built-in
// stand-ins everywhere else, per-channel pairs for mono plug-ins, and the preset's values.

#include "preset/preset_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "chain/chain.h"
#include "dsp/builtin.h"
#include "host/vst3_plugin.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace brellow {

namespace {

using json = nlohmann::json;

// One slot to build: an entry of the preset's "plugins" array, with whether it was marked as
// one channel of a pair.
struct SlotDef {
  std::string id;
  std::string name;
  json params;
  json vstParams;  // for a real VST3 in the slot, when the entry has "vst_params"
  bool perChannel = false;
  float trimDb = 0.0f;  // the slot's input trim, held within +-kMaxTrimDb
  // "vst_state": what each real VST3 instance of the slot gets before its parameters.
  bool hasState = false;
  std::string componentState;   // bytes
  std::string controllerState;  // bytes

  // The parameters for the slot's plug-in: "vst_params" for a real VST3 (`vst`) when the entry
  // has them, else "params".
  const json& paramsFor(bool vst) const {
    return vst && vstParams.is_object() ? vstParams : params;
  }
};

// The slots the levelling and the self-test look for, by plug-in id: the parameter the
// self-test reads back (with the real plug-in's default; a real VST3 set by "vst_params" may
// name it differently) and the one the levelling sets.
struct RoleDef {
  const char* id;
  SlotRole role;
  const char* probeKey;
  const char* vstProbeKey;
  double probeDefault;
  const char* levelKey;
};

constexpr RoleDef kRoles[] = {
    {"zgt2", SlotRole::gate, "Threshold", "Threshold", -60.0, ""},
    {"zcp2", SlotRole::compressor, "Makeup", "Makeup", 0.0, "Makeup"},
    // The built-in limiter's threshold is its output ceiling; ZaMaximX2 calls that so.
    {"zmx2", SlotRole::limiter, "Threshold", "Output Ceiling", 0.0, "Input Gain"},
};

class StandardFactory final : public PluginFactory {
 public:
  std::shared_ptr<IPlugin> loadVst(const std::string& path, const std::string& className,
                                   double sampleRate, int blockSize, std::string& error) override {
    return Vst3Plugin::load(path, className, sampleRate, blockSize, error);
  }
  std::shared_ptr<IPlugin> createBuiltin(const std::string& id) override {
    return brellow::createBuiltin(id);
  }
};

// The module path of the first installed plug-in called `name` (ASCII case ignored), or null.
const std::string* findInstalled(const std::vector<ScannedPlugin>& installed,
                                 const std::string& name) {
  for (const ScannedPlugin& plugin : installed)
    if (equalsIgnoringAsciiCase(plugin.name, name)) return &plugin.path;
  return nullptr;
}

// Sends one "Chain: ..." line where the context wants it.
void reportLine(const PresetContext& context, const std::string& line) {
  if (context.report)
    context.report(line);
  else
    std::cerr << line << "\n";
}

// Applies the numeric members of `params` (an object, or ignored) to `plugin`, in key order; a
// key the plug-in rejects is reported (when `report`: once per slot). Other value types are
// skipped silently.
void applyParams(IPlugin& plugin, const json& params, const SlotDef& def, bool report,
                 const PresetContext& context) {
  if (!params.is_object()) return;
  for (const auto& [key, value] : params.items()) {
    if (!value.is_number()) continue;
    const auto asked = static_cast<float>(value.get<double>());
    if (!plugin.setParam(key, asked)) {
      if (report)
        reportLine(context, "Chain: preset param '" + printable(key) +
                                "' did not match any parameter on '" + printable(def.name) +
                                "' (slot " + printable(def.id) + "); check the VST3 title.");
      continue;
    }
    // A value outside the parameter's range (or between its steps) is held where it can be.
    const float held = plugin.getParam(key);
    if (report && std::fabs(held - asked) > 1e-3f * std::max(1.0f, std::fabs(asked))) {
      char text[96];
      std::snprintf(text, sizeof text, "' was held at %g (the preset asked %g)", held, asked);
      reportLine(context, "Chain: preset param '" + printable(key) + "' on '" +
                              printable(def.name) + text);
    }
  }
}

void assignRole(ChainSlot& slot, const SlotDef& def) {
  const bool vstKeys = slot.isVst && def.vstParams.is_object();
  const json& params = def.paramsFor(slot.isVst);
  for (const RoleDef& role : kRoles) {
    if (def.id != role.id) continue;
    slot.role = role.role;
    slot.levelKey = role.levelKey;
    slot.probe.key = vstKeys ? role.vstProbeKey : role.probeKey;
    slot.probe.defaultValue = role.probeDefault;
    const auto asked = params.is_object() ? params.find(slot.probe.key) : params.end();
    slot.probe.presetValue =
        asked != params.end() && asked->is_number() ? asked->get<double>() : role.probeDefault;
    return;
  }
}

// The slot definitions: two entries of one mono plug-in marked per channel ("L", "R") make
// one slot, configured by the first of them. False when there would be more than kMaxSlots.
bool slotDefs(const json& plugins, std::vector<SlotDef>& defs) {
  for (const json& element : plugins) {
    SlotDef def{element.value("id", std::string()), element.value("name", std::string()),
                element.value("params", json::object()), element.value("vst_params", json()),
                false};
    def.perChannel = !element.value("channel", std::string()).empty();
    def.trimDb =
        static_cast<float>(std::clamp(element.value("trim_db", 0.0), -kMaxTrimDb, kMaxTrimDb));
    const bool taken =
        def.perChannel && std::any_of(defs.begin(), defs.end(), [&](const SlotDef& d) {
          return d.perChannel && d.id == def.id;
        });
    if (taken) continue;
    if (defs.size() == kMaxSlots) return false;
    const auto state = element.find("vst_state");
    if (state != element.end() && !state->is_null()) {
      def.hasState = true;
      def.componentState = base64Decode(state->value("component", std::string()));
      def.controllerState = base64Decode(state->value("controller", std::string()));
    }
    defs.push_back(std::move(def));
  }
  return true;
}

}  // namespace

std::vector<std::string> presetSlotNames(const json& preset) {
  std::vector<SlotDef> defs;
  if (preset.is_object() && preset.contains("plugins") && preset["plugins"].is_array())
    slotDefs(preset["plugins"], defs);
  std::vector<std::string> names;
  for (const SlotDef& def : defs) names.push_back(def.name);
  return names;
}

bool presetNamesInstalledPlugins(const json& preset, const PresetContext& context) {
  if (context.mock || !preset.is_object() || !preset.contains("plugins") ||
      !preset["plugins"].is_array())
    return false;
  for (const json& element : preset["plugins"]) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name != element.end() && name->is_string() &&
        findInstalled(context.installed, name->get<std::string>()))
      return true;
  }
  return false;
}

PluginFactory& standardPluginFactory() {
  static StandardFactory factory;
  return factory;
}

bool loadPreset(const json& preset, const PresetContext& context, PluginFactory& factory,
                Chain& chain, std::string& error) {
  chain = Chain();
  Chain built;
  built.setFormat(context.sampleRate, context.blockSize);
  built.setName(preset.value("chain", std::string("chain")));
  built.setTargets(preset.value("target_lufs", -16.0), preset.value("true_peak_db", -1.0));

  if (!preset.contains("plugins") || !preset["plugins"].is_array()) {
    error = "preset has no plugins array";
    return false;
  }

  // Built-ins are made for the chain's rate and block size.
  auto builtin = [&](const std::string& id) {
    std::shared_ptr<IPlugin> made = factory.createBuiltin(id);
    if (made) made->reset(context.sampleRate, context.blockSize);
    return made;
  };

  std::vector<SlotDef> defs;
  if (!slotDefs(preset["plugins"], defs)) {
    error = "a chain holds at most " + std::to_string(kMaxSlots) + " slots";
    return false;
  }
  for (std::size_t index = 0; index < defs.size(); ++index) {
    const SlotDef& def = defs[index];
    if (context.beforeSlot) context.beforeSlot(index);
    ChainSlot slot;
    slot.id = def.id;
    slot.name = def.name;

    std::shared_ptr<IPlugin> first;
    const std::string* path = context.mock ? nullptr : findInstalled(context.installed, def.name);
    const bool forced = std::find(context.builtinSlots.begin(), context.builtinSlots.end(),
                                  index) != context.builtinSlots.end();
    if (path && forced) {
      slot.loadError = context.builtinReason;
      path = nullptr;
    }
    if (path) {
      first =
          factory.loadVst(*path, def.name, context.sampleRate, context.blockSize, slot.loadError);
      if (first) {
        slot.isVst = true;
      } else {
        reportLine(context, "Chain: real VST '" + printable(def.name) + "' failed to load (" +
                                printable(slot.loadError) +
                                "), using built-in DSP for this slot.");
      }
    }
    if (!first) {
      first = builtin(def.id);
      if (!first) {
        error = "unknown plugin id '" + def.id + "' and no built-in stand-in exists";
        return false;
      }
    }
    slot.channels = first->numChannels();
    assignRole(slot, def);
    if (slot.isVst && def.hasState && !first->restoreState(def.componentState, def.controllerState))
      slot.stateRefused = true;
    applyParams(*first, def.paramsFor(slot.isVst), def, true, context);
    slot.plugins.push_back(std::move(first));

    // A mono processor always comes as a left/right pair: on a stereo stream both channels are
    // processed alike (on a mono one only the left instance runs).
    if (slot.channels == 1) {
      std::shared_ptr<IPlugin> right;
      if (slot.isVst) {
        std::string loadError;
        right = factory.loadVst(*path, def.name, context.sampleRate, context.blockSize, loadError);
        if (!right) {
          reportLine(context, "Chain: real VST '" + printable(def.name) +
                                  "' failed to load for the right channel (" +
                                  printable(loadError) + "), using built-in DSP for that channel.");
        }
      }
      const bool rightIsVst = right != nullptr;
      if (rightIsVst && def.hasState &&
          !right->restoreState(def.componentState, def.controllerState))
        slot.stateRefused = true;
      if (!right) right = builtin(def.id);
      if (right) {
        applyParams(*right, def.paramsFor(rightIsVst), def, false, context);
        slot.plugins.push_back(std::move(right));
      }
    }
    const float trimDb = def.trimDb;
    built.addSlot(std::move(slot));
    if (trimDb != 0.0f) built.setSlotTrim(built.slots().size() - 1, trimDb);
  }
  chain = std::move(built);
  return true;
}

}  // namespace brellow
