// Loudness (ITU-R BS.1770: K-weighting, 400 ms blocks, absolute and relative gates), sample and
// true peak, and levelling a chain towards its loudness target.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "chain.h"

namespace brellow {

namespace {

// K-weighting at 48 kHz: a high shelf, then a high-pass (direct form I, double precision).
constexpr double kShelfB0 = 1.53512485958697, kShelfB1 = -2.69169618940638,
                 kShelfB2 = 1.19839281085285, kShelfA1 = -1.69065929318241,
                 kShelfA2 = 0.73248077497263;
constexpr double kHighPassB0 = 1.0, kHighPassB1 = -2.0, kHighPassB2 = 1.0,
                 kHighPassA1 = -1.99004745483398, kHighPassA2 = 0.99007225036621;

constexpr int kBlockFrames = 19200;  // 400 ms at 48 kHz
constexpr int kHopFrames = 4800;     // 75 % overlap
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr double kSilenceLufs = -120.0;

double loudnessOf(double power) { return -0.691 + 10.0 * std::log10(power); }

// The true-peak interpolation filter: 4 phases of 12 taps. Phase 2 is phase 1 reversed and
// phase 3 is phase 0 reversed.
constexpr std::array<double, 12> kPhase0 = {
    0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000,
    -0.0594482421875, 0.1373291015625, 0.9721679687500, -0.1022949218750,
    0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500};
constexpr std::array<double, 12> kPhase1 = {
    -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250,
    -0.1665039062500, 0.4650878906250, 0.7797851562500, -0.2003173828125,
    0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375};

constexpr std::array<double, 12> reversed(const std::array<double, 12>& taps) {
  std::array<double, 12> out{};
  for (std::size_t k = 0; k < 12; ++k) out[k] = taps[11 - k];
  return out;
}

constexpr std::array<std::array<double, 12>, 4> kTruePeakPhases = {kPhase0, kPhase1,
                                                                   reversed(kPhase1),
                                                                   reversed(kPhase0)};

}  // namespace

double Chain::kWeightedPower(const float* samples, int count, KState& state, int stride) {
  if (count <= 0) return 0.0;
  KState s = state;
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    const double x = samples[static_cast<std::ptrdiff_t>(i) * stride];
    const double y = kShelfB0 * x + kShelfB1 * s.x1 + kShelfB2 * s.x2 - kShelfA1 * s.y1 -
                     kShelfA2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    const double z = kHighPassB0 * y + kHighPassB1 * s.u1 + kHighPassB2 * s.u2 -
                     kHighPassA1 * s.z1 - kHighPassA2 * s.z2;
    s.u2 = s.u1;
    s.u1 = y;
    s.z2 = s.z1;
    s.z1 = z;
    sum += z * z;
  }
  state = s;
  return sum;
}

