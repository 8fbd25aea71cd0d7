#pragma once
// The built-in equaliser ("zeq2", "ZamEQ2"): input gain, a low shelf, two bells, a high shelf
// and output gain on one channel.

#include <string>
#include <vector>

#include "plugin.h"
#include "primitives.h"

namespace brellow {

// Mono: processes channel 0 and copies further channels through unchanged. Coefficients are
// rebuilt at the start of the first block after a parameter change or a reset. Driven by one
// thread at a time; allocates nothing while processing.
class BuiltinEQ final : public IPlugin {
 public:
  std::string id() const override { return "zeq2"; }
  std::string name() const override { return "ZamEQ2"; }
  int numChannels() const override { return 1; }
  std::vector<ParamInfo> parameters() const override;
  // A value outside the parameter's range is clamped to it; a successful set marks the
  // coefficients for rebuilding.
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Stores the rate, clears the filter memories and marks the coefficients for rebuilding.
  void reset(double sampleRate, int blockSize) override;
  bool isBuiltin() const override { return true; }

  // Recomputes the bells' and poles' coefficients from the parameters; memories stay.
  void rebuild();

  double sampleRate = 48000.0;  // Hz
  float boost1Db = 0.0f;        // bell 1 gain, dB
  float bandwidth1 = 1.5f;      // bell 1 quality factor q
  float freq1Hz = 1000.0f;      // bell 1 centre
  float boost2Db = 0.0f;        // bell 2 gain, dB
  float bandwidth2 = 1.5f;      // bell 2 quality factor q
  float freq2Hz = 3000.0f;      // bell 2 centre
  float boostLowDb = 0.0f;      // low shelf gain, dB
  float freqLowHz = 250.0f;     // low shelf corner
  float boostHighDb = 0.0f;     // high shelf gain, dB
  float freqHighHz = 8000.0f;   // high shelf corner
  float outputGainDb = 0.0f;    // dB
  float inputGainDb = 0.0f;     // dB
  Biquad band1{1.0f};           // passes the signal until the first rebuild
  Biquad band2{1.0f};
  OnePole lowPole;   // splits off the band below freqLowHz
  OnePole highPole;  // its complement is the band above freqHighHz
  bool dirty = true;  // coefficients must be rebuilt before the next block
};

}  // namespace brellow
