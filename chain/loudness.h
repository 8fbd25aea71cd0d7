#pragma once
// Loudness and peaks of planar float audio, as ITU-R BS.1770-4 defines them: K-weighted,
// gated integrated loudness in LUFS, true peak in dBTP and sample peak in dBFS.

#include <array>
#include <vector>

namespace brellow {

// Measures a stream of audio added block by block. The K-weighting filters are designed for
// the meter's own sample rate (a high shelf and a high-pass, by the bilinear transform with
// pre-warping; at 48 kHz they are the standard's coefficients) and run without a break over
// everything added. Loudness comes from gating blocks of 400 ms with 75 % overlap, an absolute
// gate at -70 LUFS and a relative gate 10 LU below the absolutely gated loudness; left and
// right each weigh 1.0, so two identical channels read 3 dB louder than one. Only whole 100 ms
// steps count: a stream shorter than 400 ms has no gating block.
//
// Not thread-safe; allocates one value per 100 ms of audio added.
class LoudnessMeter {
 public:
  // One second-order section: y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2].
  struct Coefficients {
    double b0, b1, b2, a1, a2;
  };
  // The K-weighting filter at `sampleRate` Hz: the high shelf, then the high-pass.
  static std::array<Coefficients, 2> kWeighting(double sampleRate);

  // channels: 1 or 2; sampleRate in Hz (8000..384000).
  LoudnessMeter(double sampleRate, int channels);
  // Adds `frames` frames of planar audio; may be called block by block.
  void add(const float* const* channels, int frames);
  double integratedLufs() const;  // BS.1770 gated loudness; -120 when nothing passes the gates
  double truePeakDb() const;      // dBTP, largest over the channels; -180 for silence
  double samplePeakDb() const;    // dBFS, largest over the channels; -180 for silence

 private:
  // One second-order section in direct form I, double precision.
  struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double process(double x);
  };
  struct Channel {
    Section shelf;
    Section highPass;
    std::array<double, 12> history{};  // the last 12 samples for the true-peak filter
    int next = 0;                      // where the next sample goes in `history`
  };

  void addTruePeak(Channel& channel, double x);

  int channels_;
  int stepFrames_;   // 100 ms in frames: one quarter of a gating block
  int phaseStride_;  // true peak: every phase of the 4x filter (1), every other (2), none
  std::array<Channel, 2> state_;
  double stepEnergy_ = 0.0;            // K-weighted squares summed over the channels in this step
  int stepFill_ = 0;                   // frames in this step so far
  std::array<double, 3> lastSteps_{};  // the energies of the three steps before this one
  int stepsDone_ = 0;
  std::vector<double> blockPowers_;  // mean square of each complete gating block
  double samplePeak_ = 0.0;
  double truePeak_ = 0.0;
};

}  // namespace brellow
