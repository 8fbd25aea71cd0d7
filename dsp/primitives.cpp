/*
 * Computes the coefficients that the header's per-sample process() functions apply. Inputs are not
 * checked here: sample rate, frequencies and q must be positive.
 */
#include "dsp/primitives.h"

#include <algorithm>
#include <cmath>

namespace brellow {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

float smoothCoef(float ms, double sampleRate) {
  // A negative time would otherwise give a negative coefficient, pushing the smoothed value away
  // from its target.
  if (ms <= 0.0f) return 1.0f;
  return static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * ms / 1000.0)));
}

void Biquad::setPeaking(float freqHz, float q, float gainDb, double sampleRate) {
  const double w0 = kTwoPi * freqHz / sampleRate;
  // The centre gain is A * A, hence 40 rather than 20: 20 dB gives A = 3.16, a gain of 10.
  const double A = std::pow(10.0, gainDb / 40.0);
  const double alpha = std::sin(w0) / (2.0 * q);
  const double cosW0 = std::cos(w0);
  const double a0 = 1.0 + alpha / A;
  b0 = static_cast<float>((1.0 + alpha * A) / a0);
  b1 = static_cast<float>(-2.0 * cosW0 / a0);
  b2 = static_cast<float>((1.0 - alpha * A) / a0);
  a1 = static_cast<float>(-2.0 * cosW0 / a0);
  a2 = static_cast<float>((1.0 - alpha / A) / a0);
}

void Biquad::setBandpass(float freqHz, float q, double sampleRate) {
  const double w0 = kTwoPi * freqHz / sampleRate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  b0 = static_cast<float>(alpha / a0);
  b1 = 0.0f;
  // Opposite to b0, with b1 zero, so DC cancels out.
  b2 = static_cast<float>(-alpha / a0);
  a1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
  a2 = static_cast<float>((1.0 - alpha) / a0);
}

void OnePole::setCutoff(float freqHz, double sampleRate) {
  const double dt = 1.0 / sampleRate;
  const double rc = 1.0 / (kTwoPi * freqHz);
  // For example, 1000 Hz at a 48000 Hz rate gives about 0.116.
  coeff = static_cast<float>(dt / (rc + dt));
}

}  // namespace brellow
