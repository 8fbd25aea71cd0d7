#include "builtin_dynamics.h"

#include <algorithm>
#include <cmath>

#include "builtin.h"
#include "channel_dispatch.h"
#include "primitives.h"

namespace brellow {

namespace {

const ParamTable<BuiltinGate, 6> kGateParams = {{
    {"att", "Attack", 0.1f, 500.0f, 2.0f, &BuiltinGate::attackMs},
    {"rel", "Release", 0.1f, 500.0f, 150.0f, &BuiltinGate::releaseMs},
    {"thr", "Threshold", -60.0f, 0.0f, -50.0f, &BuiltinGate::thresholdDb},
    {"mak", "Makeup", -30.0f, 30.0f, 0.0f, &BuiltinGate::makeupDb},
    {"close", "Max gate close", -50.0f, 0.0f, -40.0f, &BuiltinGate::maxCloseDb},
    {"mode", "Mode open/shut", 0.0f, 1.0f, 0.0f, &BuiltinGate::mode},
}};

const ParamTable<BuiltinComp, 7> kCompParams = {{
    {"att", "Attack", 0.1f, 100.0f, 10.0f, &BuiltinComp::attackMs},
    {"rel", "Release", 1.0f, 500.0f, 120.0f, &BuiltinComp::releaseMs},
    {"kn", "Knee", 0.0f, 8.0f, 3.0f, &BuiltinComp::kneeDb},
    {"rat", "Ratio", 1.0f, 20.0f, 3.0f, &BuiltinComp::ratio},
    {"thr", "Threshold", -80.0f, 0.0f, -20.0f, &BuiltinComp::thresholdDb},
    {"mak", "Makeup", 0.0f, 30.0f, 4.0f, &BuiltinComp::makeupDb},
    {"stereodet", "Stereo Detection", 0.0f, 1.0f, 1.0f, &BuiltinComp::stereoDetect},
}};

const ParamTable<BuiltinLimiter, 3> kLimiterParams = {{
    {"rel", "Release", 1.0f, 100.0f, 25.0f, &BuiltinLimiter::releaseMs},
    {"gain", "Input Gain", -20.0f, 20.0f, 0.0f, &BuiltinLimiter::inputGainDb},
    {"thresh", "Threshold", -30.0f, 0.0f, -1.0f, &BuiltinLimiter::thresholdDb},
}};

}  // namespace

// ---- gate ----

std::vector<ParamInfo> BuiltinGate::parameters() const { return describeParams(kGateParams); }

bool BuiltinGate::setParam(const std::string& key, float value) {
  return setTableParam(*this, kGateParams, key, value);
}

float BuiltinGate::getParam(const std::string& key) const {
  return getTableParam(*this, kGateParams, key);
}

void BuiltinGate::process(float* const* in, float* const* out, int nframes, int nchannels) {
  const float aC = smoothCoef(attackMs, sampleRate);
  const float rC = smoothCoef(releaseMs, sampleRate);
  const float thr = dbToLin(thresholdDb);
  const float floor = dbToLin(maxCloseDb);
  const float mk = dbToLin(makeupDb);
  const bool held = mode >= 0.5f;

  float g = gain;
  detail::withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    for (int i = 0; i < nframes; ++i) {
      float peak = 0.0f;
      for (int c = 0; c < nch; ++c) peak = std::max(peak, std::fabs(in[c][i]));
      const float target = held ? 1.0f : (thr <= peak ? 1.0f : floor);
      const float coef = target < g ? rC : aC;
      g = g + (target - g) * coef;
      for (int c = 0; c < nch; ++c) out[c][i] = in[c][i] * g * mk;
    }
  });
  gain = g;
}

void BuiltinGate::reset(double newSampleRate, int /*blockSize*/) {
  sampleRate = newSampleRate;
  gain = 1.0f;
}

// ---- compressor ----

std::vector<ParamInfo> BuiltinComp::parameters() const { return describeParams(kCompParams); }

bool BuiltinComp::setParam(const std::string& key, float value) {
  return setTableParam(*this, kCompParams, key, value);
}

float BuiltinComp::getParam(const std::string& key) const {
  return getTableParam(*this, kCompParams, key);
}

void BuiltinComp::process(float* const* in, float* const* out, int nframes, int nchannels) {
  const float aC = smoothCoef(attackMs, sampleRate);
  const float rC = smoothCoef(releaseMs, sampleRate);
  const float mk = dbToLin(makeupDb);
  const float thr = thresholdDb;
  const float knee = kneeDb;
  const float halfKnee = 0.5f * knee;
  const float twoKnee = 2.0f * knee;
  const float slope = 1.0f - 1.0f / ratio;
  // Peaks at or below the detector's floor (silence) all have the floor's level.
  constexpr float kFloor = 1e-6f;
  const float floorLevel = linToDb(kFloor);

  float env = envDb;
  float gr = gainReductionDb;
  detail::withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    for (int i = 0; i < nframes; ++i) {
      float peak = 0.0f;
      for (int c = 0; c < nch; ++c) peak = std::max(peak, std::fabs(in[c][i]));
      const float level = peak <= kFloor ? floorLevel : linToDb(peak);
      env = env + (level - env) * (env < level ? aC : rC);

      float over = env - thr;
      float target = 0.0f;
      if (over > 0.0f) {
        if (knee > over) {
          const float t = over + halfKnee;
          over = t * t / twoKnee;
        }
        target = -slope * over;
      }
      gr = gr + (target - gr) * (target < gr ? aC : rC);

      const float g = (std::fabs(gr) < kUnityGainDb ? 1.0f : dbToLin(gr)) * mk;
      for (int c = 0; c < nch; ++c) out[c][i] = in[c][i] * g;
    }
  });
  envDb = env;
  gainReductionDb = gr;
}

void BuiltinComp::reset(double newSampleRate, int /*blockSize*/) {
  sampleRate = newSampleRate;
  envDb = -120.0f;
  gainReductionDb = 0.0f;
}

// ---- limiter ----

std::vector<ParamInfo> BuiltinLimiter::parameters() const {
  return describeParams(kLimiterParams);
}

bool BuiltinLimiter::setParam(const std::string& key, float value) {
  return setTableParam(*this, kLimiterParams, key, value);
}

float BuiltinLimiter::getParam(const std::string& key) const {
  return getTableParam(*this, kLimiterParams, key);
}

void BuiltinLimiter::process(float* const* in, float* const* out, int nframes, int nchannels) {
  const float rC = smoothCoef(releaseMs, sampleRate);
  const float gIn = dbToLin(inputGainDb);
  const float ceiling = dbToLin(thresholdDb);

  float g = gain;
  detail::withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    for (int i = 0; i < nframes; ++i) {
      float peak = 0.0f;
      for (int c = 0; c < nch; ++c) peak = std::max(peak, std::fabs(in[c][i] * gIn));
      const float target = peak > ceiling ? ceiling / peak : 1.0f;
      if (g > target) {
        g = target;
      } else {
        g = g + (target - g) * rC;
      }
      for (int c = 0; c < nch; ++c) out[c][i] = in[c][i] * gIn * g;
    }
  });
  gain = g;
}

void BuiltinLimiter::reset(double newSampleRate, int /*blockSize*/) {
  sampleRate = newSampleRate;
  gain = 1.0f;
}

}  // namespace brellow
