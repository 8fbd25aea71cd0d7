// The loudness meter against the standard's filter, the reference signals of the loudness
// standard at several rates, tones and noise at every rate against the K-curve, its gating
// blocks, streaming, sample and true peak.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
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

double stereo(const std::vector<float>& samples, double rate = 48000.0) {
  return measure(samples, 2, rate).lufs;
}
double mono(const std::vector<float>& samples, double rate = 48000.0) {
  return measure(samples, 1, rate).lufs;
}

// The power gain |H(f)|^2 of the K-weighting filter at `hz` for audio at `rate`, from the
// filter's analog definition: a high shelf of +4 dB around 1682 Hz and a second-order
// high-pass at 38 Hz, each brought to the rate by the bilinear transform pre-warped at its own
// corner (at 48 kHz this is the standard's digital filter). The high-pass keeps the pass-band
// gain of the standard's 48 kHz numerator 1, -2, 1.
double kCurvePower(double hz, double rate) {
  constexpr double kShelfHz = 1681.974450955533, kShelfDb = 3.999843853973347;
  constexpr double kShelfQ = 0.7071752369554196, kShelfMid = 0.4996667741545416;
  constexpr double kPassHz = 38.13547087602444, kPassQ = 0.5003270373238773;
  auto warped = [&](double corner) {
    return std::tan(kPi * hz / rate) / std::tan(kPi * corner / rate);  // in units of the corner
  };
  const std::complex<double> s(0.0, warped(kShelfHz));
  const double vh = std::pow(10.0, kShelfDb / 20.0);
  const double vb = std::pow(vh, kShelfMid);
  const std::complex<double> shelf =
      (vh * s * s + vb * s / kShelfQ + 1.0) / (s * s + s / kShelfQ + 1.0);
  const std::complex<double> p(0.0, warped(kPassHz));
  const double k48 = std::tan(kPi * kPassHz / 48000.0);
  const double passGain = 1.0 + k48 / kPassQ + k48 * k48;
  const std::complex<double> pass = passGain * p * p / (p * p + p / kPassQ + 1.0);
  return std::norm(shelf * pass);
}

double loudnessOfPower(double power) { return -0.691 + 10.0 * std::log10(power); }

// `seconds` of tones at `hz` with peak amplitudes `amplitudes` and random phases (seeded).
std::vector<float> tones(const std::vector<double>& hz, const std::vector<double>& amplitudes,
                         double seconds, double rate) {
  const long frames = std::lround(seconds * rate);
  std::vector<double> sum(static_cast<std::size_t>(frames), 0.0);
  std::mt19937 random(1770);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  for (std::size_t t = 0; t < hz.size(); ++t) {
    // A rotating phasor, renormalised now and then, instead of a sine per sample.
    const std::complex<double> step = std::polar(1.0, 2.0 * kPi * hz[t] / rate);
    std::complex<double> z = std::polar(amplitudes[t], phase(random));
    for (long i = 0; i < frames; ++i) {
      sum[static_cast<std::size_t>(i)] += z.imag();
      z *= step;
      if ((i & 4095) == 4095) z *= amplitudes[t] / std::abs(z);
    }
  }
  return std::vector<float>(sum.begin(), sum.end());
}

}  // namespace

TEST(KWeighting, ReproducesTheStandards48kHzCoefficients) {
  const auto k = brellow::LoudnessMeter::kWeighting(48000.0);
  EXPECT_NEAR(k[0].b0, 1.53512485958697, 1e-8);
  EXPECT_NEAR(k[0].b1, -2.69169618940638, 1e-8);
  EXPECT_NEAR(k[0].b2, 1.19839281085285, 1e-8);
  EXPECT_NEAR(k[0].a1, -1.69065929318241, 1e-8);
  EXPECT_NEAR(k[0].a2, 0.73248077421585, 1e-8);
  EXPECT_NEAR(k[1].b0, 1.0, 1e-8);
  EXPECT_NEAR(k[1].b1, -2.0, 1e-8);
  EXPECT_NEAR(k[1].b2, 1.0, 1e-8);
  EXPECT_NEAR(k[1].a1, -1.99004745483398, 1e-8);
  EXPECT_NEAR(k[1].a2, 0.99007225036621, 1e-8);
}

TEST(Loudness, TonesAndNoiseAtEveryRateReadWhatTheKCurveGives) {
  for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0,
                      96000.0, 176400.0, 192000.0, 384000.0}) {
    // Single tones at -20 dBFS from 20 Hz to 0.45 times the rate: a tone's mean square is
    // half its peak squared.
    for (double hz : {20.0, 100.0, 1000.0, 0.25 * rate, 0.45 * rate}) {
      const double amplitude = 0.1;
      const std::vector<float> tone = tones({hz}, {amplitude}, 3.0, rate);
      const double expected = loudnessOfPower(amplitude * amplitude / 2.0 * kCurvePower(hz, rate));
      EXPECT_NEAR(mono(tone, rate), expected, 0.05) << rate << " Hz rate, tone " << hz;
    }
    // Noise as many tones on a 10 Hz grid (every 100 ms step holds whole periods of all of
    // them and of their differences, so their powers add exactly), equally strong (white) or
    // falling 3 dB per octave (pink), up to 0.45 times the rate.
    std::vector<double> grid;
    const double top = std::floor(0.045 * rate) * 10.0;
    for (int i = 0; i < 60; ++i)
      grid.push_back(std::round((20.0 + (top - 20.0) * i / 59.0) / 10.0) * 10.0);
    for (bool pink : {false, true}) {
      std::vector<double> amplitudes;
      double power = 0.0;
      for (double hz : grid) {
        amplitudes.push_back(0.02 * (pink ? std::sqrt(1000.0 / hz) : 1.0));
        power += amplitudes.back() * amplitudes.back() / 2.0 * kCurvePower(hz, rate);
      }
      const std::vector<float> noise = tones(grid, amplitudes, 3.0, rate);
      EXPECT_NEAR(mono(noise, rate), loudnessOfPower(power), 0.05)
          << rate << " Hz rate, " << (pink ? "pink" : "white") << " noise";
    }
  }
}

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

TEST(Loudness, TheEbuTestCasesOneToFiveAtThreeRates) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> parts;  // seconds, dBFS of a 1 kHz sine
    double lufs;
  };
  const Case cases[] = {
      {"1: steady at -23", {{20, -23}}, -23.0},
      {"2: steady at -33", {{20, -33}}, -33.0},
      {"3: relative gate", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
      {"4: absolute gate", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
      {"5: three levels", {{20.1, -26}, {20.1, -20}, {20.1, -26}}, -23.0},
  };
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (const Case& c : cases) {
      std::vector<float> programme;
      for (const auto& [seconds, level] : c.parts)
        appendSine(programme, seconds, level, 1000.0, rate);
      EXPECT_NEAR(stereo(programme, rate), c.lufs, 0.1) << c.what << " at " << rate;
    }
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
