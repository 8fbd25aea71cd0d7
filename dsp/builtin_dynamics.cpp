#include "dsp/builtin_dynamics.h"

#include <algorithm>
#include <cmath>

#include "dsp/builtin.h"
#include "dsp/channel_dispatch.h"
#include "dsp/primitives.h"

namespace brellow {

namespace {

constexpr ParamTable<6> kGateParams = {{
    {"att", "Attack", 0.1f, 500.0f, 2.0f, "ms"},
    {"rel", "Release", 0.1f, 500.0f, 150.0f, "ms"},
    {"thr", "Threshold", -60.0f, 0.0f, -50.0f, "dB"},
    {"mak", "Makeup", -30.0f, 30.0f, 0.0f, "dB"},
    {"close", "Max gate close", -50.0f, 0.0f, -40.0f, "dB"},
    {"mode", "Mode open/shut", 0.0f, 1.0f, 0.0f, "", 1},
}};

constexpr ParamTable<7> kCompParams = {{
    {"att", "Attack", 0.1f, 100.0f, 10.0f, "ms"},
    {"rel", "Release", 1.0f, 500.0f, 120.0f, "ms"},
    {"kn", "Knee", 0.0f, 8.0f, 3.0f, "dB"},
    {"rat", "Ratio", 1.0f, 20.0f, 3.0f},
    {"thr", "Threshold", -80.0f, 0.0f, -20.0f, "dB"},
    {"mak", "Makeup", 0.0f, 30.0f, 4.0f, "dB"},
    {"stereodet", "Stereo Detection", 0.0f, 1.0f, 1.0f, "", 1},
}};

constexpr ParamTable<3> kLimiterParams = {{
    {"rel", "Release", 1.0f, 100.0f, 25.0f, "ms"},
    {"gain", "Input Gain", -20.0f, 20.0f, 0.0f, "dB"},
    {"thresh", "Threshold", -30.0f, 0.0f, -1.0f, "dB"},
}};

}  // namespace

// ---- gate ----

BuiltinGate::BuiltinGate() : Builtin("zgt2", "ZamGateX2", 2, kGateParams) {}

void BuiltinGate::render(float* const* in, float* const* out, int nframes, int nchannels) {
  const float aC = smoothCoef(param(kAttack), sampleRate_);
  const float rC = smoothCoef(param(kRelease), sampleRate_);
  const float thr = dbToLin(param(kThreshold));
  const float floor = dbToLin(param(kMaxClose));
  const float mk = dbToLin(param(kMakeup));
  const bool held = param(kMode) >= 0.5f;

  float g = gain_;
  detail::forEachFramePeak(in, nframes, nchannels, [&](int i, float peak, int nch) {
    const float target = held ? 1.0f : (thr <= peak ? 1.0f : floor);
    const float coef = target < g ? rC : aC;
    g = g + (target - g) * coef;
    for (int c = 0; c < nch; ++c) out[c][i] = in[c][i] * g * mk;
  });
  gain_ = g;
}

// ---- compressor ----

BuiltinComp::BuiltinComp() : Builtin("zcp2", "ZamCompX2", 2, kCompParams) {}

void BuiltinComp::render(float* const* in, float* const* out, int nframes, int nchannels) {
  const float aC = smoothCoef(param(kAttack), sampleRate_);
  const float rC = smoothCoef(param(kRelease), sampleRate_);
  const float mk = dbToLin(param(kMakeup));
  const float thr = param(kThreshold);
  const float knee = param(kKnee);
  const float halfKnee = 0.5f * knee;
  const float twoKnee = 2.0f * knee;
  const float slope = 1.0f - 1.0f / param(kRatio);
  // Peaks at or below 1e-6 (silence) all have the floor's level, -120 dB (see linToDb).
  float env = envDb_;
  float gr = gainReductionDb_;
  const auto toDb = [](float peak) { return linToDb(peak); };
  detail::forEachConvertedFramePeak(in, nframes, nchannels, toDb, [&](int i, float level, int nch) {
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
  });
  envDb_ = env;
  gainReductionDb_ = gr;
}

void BuiltinComp::clear() {
  envDb_ = -120.0f;
  gainReductionDb_ = 0.0f;
}

// ---- limiter ----

BuiltinLimiter::BuiltinLimiter() : Builtin("zmx2", "ZaMaximX2", 2, kLimiterParams) {}

void BuiltinLimiter::render(float* const* in, float* const* out, int nframes, int nchannels) {
  const float rC = smoothCoef(param(kRelease), sampleRate_);
  const float gIn = dbToLin(param(kInputGain));
  const float ceiling = dbToLin(param(kThreshold));

  // At rest, and no frame reaches over the ceiling: the gain stays exactly 1, and the block
  // only takes the input gain (the same products as below with g = 1). The largest peak decides
  // for all, since the input gain keeps the peaks' order.
  if (gain_ == 1.0f && !(detail::largestFramePeak(in, nframes, nchannels) * gIn > ceiling)) {
    detail::withChannelCount(nchannels, [&](auto fixed) {
      const int nch = fixed.value > 0 ? fixed.value : nchannels;
      for (int c = 0; c < nch; ++c)
        for (int i = 0; i < nframes; ++i) out[c][i] = in[c][i] * gIn;
    });
    return;
  }

  float g = gain_;
  detail::forEachFramePeak(in, nframes, nchannels, [&](int i, float inputPeak, int nch) {
    // |x| * gIn rounds like |x * gIn|, and rounding keeps the order: this is the peak after
    // the input gain, exactly.
    const float peak = inputPeak * gIn;
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (g > target) {
      g = target;
    } else {
      g = g + (target - g) * rC;
    }
    for (int c = 0; c < nch; ++c) out[c][i] = in[c][i] * gIn * g;
  });
  // In float the release approaches 1 only until (1 - g) * rC falls under half a unit in the
  // last place, where g stalls (with a 100 ms release about 1.4e-4, or 0.0012 dB, below 1). A
  // stalled gain is taken as 1, so that the blocks under the ceiling after a peak take the way
  // above again.
  if (g < 1.0f && g + (1.0f - g) * rC == g) g = 1.0f;
  gain_ = g;
}

}  // namespace brellow
