#include "builtin_eq.h"

#include <algorithm>

#include "builtin.h"

namespace brellow {

namespace {

const ParamTable<BuiltinEQ, 12> kEqParams = {{
    {"boost1", "Boost/Cut 1", -20.0f, 20.0f, 0.0f, &BuiltinEQ::boost1Db},
    {"bw1", "Bandwidth 1", 0.7f, 2.5f, 1.5f, &BuiltinEQ::bandwidth1},
    {"f1", "Frequency 1", 200.0f, 2500.0f, 1000.0f, &BuiltinEQ::freq1Hz},
    {"boost2", "Boost/Cut 2", -20.0f, 20.0f, 0.0f, &BuiltinEQ::boost2Db},
    {"bw2", "Bandwidth 2", 0.7f, 2.5f, 1.5f, &BuiltinEQ::bandwidth2},
    {"f2", "Frequency 2", 600.0f, 7000.0f, 3000.0f, &BuiltinEQ::freq2Hz},
    {"boostl", "Boost/Cut L", -20.0f, 20.0f, 0.0f, &BuiltinEQ::boostLowDb},
    {"fl", "Frequency L", 40.0f, 600.0f, 250.0f, &BuiltinEQ::freqLowHz},
    {"boosth", "Boost/Cut H", -20.0f, 20.0f, 0.0f, &BuiltinEQ::boostHighDb},
    {"fh", "Frequency H", 1500.0f, 22000.0f, 8000.0f, &BuiltinEQ::freqHighHz},
    {"outputgain", "Output gain", -20.0f, 20.0f, 0.0f, &BuiltinEQ::outputGainDb},
    {"inputgain", "Input gain", -20.0f, 20.0f, 0.0f, &BuiltinEQ::inputGainDb},
}};

}  // namespace

std::vector<ParamInfo> BuiltinEQ::parameters() const { return describeParams(kEqParams); }

bool BuiltinEQ::setParam(const std::string& key, float value) {
  if (!setTableParam(*this, kEqParams, key, value)) return false;
  dirty = true;
  return true;
}

float BuiltinEQ::getParam(const std::string& key) const {
  return getTableParam(*this, kEqParams, key);
}

void BuiltinEQ::rebuild() {
  band1.setPeaking(freq1Hz, bandwidth1, boost1Db, sampleRate);
  band2.setPeaking(freq2Hz, bandwidth2, boost2Db, sampleRate);
  lowPole.setCutoff(freqLowHz, sampleRate);
  highPole.setCutoff(freqHighHz, sampleRate);
  dirty = false;
}

void BuiltinEQ::process(float* const* in, float* const* out, int nframes, int nchannels) {
  if (dirty) rebuild();
  if (nchannels < 1) return;

  const float gIn = dbToLin(inputGainDb);
  const float gOut = dbToLin(outputGainDb);
  const float kL = dbToLin(boostLowDb) - 1.0f;
  const float kH = dbToLin(boostHighDb) - 1.0f;

  // The filters run on local copies so that stores to the output cannot alias their state.
  Biquad b1 = band1;
  Biquad b2 = band2;
  OnePole lp = lowPole;
  OnePole hp = highPole;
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
  band1 = b1;
  band2 = b2;
  lowPole = lp;
  highPole = hp;

  for (int c = 1; c < nchannels; ++c) std::copy_n(in[c], std::max(nframes, 0), out[c]);
}

void BuiltinEQ::reset(double newSampleRate, int /*blockSize*/) {
  sampleRate = newSampleRate;
  band1.reset();
  band2.reset();
  lowPole.reset();
  highPole.reset();
  dirty = true;
}

}  // namespace brellow
