#pragma once
// The three built-in stereo dynamics processors: gate ("zgt2", "ZamGateX2"), compressor
// ("zcp2", "ZamCompX2") and limiter ("zmx2", "ZaMaximX2"). Each processes every channel it is
// given with one gain shared by all of them, detected from the sample peak across channels.
// Attack and release coefficients and linear gains are derived from the parameters at the
// start of each block, so a parameter change applies from the next block.

#include <cmath>

#include "dsp/builtin.h"

namespace brellow {

class BuiltinGate final : public Builtin<6> {
 public:
  BuiltinGate();

 private:
  // Attack and release (ms), the level that opens the gate (dB), makeup (dB), the closed
  // gate's gain (dB), and the mode (>= 0.5 holds the gate open).
  enum : std::size_t { kAttack, kRelease, kThreshold, kMakeup, kMaxClose, kMode };

  void render(float* const* in, float* const* out, int nframes, int nchannels) override;
  bool stateFinite() const override { return std::isfinite(gain_); }
  void clear() override { gain_ = 1.0f; }  // open

  float gain_ = 1.0f;  // current linear gain
};

class BuiltinComp final : public Builtin<7> {
 public:
  BuiltinComp();

 private:
  // Attack and release (ms), knee (dB), ratio (n:1), threshold (dB), makeup (dB), and stereo
  // detection (0/1), which is only reported: detection always links the channels.
  enum : std::size_t { kAttack, kRelease, kKnee, kRatio, kThreshold, kMakeup, kStereoDetect };

  void render(float* const* in, float* const* out, int nframes, int nchannels) override;
  bool stateFinite() const override {
    return std::isfinite(envDb_) && std::isfinite(gainReductionDb_);
  }
  void clear() override;

  float envDb_ = -120.0f;         // smoothed detector level, dB
  float gainReductionDb_ = 0.0f;  // smoothed gain change, dB (<= 0 once settled)
};

// Instant attack on the same frame, so no output sample exceeds the ceiling.
class BuiltinLimiter final : public Builtin<3> {
 public:
  BuiltinLimiter();

 private:
  // Release (ms), input gain applied before limiting (dB), and the output ceiling (dB).
  enum : std::size_t { kRelease, kInputGain, kThreshold };

  void render(float* const* in, float* const* out, int nframes, int nchannels) override;
  bool stateFinite() const override { return std::isfinite(gain_); }
  void clear() override { gain_ = 1.0f; }

  float gain_ = 1.0f;  // current linear gain
};

}  // namespace brellow
