// The loudness meter against the reference signals of the loudness standard, its gating
// blocks, streaming, sample and true peak.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain/loudness.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine at `dbfs` (peak) and `hz`, appended to `out`.
void appendSine(std::vector<float>& out, double seconds, double dbfs, double hz,
                double rate = 48000.0, double phase = 0.0) {
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  const long n = std::lround(seconds * rate);
  const std::size_t start = out.size();
  for (long i = 0; i < n; ++i)
    out.push_back(static_cast<float>(
        amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(start + i) / rate + phase)));
}

// The meter's readings of `samples` on both channels (or on one), added in one go.
struct Reading {
  double lufs, truePeak, samplePeak;
};

Reading measure(const std::vector<float>& samples, int channels, double rate = 48000.0) {
  brellow::LoudnessMeter meter(rate, channels);
  const float* ch[2] = {samples.data(), samples.data()};
  meter.add(ch, static_cast<int>(samples.size()));
  return {meter.integratedLufs(), meter.truePeakDb(), meter.samplePeakDb()};
}

double stereo(const std::vector<float>& samples) { return measure(samples, 2).lufs; }
double mono(const std::vector<float>& samples) { return measure(samples, 1).lufs; }

}  // namespace

TEST(Loudness, A997HzFullScaleSineReadsZeroOnTwoChannelsAndMinus3OnOne) {
  std::vector<float> sine;
  appendSine(sine, 1.0, 0.0, 997.0);
  EXPECT_NEAR(stereo(sine), 0.0, 0.01);
  EXPECT_NEAR(mono(sine), -3.01, 0.01);
  // Under 400 ms there is no gating block to measure.
  std::vector<float> short_;
  appendSine(short_, 0.3, 0.0, 997.0);
  EXPECT_EQ(stereo(short_), -120.0);
}

TEST(Loudness, ReferenceProgrammesOfTheStandardMeasureMinus23) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> parts;  // seconds, dBFS of a 1 kHz sine
  };
  const Case cases[] = {
      {"steady", {{20, -23}}},
      {"relative gate", {{10, -36}, {60, -23}, {10, -36}}},
      {"absolute gate", {{10, -72}, {60, -23}, {10, -72}}},
  };
  for (const Case& c : cases) {
    std::vector<float> programme;
    for (const auto& [seconds, level] : c.parts) appendSine(programme, seconds, level, 1000.0);
    EXPECT_NEAR(stereo(programme), -23.0, 0.1) << c.what;
  }
}

TEST(Loudness, SilenceAndNothingHaveNoLevel) {
  for (std::size_t frames : {48000, 1000, 0}) {
    const Reading r = measure(std::vector<float>(frames, 0.0f), 2);
    EXPECT_EQ(r.lufs, -120.0) << frames;
    EXPECT_NEAR(r.truePeak, -180.0, 1e-9) << frames;
    EXPECT_NEAR(r.samplePeak, -180.0, 1e-9) << frames;
  }
}

TEST(Loudness, GatingBlocksLieWhollyInsideTheBuffer) {
  // Silence with a loud tail after 19200 samples: the tail only counts once a second block
  // (4800 to 24000) fits.
  for (const auto& [frames, measured] : {std::pair{23999, false}, std::pair{24000, true}}) {
    std::vector<float> buffer(static_cast<std::size_t>(frames), 0.0f);
    for (int i = 19200; i < frames; ++i)
      buffer[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(i * 0.13));
    EXPECT_EQ(stereo(buffer) > -70.0, measured) << frames;
  }
  std::vector<float> block;
  appendSine(block, 0.4, 0.0, 997.0);  // exactly one block
  EXPECT_NEAR(stereo(block), 0.0, 0.01);
}

TEST(Loudness, BlockByBlockReadsTheSameAsAllAtOnce) {
  std::vector<float> left, right;
  appendSine(left, 3.0, -20.0, 60.0);  // bass: the filters' memory matters
  appendSine(right, 3.0, -14.0, 5000.0);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] += right[i] * (i % 7000 < 3000);
  brellow::LoudnessMeter whole(48000.0, 2), parts(48000.0, 2);
  const float* all[2] = {left.data(), right.data()};
  whole.add(all, static_cast<int>(left.size()));
  for (std::size_t at = 0, n = 1; at < left.size(); at += n, n = n * 3 % 4099 + 1) {
    n = std::min(n, left.size() - at);
    const float* piece[2] = {left.data() + at, right.data() + at};
    parts.add(piece, static_cast<int>(n));
  }
  EXPECT_NEAR(parts.integratedLufs(), whole.integratedLufs(), 1e-9);
  EXPECT_EQ(parts.truePeakDb(), whole.truePeakDb());
  EXPECT_EQ(parts.samplePeakDb(), whole.samplePeakDb());
}

TEST(TruePeak, FindsPeaksBetweenSamples) {
  struct Case {
    double hz, phaseDegrees, amplitudeDb;
  };
  const Case cases[] = {
      {12000.0, 45.0, -6.0206},  // samples at -9 dBFS, true peak -6 dBTP
      {12000.0, 0.0, -6.0206},   // samples on the peaks
      {11025.0, 30.0, -1.0},    {997.0, 0.0, -3.0}, {17000.0, 60.0, -12.0},
  };
  for (const Case& c : cases) {
    std::vector<float> sine;
    appendSine(sine, 0.1, c.amplitudeDb, c.hz, 48000.0, c.phaseDegrees * kPi / 180.0);
    const double truePeak = measure(sine, 2).truePeak;
    EXPECT_LE(truePeak, c.amplitudeDb + 0.2) << c.hz << " Hz";
    EXPECT_GE(truePeak, c.amplitudeDb - 0.4) << c.hz << " Hz";
  }
  std::vector<float> quarter;
  appendSine(quarter, 0.1, -6.0206, 12000.0, 48000.0, kPi / 4);
  EXPECT_NEAR(measure(quarter, 1).samplePeak, -9.03, 0.01);
}

TEST(SamplePeak, IsTheLargestMagnitudeOfAnyChannel) {
  const std::vector<float> left = {0.1f, -0.2f, 0.05f}, right = {0.0f, 0.3f, -0.5f};
  const float* ch[2] = {left.data(), right.data()};
  brellow::LoudnessMeter both(48000.0, 2), one(48000.0, 1);
  both.add(ch, 3);
  one.add(ch, 3);
  EXPECT_NEAR(both.samplePeakDb(), -6.0206, 1e-3);
  EXPECT_NEAR(one.samplePeakDb(), -13.979, 1e-3);
}
