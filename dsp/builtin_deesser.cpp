#include "dsp/builtin_deesser.h"

#include <algorithm>
#include <cmath>

#include "dsp/builtin.h"

namespace brellow {

namespace {

constexpr ParamTable<11> kParams = {{
    {"att", "Attack", 0.1f, 100.0f, 2.0f},
    {"rel", "Release", 1.0f, 500.0f, 80.0f},
    {"kn", "Knee", 0.0f, 8.0f, 2.0f},
    {"rat", "Ratio", 1.0f, 5.0f, 3.0f},
    {"thr", "Threshold", -80.0f, 0.0f, -30.0f},
    {"max", "Max Boost/Cut", 0.0f, 10.0f, 8.0f},
    {"detectfreq", "Detect Frequency", 20.0f, 16000.0f, 6000.0f},
    {"targetfreq", "Target Frequency", 20.0f, 16000.0f, 6000.0f},
    {"targetwidth", "Target width", 1.0f, 5.0f, 1.5f},
    {"boostcut", "Boost / Cut", 0.0f, 1.0f, 0.0f},
    {"togglepeak", "Peak", 0.0f, 1.0f, 1.0f},
}};

}  // namespace

BuiltinDeesser::BuiltinDeesser() : Builtin("zmdq", "ZamDynamicEQ", 1, kParams) {}

void BuiltinDeesser::render(float* const* in, float* const* out, int nframes, int nchannels) {
  const float detectFreqHz = param(kDetectFreq);
  // Negated comparison: a NaN on either side also redesigns.
  if (!(detectFreqHz == designedFreqHz_)) {
    detector_.setBandpass(detectFreqHz, param(kTargetWidth), sampleRate_);
    designedFreqHz_ = detectFreqHz;
  }
  if (nchannels < 1) return;

  const float aC = smoothCoef(param(kAttack), sampleRate_);
  const float rC = smoothCoef(param(kRelease), sampleRate_);
  const float thr = param(kThreshold);
  const float knee = param(kKnee);
  const float halfKnee = 0.5f * knee;
  const float twoKnee = 2.0f * knee;
  const float slope = 1.0f - 1.0f / param(kRatio);
  const float maxCut = param(kMaxCut);
  // Band magnitudes below `quiet` are certainly under the threshold: 0.01 dB below it is far
  // more than the rounding of log10 and of the dB arithmetic (well under 1e-4 dB), so for them
  // the level need not be computed at all: the cut's target is exactly 0. Not used when the
  // threshold is near the -120 dB floor, where the 1e-6 clamp decides instead.
  float quiet = static_cast<float>(std::pow(10.0, (static_cast<double>(thr) - 0.01) / 20.0));
  if (!(quiet > 1e-6f)) quiet = 0.0f;

  Biquad bp = detector_;
  float red = reductionDb_;
  const float* __restrict src = in[0];
  float* __restrict dst = out[0];
  for (int i = 0; i < nframes; ++i) {
    const float x = src[i];
    const float b = bp.process(x);
    const float mag = std::fabs(b);
    float target = 0.0f;
    if (!(mag < quiet)) {
      float over = linToDb(mag) - thr;
      if (over > 0.0f) {
        const float t = halfKnee + over;
        if (t > 0.0f && knee > over) over = t * t / twoKnee;
        target = std::min(slope * over, maxCut);
      }
    }
    red = red + (target - red) * (red < target ? aC : rC);
    const float g = std::fabs(red) < kUnityGainDb ? 1.0f : dbToLin(-red);
    dst[i] = x - (1.0f - g) * b;
  }
  detector_ = bp;
  reductionDb_ = red;

  for (int c = 1; c < nchannels; ++c) std::copy_n(in[c], std::max(nframes, 0), out[c]);
}

void BuiltinDeesser::clear() {
  detector_.setBandpass(param(kDetectFreq), param(kTargetWidth), sampleRate_);
  detector_.reset();
  reductionDb_ = 0.0f;
}

}  // namespace brellow