double Chain::measureLoudness(float* const* channels, int frames, int numChannels) const {
  if (frames < 1 || numChannels < 1) return kSilenceLufs;
  const bool stereo = numChannels >= 2;
  const float* left = channels[0];
  const float* right = stereo ? channels[1] : channels[0];

  // Other rates are brought to 48 kHz by linear interpolation, so the 48 kHz K-weighting
  // coefficients hold.
  std::vector<float> convertedLeft, convertedRight;
  if (std::fabs(sampleRate - 48000.0) > 1.0) {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return kSilenceLufs;
    const double r = 48000.0 / sampleRate;
    const double length = std::trunc(static_cast<double>(frames) * r);
    if (length < 1.0) return kSilenceLufs;
    if (length > std::numeric_limits<int>::max()) return kSilenceLufs;  // beyond any buffer
    const auto n = static_cast<std::size_t>(length);
    convertedLeft.resize(n);
    if (stereo) convertedRight.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double pos = static_cast<double>(i) / r;
      const auto k = static_cast<std::size_t>(pos);
      const std::size_t k2 = std::min<std::size_t>(k + 1, static_cast<std::size_t>(frames) - 1);
      const double f = pos - static_cast<double>(k);
      convertedLeft[i] = static_cast<float>(left[k] * (1.0 - f) + left[k2] * f);
      if (stereo) convertedRight[i] = static_cast<float>(right[k] * (1.0 - f) + right[k2] * f);
    }
    left = convertedLeft.data();
    right = stereo ? convertedRight.data() : left;
    frames = static_cast<int>(n);
  }

  // The mean power of a span is the sum of both channels' K-weighted squares over its frames
  // (left and right each weigh 1.0); a single channel counts alone.
  auto spanPower = [&](int start, int count) {
    KState leftState, rightState;
    double sum = kWeightedPower(left + start, count, leftState, 1);
    if (stereo) sum += kWeightedPower(right + start, count, rightState, 1);
    return sum / count;
  };

  if (frames < kBlockFrames) {
    const double power = spanPower(0, frames);
    return power > 0.0 ? loudnessOf(power) : kSilenceLufs;
  }

  std::vector<double> blockPowers;
  for (int start = 0; start + kBlockFrames <= frames; start += kHopFrames)
    blockPowers.push_back(spanPower(start, kBlockFrames));

  auto gatedMean = [&](double thresholdLufs) {
    double sum = 0.0;
    int kept = 0;
    for (double p : blockPowers) {
      if (p > 0.0 && loudnessOf(p) > kAbsoluteGateLufs && loudnessOf(p) > thresholdLufs) {
        sum += p;
        ++kept;
      }
    }
    return kept > 0 ? sum / kept : 0.0;
  };

  const double absoluteMean = gatedMean(kAbsoluteGateLufs);
  if (absoluteMean <= 0.0) return kSilenceLufs;
  const double relativeMean = gatedMean(loudnessOf(absoluteMean) + kRelativeGateLu);
  return relativeMean > 0.0 ? loudnessOf(relativeMean) : kSilenceLufs;
}

double Chain::measurePeakDb(float* const* channels, int frames, int numChannels) const {
  float peak = 0.0f;
  for (int c = 0; c < numChannels; ++c)
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(channels[c][i]));
  return 20.0 * std::log10(std::max(static_cast<double>(peak), 1e-9));
}

double Chain::measureTruePeak(float* const* channels, int frames, int numChannels) const {
  // Four times oversampled through the interpolation filter; the filter's memory is flushed
  // with zeros after the last sample so that the end of the buffer is interpolated too.
  double peak = 0.0;
  for (int c = 0; c < numChannels && frames > 0; ++c) {
    std::array<double, 12> history{};  // history[k] = x[n - k]
    const float* x = channels[c];
    for (int n = 0; n < frames + 11; ++n) {
      std::copy_backward(history.begin(), history.end() - 1, history.end());
      history[0] = n < frames ? x[n] : 0.0;
      for (const auto& taps : kTruePeakPhases) {
        double y = 0.0;
        for (std::size_t k = 0; k < 12; ++k) y += taps[k] * history[k];
        peak = std::max(peak, std::fabs(y));
      }
    }
  }
  return 20.0 * std::log10(std::max(peak, 1e-9));
}

double Chain::autoLevel(double measuredLufs) {
  if (slots.empty()) return 0.0;
  const double delta = targetLufs - measuredLufs;
  const double makeup = std::clamp(delta - 3.0, 0.0, 6.0);
  const double inputGain = std::clamp(delta - makeup, -6.0, 6.0);
  for (ChainSlot& slot : slots) {
    if (slot.id == "zcp2" && makeup > 0.0 && !slot.plugins.empty()) {
      const float current = slot.plugins[0]->getParam("Makeup");
      const auto value = static_cast<float>(makeup + current);
      for (auto& plugin : slot.plugins) plugin->setParam("Makeup", value);
    } else if (slot.id == "zmx2") {
      for (auto& plugin : slot.plugins) plugin->setParam("Input Gain", static_cast<float>(inputGain));
    }
  }
  return inputGain;
}

}  // namespace brellow
