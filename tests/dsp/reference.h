#pragma once
// Double-precision models of the built-in processors and test-signal helpers. The models follow
// the processors' published formulas with every coefficient and every sample kept in double,
// so comparing against them checks the float implementations' formulas and order of steps
// without sharing any of their code.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace brellow::test {

constexpr double kTwoPi = 6.283185307179586;

inline double refDbToLin(double dB) { return std::pow(10.0, dB / 20.0); }
inline double refLinToDb(double x) { return 20.0 * std::log10(std::max(x, 1e-6)); }
inline double refSmooth(double ms, double rate) {
  return ms <= 0.0 ? 1.0 : 1.0 - std::exp(-1.0 / (rate * ms / 1000.0));
}

struct RefBiquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  void peaking(double f, double q, double gainDb, double rate) {
    const double w0 = kTwoPi * f / rate, A = std::pow(10.0, gainDb / 40.0);
    const double alpha = std::sin(w0) / (2.0 * q), a0 = 1.0 + alpha / A;
    b0 = (1.0 + alpha * A) / a0;
    b1 = a1 = -2.0 * std::cos(w0) / a0;
    b2 = (1.0 - alpha * A) / a0;
    a2 = (1.0 - alpha / A) / a0;
  }
  void bandpass(double f, double q, double rate) {
    const double w0 = kTwoPi * f / rate, alpha = std::sin(w0) / (2.0 * q), a0 = 1.0 + alpha;
    b0 = alpha / a0;
    b1 = 0.0;
    b2 = -alpha / a0;
    a1 = -2.0 * std::cos(w0) / a0;
    a2 = (1.0 - alpha) / a0;
  }
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

struct RefOnePole {
  double state = 0, coeff = 0;
  void cutoff(double f, double rate) { coeff = (1.0 / rate) / (1.0 / (kTwoPi * f) + 1.0 / rate); }
  double run(double x) { return state += coeff * (x - state); }
};

// Planar test signal: one vector per channel.
using Signal = std::vector<std::vector<double>>;

// A sine of `amp` at `freq` Hz, `frames` long.
inline std::vector<double> sine(double freq, double amp, int frames, double rate = 48000.0) {
  std::vector<double> s(frames);
  for (int i = 0; i < frames; ++i) s[i] = amp * std::sin(kTwoPi * freq * i / rate);
  return s;
}

// Runs a float processor over `in` in blocks of `block` frames and returns its output.
template <class Processor>
Signal runFloat(Processor& p, const Signal& in, int block = 256) {
  const int nch = static_cast<int>(in.size());
  const int frames = nch > 0 ? static_cast<int>(in[0].size()) : 0;
  std::vector<std::vector<float>> fin(nch), fout(nch, std::vector<float>(frames));
  for (int c = 0; c < nch; ++c) fin[c].assign(in[c].begin(), in[c].end());
  for (int start = 0; start < frames; start += block) {
    const int n = std::min(block, frames - start);
    std::vector<float*> ip(nch), op(nch);
    for (int c = 0; c < nch; ++c) {
      ip[c] = fin[c].data() + start;
      op[c] = fout[c].data() + start;
    }
    p.process(ip.data(), op.data(), n, nch);
  }
  Signal out(nch);
  for (int c = 0; c < nch; ++c) out[c].assign(fout[c].begin(), fout[c].end());
  return out;
}

// Sets every (key, value) pair on `p`; false when `p` refused any of the keys.
template <class Processor>
bool setParams(Processor& p, std::initializer_list<std::pair<const char*, float>> settings) {
  bool known = true;
  for (const auto& [key, value] : settings) known = p.setParam(key, value) && known;
  return known;
}

// The gain curve of the compressor and the de-esser: knee width (dB), ratio (n:1), threshold (dB).
struct Curve {
  float knee, ratio, thr;
};

// Sets `curve` through the "Knee", "Ratio" and "Threshold" parameters of `p`.
template <class Processor>
bool setCurve(Processor& p, const Curve& curve) {
  return setParams(p, {{"Knee", curve.knee}, {"Ratio", curve.ratio}, {"Threshold", curve.thr}});
}

// Largest magnitude of `s` over frames [from, to).
inline double peakOf(const std::vector<double>& s, int from, int to) {
  double p = 0.0;
  for (int i = from; i < to; ++i) p = std::max(p, std::fabs(s[i]));
  return p;
}

// Largest absolute difference between two signals of the same shape.
inline double maxDiff(const Signal& a, const Signal& b) {
  double d = 0.0;
  for (size_t c = 0; c < a.size(); ++c) {
    for (size_t i = 0; i < a[c].size(); ++i) d = std::max(d, std::fabs(a[c][i] - b[c][i]));
  }
  return d;
}

}  // namespace brellow::test
