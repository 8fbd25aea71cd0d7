// Loudness and peaks (ITU-R BS.1770-4).

#include "chain/loudness.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brellow {

namespace {

// The K-weighting filter as analog prototypes: a high shelf (+4 dB) around 1682 Hz and a
// second-order high-pass at 38 Hz. With the bilinear transform pre-warped at each corner
// frequency they give the standard's 48 kHz coefficients to better than 1e-9.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfMidExponent = 0.4996667741545416;  // mid-band gain: Vh to this power
constexpr double kHighPassHz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr double kSilenceLufs = -120.0;

double loudnessOf(double power) { return -0.691 + 10.0 * std::log10(power); }
// -180 dB for silence.
double levelOf(double magnitude) { return 20.0 * std::log10(std::max(magnitude, 1e-9)); }

// 1 + K/Q + K^2 of the high-pass at `rate`: the bilinear design divides by it.
double highPassNorm(double rate) {
  const double k = std::tan(std::numbers::pi * kHighPassHz / rate);
  return 1.0 + k / kHighPassQ + k * k;
}

// The true-peak interpolation filter of the standard: 4 phases of 12 taps. Phase 2 is phase 1
// reversed and phase 3 is phase 0 reversed.
constexpr std::array<double, 12> kPhase0 = {0.0017089843750,  0.0109863281250,  -0.0196533203125,
                                            0.0332031250000,  -0.0594482421875, 0.1373291015625,
                                            0.9721679687500,  -0.1022949218750, 0.0476074218750,
                                            -0.0266113281250, 0.0148925781250,  -0.0083007812500};
constexpr std::array<double, 12> kPhase1 = {-0.0291748046875, 0.0292968750000,  -0.0517578125000,
                                            0.0891113281250,  -0.1665039062500, 0.4650878906250,
                                            0.7797851562500,  -0.2003173828125, 0.1015625000000,
                                            -0.0582275390625, 0.0330810546875,  -0.0189208984375};

constexpr std::array<double, 12> reversed(const std::array<double, 12>& taps) {
  std::array<double, 12> out{};
  for (std::size_t k = 0; k < 12; ++k) out[k] = taps[11 - k];
  return out;
}

constexpr std::array<std::array<double, 12>, 4> kTruePeakPhases = {
    kPhase0, kPhase1, reversed(kPhase1), reversed(kPhase0)};

}  // namespace

double LoudnessMeter::Section::process(double x) {
  const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

std::array<LoudnessMeter::Coefficients, 2> LoudnessMeter::kWeighting(double sampleRate) {
  Coefficients shelf{};
  {
    const double k = std::tan(std::numbers::pi * kShelfHz / sampleRate);
    const double vh = std::pow(10.0, kShelfGainDb / 20.0);
    const double vb = std::pow(vh, kShelfMidExponent);
    const double a0 = 1.0 + k / kShelfQ + k * k;
    shelf.b0 = (vh + vb * k / kShelfQ + k * k) / a0;
    shelf.b1 = 2.0 * (k * k - vh) / a0;
    shelf.b2 = (vh - vb * k / kShelfQ + k * k) / a0;
    shelf.a1 = 2.0 * (k * k - 1.0) / a0;
    shelf.a2 = (1.0 - k / kShelfQ + k * k) / a0;
  }
  Coefficients highPass{};
  {
    const double k = std::tan(std::numbers::pi * kHighPassHz / sampleRate);
    const double a0 = highPassNorm(sampleRate);
    // The standard's numerator is 1, -2, 1 at 48 kHz: its pass band lies a little above 0 dB.
    // The same pass-band gain at every rate keeps the response the same.
    highPass.b0 = highPassNorm(48000.0) / a0;
    highPass.b1 = -2.0 * highPass.b0;
    highPass.b2 = highPass.b0;
    highPass.a1 = 2.0 * (k * k - 1.0) / a0;
    highPass.a2 = (1.0 - k / kHighPassQ + k * k) / a0;
  }
  return {shelf, highPass};
}

LoudnessMeter::LoudnessMeter(double sampleRate, int channels)
    : channels_(std::clamp(channels, 1, 2)),
      stepFrames_(std::max(1, static_cast<int>(std::lround(sampleRate * 0.1)))),
      phaseStride_(sampleRate < 96000.0     ? 1
                   : sampleRate <= 192000.0 ? 2
                                            : 0) {
  const std::array<Coefficients, 2> k = kWeighting(sampleRate);
  auto section = [](const Coefficients& c) {
    Section s;
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    s.a1 = c.a1;
    s.a2 = c.a2;
    return s;
  };
  for (Channel& channel : state_) {
    channel.shelf = section(k[0]);
    channel.highPass = section(k[1]);
  }
}

void LoudnessMeter::addTruePeak(Channel& channel, double x) {
  channel.history[static_cast<std::size_t>(channel.next)] = x;
  channel.next = (channel.next + 1) % 12;
  if (phaseStride_ == 0) return;
  for (std::size_t p = 0; p < kTruePeakPhases.size(); p += static_cast<std::size_t>(phaseStride_)) {
    const std::array<double, 12>& taps = kTruePeakPhases[p];
    double y = 0.0;
    // taps[k] weighs the sample k steps back.
    int index = channel.next;
    for (std::size_t k = 0; k < 12; ++k) {
      index = index == 0 ? 11 : index - 1;
      y += taps[k] * channel.history[static_cast<std::size_t>(index)];
    }
    truePeak_ = std::max(truePeak_, std::fabs(y));
  }
}

void LoudnessMeter::add(const float* const* channels, int frames) {
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels_; ++c) {
      Channel& channel = state_[static_cast<std::size_t>(c)];
      const double x = channels[c][i];
      const double weighted = channel.highPass.process(channel.shelf.process(x));
      stepEnergy_ += weighted * weighted;
      samplePeak_ = std::max(samplePeak_, std::fabs(x));
      addTruePeak(channel, x);
    }
    if (++stepFill_ < stepFrames_) continue;
    // A 100 ms step is complete: with the three before it, it closes a gating block.
    if (stepsDone_ >= 3) {
      const double energy = stepEnergy_ + lastSteps_[0] + lastSteps_[1] + lastSteps_[2];
      blockPowers_.push_back(energy / (4.0 * stepFrames_));
    }
    lastSteps_ = {lastSteps_[1], lastSteps_[2], stepEnergy_};
    ++stepsDone_;
    stepEnergy_ = 0.0;
    stepFill_ = 0;
  }
}

double LoudnessMeter::integratedLufs() const {
  auto gatedMean = [&](double thresholdLufs) {
    double sum = 0.0;
    int kept = 0;
    for (double p : blockPowers_) {
      if (p > 0.0 && loudnessOf(p) > thresholdLufs) {
        sum += p;
        ++kept;
      }
    }
    return kept > 0 ? sum / kept : 0.0;
  };
  const double absolute = gatedMean(kAbsoluteGateLufs);
  if (absolute <= 0.0) return kSilenceLufs;
  const double relative =
      gatedMean(std::max(kAbsoluteGateLufs, loudnessOf(absolute) + kRelativeGateLu));
  return relative > 0.0 ? loudnessOf(relative) : kSilenceLufs;
}

// The interpolated samples lie between the stored ones, so the true peak is never taken below
// the sample peak.
double LoudnessMeter::truePeakDb() const { return levelOf(std::max(truePeak_, samplePeak_)); }

double LoudnessMeter::samplePeakDb() const { return levelOf(samplePeak_); }

}  // namespace brellow
