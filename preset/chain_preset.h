#pragma once
// The preset that rebuilds a chain as it is now: the other way from loadPreset.

#include <nlohmann/json.hpp>

namespace brellow {

class Chain;

// A preset (a "load_chain" body) that loadPreset turns into a chain like `chain`: "chain",
// "target_lufs", "true_peak_db", "sample_rate" and one "plugins" entry per slot, in order, with
// the slot's "id" and "name" and its first instance's current parameter values by parameter
// name ("params" for a built-in, "vst_params" for a real VST3; meters and program changes left
// out). A slot with an input trim has "trim_db"; a real VST3 slot has "vst_state"
// ({"component", "controller"}, base64) when its plug-in gives its state. A left/right pair is
// one entry, which loads as a pair again. A slot whose plug-in failed carries only its id and
// name. Calls every slot's first instance: on the thread that drives the chain.
nlohmann::json chainPreset(const Chain& chain);

}  // namespace brellow
