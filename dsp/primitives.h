#pragma once
// Level conversions, the smoothing coefficient and the two filter sections the built-in
// processors are made of. Coefficients are designed in double precision and stored as floats;
// per-sample work is done in floats. Nothing here allocates or takes a lock.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace brellow {

// Linear gain of a level in dB: 10^(dB/20) in single precision, as 2^(dB log2(10)/20): a
// power of two is several times cheaper than a power of ten, and the processors call this per
// sample. Within a few units in the last place of the exact value; exactly 1 at 0 dB.
inline float dbToLin(float dB) { return std::exp2(dB * 0.16609640474436813f); }

// Levels closer to 0 dB than this have a linear gain of exactly 1.0f: 10^(dB/20) then differs
// from 1 by under 1.2e-10, far inside half a float step at 1 (3e-8), so any power function
// accurate to one unit in the last place returns 1.0f. Smoothed gains that settle towards 0 dB
// end up there (often as denormals, for which the power function is slow), and callers may use
// 1.0f without calling dbToLin.
inline constexpr float kUnityGainDb = 1e-9f;

// Level in dB of a linear magnitude: 20*log10(max(x, 1e-6)) in single precision, as
// 20 log10(2) log2(x), so anything below 1e-6 (zero and negative values included) gives
// -120 dB (to float precision). Exactly 0 at 1; NaN stays NaN and +infinity stays +infinity.
// Within a few units in the last place of the exact value (about 1e-5 dB at -120 dB).
//
// Computed inline without a branch or a library call, so that a loop of conversions runs in
// vector registers: x = 2^e m with m in [sqrt(1/2), sqrt(2)), and log2(m) = 2/ln(2) atanh(s)
// with s = (m - 1)/(m + 1), |s| <= 0.172, by its odd series up to s^9 (the next term is under
// 2e-9).
inline float linToDb(float x) {
  constexpr std::int32_t kFloorBits = 0x358637bd;  // 1e-6f
  constexpr std::int32_t kSqrtHalfBits = 0x3f3504f3;
  constexpr std::int32_t kInfinityBits = 0x7f800000;
  const std::int32_t raw = std::bit_cast<std::int32_t>(x);
  // For floats the integers their bits make keep the order among positive values and are
  // negative for negative ones (-0 included), so this is max(x, 1e-6) for every x but a NaN.
  const std::int32_t bits = std::max(raw, kFloorBits);
  const std::int32_t e = (bits - kSqrtHalfBits) >> 23;
  const float m = std::bit_cast<float>(bits - e * (1 << 23));
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float series =
      s * (2.8853900817779268f +
           s2 * (0.9617966939259756f +
                 s2 * (0.5770780163555854f + s2 * (0.41219858311113243f + s2 * 0.3205988979754363f))));
  const float dB = 6.020599913279624f * (static_cast<float>(e) + series);
  // A NaN or +infinity gives itself, chosen by a mask rather than a branch.
  const std::int32_t keep =
      -static_cast<std::int32_t>((raw & 0x7fffffff) > kInfinityBits || raw == kInfinityBits);
  return std::bit_cast<float>((keep & raw) | (~keep & std::bit_cast<std::int32_t>(dB)));
}

// Per-sample coefficient of a one-pole smoother with a time constant of `ms` milliseconds at
// `sampleRate` Hz: 1 - e^(-1/(sampleRate*ms/1000)). 1.0 (follow the target at once) when
// `ms` <= 0. A smoothed value s moves toward its target t by s += (t - s)*coef.
float smoothCoef(float ms, double sampleRate);

// A second-order section in transposed direct form II. A default value has all coefficients
// and memories 0 (it outputs silence); set b0 = 1 for a section that passes the signal.
struct Biquad {
  // Peaking equaliser of the Audio EQ Cookbook: `gainDb` at `freqHz` with quality factor `q`.
  // Changes the coefficients only, never the memories.
  void setPeaking(float freqHz, float q, float gainDb, double sampleRate);
  // Cookbook band-pass with a constant 0 dB peak at `freqHz`, quality factor `q`. Changes the
  // coefficients only.
  void setBandpass(float freqHz, float q, double sampleRate);

  // One sample through the section.
  float process(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }

  // Clears the memories; the coefficients stay.
  void reset() {
    z1 = 0.0f;
    z2 = 0.0f;
  }

  bool finite() const { return std::isfinite(z1) && std::isfinite(z2); }

  float b0 = 0.0f;  // feed-forward coefficients, divided by a0
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;  // feedback coefficients, divided by a0
  float a2 = 0.0f;
  float z1 = 0.0f;  // state words
  float z2 = 0.0f;
};

// A one-pole low-pass: state += coeff*(x - state).
struct OnePole {
  // Discrete RC low-pass with RC = 1/(2*pi*freqHz). Changes the coefficient only.
  void setCutoff(float freqHz, double sampleRate);

  float process(float x) {
    state = state + coeff * (x - state);
    return state;
  }

  void reset() { state = 0.0f; }

  bool finite() const { return std::isfinite(state); }

  float state = 0.0f;  // last output
  float coeff = 0.0f;  // smoothing coefficient, in (0, 1]
};

}  // namespace brellow
