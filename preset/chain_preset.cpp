/*
 * Walks the chain's slots in order, turns each into a JSON entry that loadPreset can read back,
 * and wraps the entries with the chain's name, targets and sample rate. Parameter values are read
 * from the plug-ins during the call, so the result shows their settings at that moment.
 */
#include "preset/chain_preset.h"

#include <string>

#include "chain/chain.h"
#include "platform/base64.h"

namespace brellow {

using json = nlohmann::json;

json chainPreset(const Chain& chain) {
  json plugins = json::array();
  for (const ChainSlot& slot : chain.slots()) {
    json entry = {{"id", slot.id}, {"name", slot.name}};
    // Left out at 0, which the loader assumes when the key is missing.
    if (slot.trimDb != 0.0f) entry["trim_db"] = slot.trimDb;
    // A failed plug-in answers nothing true any more: its slot loads afresh.
    if (slot.failed()) {
      plugins.push_back(std::move(entry));
      continue;
    }
    // The first instance speaks for a pair: both were set alike.
    const IPlugin& plugin = *slot.plugins[0];
    json values = json::object();
    for (const ParamInfo& info : plugin.parameters()) {
      if (info.readOnly || info.programChange) continue;
      values[info.name] = plugin.getParam(info.name);
    }
    entry[slot.isVst ? "vst_params" : "params"] = std::move(values);
    std::string component;
    std::string controller;
    // On loading, this state is restored first and the parameter values are applied over it.
    if (slot.isVst && plugin.saveState(component, controller)) {
      entry["vst_state"] = {{"component", base64Encode(component)},
                            {"controller", base64Encode(controller)}};
    }
    plugins.push_back(std::move(entry));
  }
  return {{"chain", chain.name()},
          {"target_lufs", chain.targetLufs()},
          {"true_peak_db", chain.truePeakDb()},
          {"sample_rate", chain.sampleRate()},
          {"plugins", std::move(plugins)}};
}

}  // namespace brellow
