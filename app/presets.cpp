/*
 * Holds each preset as a raw string literal and picks one by name. The texts live as long as the
 * program, so a caller may keep the returned pointer and must not free it. The compiler does not
 * check the JSON inside them: a slip such as a missing comma shows only when the text is parsed.
 */
#include "presets.h"

namespace brellow {

namespace {

// Both presets list the same five plug-ins; they differ in the gate, the compressor and the
// loudness target.
constexpr const char* kPodcast = R"json({
  "chain": "podcast",
  "target_lufs": -16,
  "true_peak_db": -1,
  "plugins": [
    {"id": "zgt2", "name": "ZamGateX2", "params": {
      "Threshold": -40, "Attack": 5, "Release": 100, "Max gate close": -50,
      "Mode open/shut": 0}},
    {"id": "zeq2", "name": "ZamEQ2", "params": {
      "Boost/Cut L": 0, "Frequency L": 100, "Boost/Cut 1": 0, "Frequency 1": 1000,
      "Bandwidth 1": 1.5, "Boost/Cut 2": 0, "Frequency 2": 3000, "Bandwidth 2": 1.5,
      "Boost/Cut H": 0, "Frequency H": 8000, "Output gain": 0, "Input gain": 0}},
    {"id": "zmdq", "name": "ZamDynamicEQ", "params": {
      "Threshold": -18, "Attack": 10, "Release": 100, "Knee": 0, "Ratio": 1.5,
      "Detect Frequency": 6000, "Target Frequency": 6000, "Target width": 2,
      "Max Boost/Cut": 10, "Peak": 1, "Boost / Cut": 0}},
    {"id": "zcp2", "name": "ZamCompX2", "params": {
      "Threshold": -18, "Ratio": 3, "Attack": 10, "Release": 100,
      "Knee": 6, "Makeup": 3, "Stereo Detection": 1}},
    {"id": "zmx2", "name": "ZaMaximX2", "params": {
      "Input Gain": 0, "Threshold": -1, "Release": 100}}
  ]
})json";

// Against the podcast text, the gate threshold drops from -40 to -50, the compressor ratio goes
// from 3 to 4 and the loudness target from -16 to -14. The plug-ins common to both are written out
// in full in each text, so a change meant for both presets has to be made twice.
constexpr const char* kBeats = R"json({
  "chain": "beats",
  "target_lufs": -14,
  "true_peak_db": -1,
  "plugins": [
    {"id": "zgt2", "name": "ZamGateX2", "params": {
      "Threshold": -50, "Attack": 2, "Release": 80, "Max gate close": -50,
      "Mode open/shut": 0}},
    {"id": "zeq2", "name": "ZamEQ2", "params": {
      "Boost/Cut L": 0, "Frequency L": 100, "Boost/Cut 1": 0, "Frequency 1": 1000,
      "Bandwidth 1": 1.5, "Boost/Cut 2": 0, "Frequency 2": 3000, "Bandwidth 2": 1.5,
      "Boost/Cut H": 0, "Frequency H": 8000, "Output gain": 0, "Input gain": 0}},
    {"id": "zmdq", "name": "ZamDynamicEQ", "params": {
      "Threshold": -18, "Attack": 10, "Release": 100, "Knee": 0, "Ratio": 1.5,
      "Detect Frequency": 6000, "Target Frequency": 6000, "Target width": 2,
      "Max Boost/Cut": 10, "Peak": 1, "Boost / Cut": 0}},
    {"id": "zcp2", "name": "ZamCompX2", "params": {
      "Threshold": -12, "Ratio": 4, "Attack": 5, "Release": 120,
      "Knee": 3, "Makeup": 4, "Stereo Detection": 1}},
    {"id": "zmx2", "name": "ZaMaximX2", "params": {
      "Input Gain": 0, "Threshold": -1, "Release": 100}}
  ]
})json";

}  // namespace

// The comparison is case-sensitive, so "Beats" and an empty name both give the podcast text. The
// result is never null, and a caller cannot tell from it that a name was misspelt.
const char* builtinPresetText(const std::string& name) {
  return name == "beats" ? kBeats : kPodcast;
}

}  // namespace brellow
