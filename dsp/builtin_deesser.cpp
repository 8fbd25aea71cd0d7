#include "dsp/builtin_deesser.h"

#include <algorithm>
#include <cmath>

#include "dsp/builtin.h"

namespace brellow {

namespace {

constexpr ParamTable<11> kParams = {{
    {"att", "Attack", 0.1f, 100.0f, 2.0f, "ms"},
    {"rel", "Release", 1.0f, 500.0f, 80.0f, "ms"},
    {"kn", "Knee", 0.0f, 8.0f, 2.0f, "dB"},
    {"rat", "Ratio", 1.0f, 5.0f, 3.0f},
    {"thr", "Threshold", -80.0f, 0.0f, -30.0f, "dB"},
    {"max", "Max Boost/Cut", 0.0f, 10.0f, 8.0f, "dB"},
    {"detectfreq", "Detect Frequency", 20.0f, 16000.0f, 6000.0f, "Hz"},
    {"targetfreq", "Target Frequency", 20.0f, 16000.0f, 6000.0f, "Hz"},
    {"targetwidth", "Target width", 1.0f, 5.0f, 1.5f},
    {"boostcut", "Boost / Cut", 0.0f, 1.0f, 0.0f, "", 1},
    {"togglepeak", "Peak", 0.0f, 1.0f, 1.0f, "", 1},
}};

// linToDb out of line: inlined into the voices' loop its constants would push the voices'
// state out of registers, and only the band's loud samples need it.
[[gnu::noinline]] float bandLevelDb(float magnitude) { return linToDb(magnitude); }

}  // namespace

BuiltinDeesser::BuiltinDeesser() : Builtin("zmdq", "ZamDynamicEQ", 1, kParams) {}

struct BuiltinDeesser::Voice {
  float step(float x) {
    const float b = bp.process(x);
    const float mag = std::fabs(b);
    float target = 0.0f;
    if (!(mag < quiet)) {
      float over = bandLevelDb(mag) - thr;
      if (over > 0.0f) {
        const float t = halfKnee + over;
        if (t > 0.0f && knee > over) over = t * t / twoKnee;
        target = std::min(slope * over, maxCut);
      }
    }
    red = red + (target - red) * (red < target ? aC : rC);
    const float g = std::fabs(red) < kUnityGainDb ? 1.0f : dbToLin(-red);
    return x - (1.0f - g) * b;
  }

  Biquad bp;
  float red;  // smoothed cut, dB
  float aC;
  float rC;
  float thr;
  float knee;
  float halfKnee;
  float twoKnee;
  float slope;
  float maxCut;
  // Band magnitudes below this are certainly under the threshold (see voice()).
  float quiet;
};

BuiltinDeesser::Voice BuiltinDeesser::voice() {
  const float detectFreqHz = param(kDetectFreq);
  // Negated comparison: a NaN on either side also redesigns.
  if (!(detectFreqHz == designedFreqHz_)) {
    detector_.setBandpass(detectFreqHz, param(kTargetWidth), sampleRate_);
    designedFreqHz_ = detectFreqHz;
  }
  Voice v;
  v.bp = detector_;
  v.red = reductionDb_;
  v.aC = smoothCoef(param(kAttack), sampleRate_);
  v.rC = smoothCoef(param(kRelease), sampleRate_);
  v.thr = param(kThreshold);
  v.knee = param(kKnee);
  v.halfKnee = 0.5f * v.knee;
  v.twoKnee = 2.0f * v.knee;
  v.slope = 1.0f - 1.0f / param(kRatio);
  v.maxCut = param(kMaxCut);
  // Band magnitudes below `quiet` are certainly under the threshold: 0.01 dB below it is far
  // more than the rounding of log10 and of the dB arithmetic (well under 1e-4 dB), so for them
  // the level need not be computed at all: the cut's target is exactly 0. Not used when the
  // threshold is near the -120 dB floor, where the 1e-6 clamp decides instead.
  v.quiet = static_cast<float>(std::pow(10.0, (static_cast<double>(v.thr) - 0.01) / 20.0));
  if (!(v.quiet > 1e-6f)) v.quiet = 0.0f;
  return v;
}

void BuiltinDeesser::keep(const Voice& voice) {
  detector_ = voice.bp;
  reductionDb_ = voice.red;
}

void BuiltinDeesser::render(float* const* in, float* const* out, int nframes, int nchannels) {
  Voice v = voice();
  if (nchannels < 1) return;
  const float* __restrict src = in[0];
  float* __restrict dst = out[0];
  for (int i = 0; i < nframes; ++i) dst[i] = v.step(src[i]);
  keep(v);

  for (int c = 1; c < nchannels; ++c) std::copy_n(in[c], std::max(nframes, 0), out[c]);
}

bool BuiltinDeesser::renderPair(Builtin& right, float* const* in, float* const* out,
                                int nframes) {
  auto& other = static_cast<BuiltinDeesser&>(right);
  Voice left = voice();
  Voice second = other.voice();
  const float* __restrict srcL = in[0];
  const float* __restrict srcR = in[1];
  float* __restrict dstL = out[0];
  float* __restrict dstR = out[1];
  for (int i = 0; i < nframes; ++i) {
    dstL[i] = left.step(srcL[i]);
    dstR[i] = second.step(srcR[i]);
  }
  keep(left);
  other.keep(second);
  return true;
}

void BuiltinDeesser::clear() {
  detector_.setBandpass(param(kDetectFreq), param(kTargetWidth), sampleRate_);
  detector_.reset();
  reductionDb_ = 0.0f;
}

}  // namespace brellow
