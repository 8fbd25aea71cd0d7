/*
 * Turns a small table of voicing numbers into the JSON body that loadPreset reads. builtinPreset
 * picks one constant Voicing and hands it to preset(), which merges its numbers with the settings
 * both voicings share and lists the plug-in entries in slot order. Each entry carries two
 * parameter maps, because a slot may be filled by a real VST3 or by a built-in that names its
 * parameters differently.
 */
#include "preset/builtin_presets.h"

namespace brellow {

namespace {

using json = nlohmann::json;

// What sets the two presets apart.
struct Voicing {
  const char* chain;
  int targetLufs;
  int gateThreshold, gateAttack, gateRelease;                                   // dB, ms, ms
  int compThreshold, compRatio, compAttack, compRelease, compKnee, compMakeup;  // dB, :1, ms, dB
};

// Values go by position, in the order Voicing declares them: podcast's gate is -40, 5, 100 and its
// compressor -18, 3, 10, 100, 6, 3. Two swapped ints would still compile.
constexpr Voicing kPodcast = {"podcast", -16, -40, 5, 100, -18, 3, 10, 100, 6, 3};
constexpr Voicing kBeats = {"beats", -14, -50, 2, 80, -12, 4, 5, 120, 3, 4};

json preset(const Voicing& v) {
  const json gate = {{"Threshold", v.gateThreshold},
                     {"Attack", v.gateAttack},
                     {"Release", v.gateRelease},
                     {"Max gate close", -50},
                     {"Mode open/shut", 0}};
  const json eq = {{"Boost/Cut L", 0},    {"Frequency L", 100}, {"Boost/Cut 1", 0},
                   {"Frequency 1", 1000}, {"Bandwidth 1", 1.5}, {"Boost/Cut 2", 0},
                   {"Frequency 2", 3000}, {"Bandwidth 2", 1.5}, {"Boost/Cut H", 0},
                   {"Frequency H", 8000}, {"Output gain", 0},   {"Input gain", 0}};
  const json deesser = {{"Threshold", -18},
                        {"Attack", 10},
                        {"Release", 100},
                        {"Knee", 0},
                        {"Ratio", 1.5},
                        {"Detect Frequency", 6000},
                        {"Target Frequency", 6000},
                        {"Target width", 2},
                        {"Max Boost/Cut", 10},
                        {"Peak", 1},
                        {"Boost / Cut", 0}};
  const json comp = {{"Threshold", v.compThreshold}, {"Ratio", v.compRatio},
                     {"Attack", v.compAttack},       {"Release", v.compRelease},
                     {"Knee", v.compKnee},           {"Makeup", v.compMakeup},
                     {"Stereo Detection", 1}};
  // The threshold is the built-in limiter's output ceiling, so -1 matches "true_peak_db" below;
  // keep the two in step.
  const json limiter = {{"Input Gain", 0}, {"Threshold", -1}, {"Release", 100}};

  // The same intent for the zam plug-ins, in their own parameters: the equaliser's gain is its
  // "Master Gain"; the limiter holds its "Output Ceiling" at -1 dB and drives nothing
  // ("Threshold" 0 dB), its input is levelled through the slot's trim.
  const json zamEq = {{"Boost/Cut L", 0},    {"Frequency L", 100},  {"Boost/Cut 1", 0},
                      {"Frequency 1", 1000}, {"Boost/Cut 2", 0},    {"Frequency 2", 3000},
                      {"Boost/Cut H", 0},    {"Frequency H", 8000}, {"Master Gain", 0}};
  const json zamLimiter = {{"Output Ceiling", -1}, {"Threshold", 0}, {"Release", 100}};

  // The loader gives "vst_params" to a real VST3 and "params" to a built-in; where both use the
  // same names, one map is passed twice.
  auto entry = [](const char* id, const char* name, const json& params, const json& vstParams) {
    return json{{"id", id}, {"name", name}, {"params", params}, {"vst_params", vstParams}};
  };
  // The loader derives the gate, compressor and limiter roles from the ids, and looks up installed
  // plug-ins by the names.
  return {{"chain", v.chain},
          {"target_lufs", v.targetLufs},
          {"true_peak_db", -1},
          {"plugins",
           {entry("zgt2", "ZamGateX2", gate, gate), entry("zeq2", "ZamEQ2", eq, zamEq),
            entry("zmdq", "ZamDynamicEQ", deesser, deesser), entry("zcp2", "ZamCompX2", comp, comp),
            entry("zmx2", "ZaMaximX2", limiter, zamLimiter)}}};
}

}  // namespace

json builtinPreset(const std::string& name) { return preset(name == "beats" ? kBeats : kPodcast); }

}  // namespace brellow
