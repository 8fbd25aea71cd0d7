#include "dsp/builtin_eq.h"

#include <algorithm>

#include "dsp/builtin.h"

namespace brellow {

namespace {

constexpr ParamTable<12> kParams = {{
    {"boost1", "Boost/Cut 1", -20.0f, 20.0f, 0.0f, "dB"},
    {"bw1", "Bandwidth 1", 0.7f, 2.5f, 1.5f},
    {"f1", "Frequency 1", 200.0f, 2500.0f, 1000.0f, "Hz"},
    {"boost2", "Boost/Cut 2", -20.0f, 20.0f, 0.0f, "dB"},
    {"bw2", "Bandwidth 2", 0.7f, 2.5f, 1.5f},
    {"f2", "Frequency 2", 600.0f, 7000.0f, 3000.0f, "Hz"},
    {"boostl", "Boost/Cut L", -20.0f, 20.0f, 0.0f, "dB"},
    {"fl", "Frequency L", 40.0f, 600.0f, 250.0f, "Hz"},
    {"boosth", "Boost/Cut H", -20.0f, 20.0f, 0.0f, "dB"},
    {"fh", "Frequency H", 1500.0f, 22000.0f, 8000.0f, "Hz"},
    {"outputgain", "Output gain", -20.0f, 20.0f, 0.0f, "dB"},
    {"inputgain", "Input gain", -20.0f, 20.0f, 0.0f, "dB"},
}};

}  // namespace

BuiltinEQ::BuiltinEQ() : Builtin("zeq2", "ZamEQ2", 1, kParams) {}

void BuiltinEQ::rebuild() {
  band1_.setPeaking(param(kFreq1), param(kBandwidth1), param(kBoost1), sampleRate_);
  band2_.setPeaking(param(kFreq2), param(kBandwidth2), param(kBoost2), sampleRate_);
  lowPole_.setCutoff(param(kFreqLow), sampleRate_);
  highPole_.setCutoff(param(kFreqHigh), sampleRate_);
  dirty_ = false;
}

void BuiltinEQ::render(float* const* in, float* const* out, int nframes, int nchannels) {
  if (dirty_) rebuild();
  if (nchannels < 1) return;

  const float gIn = dbToLin(param(kInputGain));
  const float gOut = dbToLin(param(kOutputGain));

  if (flat()) {
    // Every stage at 0 dB: with their memories at rest the bells pass each sample exactly
    // (their feedback and feed-forward terms cancel) and the shelves add exactly 0, so the
    // block takes the two gains alone, with the values the loop below would give (a zero's
    // sign aside). The filters rest meanwhile, and start from rest when a stage leaves 0 dB.
    clearFilters();
    const float* src = in[0];
    float* dst = out[0];
    for (int i = 0; i < nframes; ++i) dst[i] = src[i] * gIn * gOut;
    for (int c = 1; c < nchannels; ++c) std::copy_n(in[c], std::max(nframes, 0), out[c]);
    return;
  }

  const float kL = dbToLin(param(kBoostLow)) - 1.0f;
  const float kH = dbToLin(param(kBoostHigh)) - 1.0f;

  // The filters run on local copies so that stores to the output cannot alias their state.
  Biquad b1 = band1_;
  Biquad b2 = band2_;
  OnePole lp = lowPole_;
  OnePole hp = highPole_;
  const float* __restrict src = in[0];
  float* __restrict dst = out[0];
  for (int i = 0; i < nframes; ++i) {
    const float x = src[i] * gIn;
    const float l = lp.process(x);
    const float a = l * kL + x;
    const float y = b2.process(b1.process(a));
    const float h = hp.process(x);
    dst[i] = ((x - h) * kH + y) * gOut;
  }
  band1_ = b1;
  band2_ = b2;
  lowPole_ = lp;
  highPole_ = hp;

  for (int c = 1; c < nchannels; ++c) std::copy_n(in[c], std::max(nframes, 0), out[c]);
}

bool BuiltinEQ::flat() const {
  return param(kBoost1) == 0.0f && param(kBoost2) == 0.0f && param(kBoostLow) == 0.0f &&
         param(kBoostHigh) == 0.0f;
}

void BuiltinEQ::clearFilters() {
  band1_.reset();
  band2_.reset();
  lowPole_.reset();
  highPole_.reset();
}

void BuiltinEQ::clear() {
  clearFilters();
  dirty_ = true;
}

}  // namespace brellow
