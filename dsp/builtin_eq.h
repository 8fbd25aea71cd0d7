#pragma once
// The built-in equaliser ("zeq2", "ZamEQ2"): input gain, a low shelf, two bells, a high shelf
// and output gain on one channel.

#include "dsp/builtin.h"
#include "dsp/primitives.h"

namespace brellow {

// Mono: processes channel 0 and copies further channels through unchanged. Coefficients are
// rebuilt at the start of the first block after a parameter change or a reset. While every
// stage is at 0 dB only the input and output gains apply, and the filters rest.
class BuiltinEQ final : public Builtin<12> {
 public:
  BuiltinEQ();

 private:
  // The parameters, in table order: bell gains (dB), quality factors and centres (Hz), the
  // shelves' gains (dB) and corners (Hz), output and input gain (dB).
  enum : std::size_t {
    kBoost1,
    kBandwidth1,
    kFreq1,
    kBoost2,
    kBandwidth2,
    kFreq2,
    kBoostLow,
    kFreqLow,
    kBoostHigh,
    kFreqHigh,
    kOutputGain,
    kInputGain,
  };

  void render(float* const* in, float* const* out, int nframes, int nchannels) override;
  bool stateFinite() const override {
    return band1_.finite() && band2_.finite() && lowPole_.finite() && highPole_.finite();
  }
  // Clears the filter memories and marks the coefficients for rebuilding (at a new rate).
  void clear() override;
  void changed() override { dirty_ = true; }
  // Recomputes the bells' and poles' coefficients from the parameters; memories stay.
  void rebuild();
  // Every stage's gain is 0 dB.
  bool flat() const;
  // Clears the filter memories.
  void clearFilters();

  Biquad band1_{1.0f};  // passes the signal until the first rebuild
  Biquad band2_{1.0f};
  OnePole lowPole_;    // splits off the band below the low corner
  OnePole highPole_;   // its complement is the band above the high corner
  bool dirty_ = true;  // coefficients must be rebuilt before the next block
};

}  // namespace brellow
