#pragma once
// The built-in de-esser ("zmdq", "ZamDynamicEQ"): a dynamic equaliser that turns down one
// frequency band when that band is louder than a threshold.

#include <cmath>

#include "dsp/builtin.h"
#include "dsp/primitives.h"

namespace brellow {

// Mono: processes channel 0 and copies further channels through unchanged. The band-pass
// detector is redesigned at the start of a block when the detection frequency changed, and at
// every reset.
class BuiltinDeesser final : public Builtin<11> {
 public:
  BuiltinDeesser();

 private:
  // The parameters, in table order: attack and release (ms), knee (dB), ratio (n:1),
  // threshold (dB), largest cut (dB), the detection band's centre (Hz); then the target
  // frequency (Hz), which is only reported, the band's quality factor q, and two 0/1
  // switches that are only reported.
  enum : std::size_t {
    kAttack,
    kRelease,
    kKnee,
    kRatio,
    kThreshold,
    kMaxCut,
    kDetectFreq,
    kTargetFreq,
    kTargetWidth,
    kBoostCut,
    kPeak,
  };

  // One channel's work for a block: the block's constants and a copy of the state, so that
  // the loop's stores cannot alias the state, and two channels can run in one loop.
  struct Voice;

  // The voice for the next block (the detector redesigned first when needed).
  Voice voice();
  // Keeps the state a voice ended a block with.
  void keep(const Voice& voice);

  void render(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Both channels in one loop: their recursions (the detector's and the cut's) overlap.
  bool renderPair(Builtin& right, float* const* in, float* const* out, int nframes) override;
  bool stateFinite() const override { return detector_.finite() && std::isfinite(reductionDb_); }
  // Redesigns the detector for the current rate with cleared memories, and lifts the cut.
  void clear() override;

  Biquad detector_{1.0f};         // band-pass of the detection band
  float reductionDb_ = 0.0f;      // smoothed cut, dB (>= 0)
  float designedFreqHz_ = -1.0f;  // detection frequency the detector was last designed for
};

}  // namespace brellow
