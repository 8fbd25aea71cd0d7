#pragma once
// The built-in de-esser ("zmdq", "ZamDynamicEQ"): a dynamic equaliser that turns down one
// frequency band when that band is louder than a threshold.

#include <string>
#include <vector>

#include "plugin.h"
#include "primitives.h"

namespace brellow {

// Mono: processes channel 0 and copies further channels through unchanged. The band-pass
// detector is redesigned at the start of a block when the detection frequency changed, and at
// every reset. Driven by one thread at a time; allocates nothing while processing.
class BuiltinDeesser final : public IPlugin {
 public:
  std::string id() const override { return "zmdq"; }
  std::string name() const override { return "ZamDynamicEQ"; }
  int numChannels() const override { return 1; }
  std::vector<ParamInfo> parameters() const override;
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Stores the rate, redesigns the detector for it with cleared memories, and lifts the cut.
  void reset(double sampleRate, int blockSize) override;
  bool isBuiltin() const override { return true; }

  double sampleRate = 48000.0;  // Hz
  float attackMs = 2.0f;
  float releaseMs = 80.0f;
  float kneeDb = 2.0f;          // knee width, dB
  float ratio = 3.0f;           // n:1
  float thresholdDb = -30.0f;   // dB
  float maxCutDb = 8.0f;        // largest cut, dB
  float detectFreqHz = 6000.0f; // centre of the detection band
  float targetFreqHz = 6000.0f; // reported only
  float targetWidth = 1.5f;     // quality factor q of the detection band
  float boostCut = 0.0f;        // 0/1, reported only
  float peak = 1.0f;            // 0/1, reported only
  Biquad detector{1.0f};        // band-pass of the detection band
  float reductionDb = 0.0f;     // smoothed cut, dB (>= 0)
  float designedFreqHz = -1.0f; // detectFreqHz the detector was last designed for by process
};

}  // namespace brellow
