#pragma once
// The three built-in stereo dynamics processors: gate ("zgt2", "ZamGateX2"), compressor
// ("zcp2", "ZamCompX2") and limiter ("zmx2", "ZaMaximX2"). Each processes every channel it is
// given with one gain shared by all of them, detected from the sample peak across channels.
// Attack and release coefficients and linear gains are derived from the parameters at the
// start of each block, so a parameter change applies from the next block. Each instance is
// driven by one thread at a time and allocates nothing while processing.

#include <string>
#include <vector>

#include "plugin.h"

namespace brellow {

class BuiltinGate final : public IPlugin {
 public:
  std::string id() const override { return "zgt2"; }
  std::string name() const override { return "ZamGateX2"; }
  int numChannels() const override { return 2; }
  std::vector<ParamInfo> parameters() const override;
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Stores the rate and opens the gate fully (gain 1).
  void reset(double sampleRate, int blockSize) override;
  bool isBuiltin() const override { return true; }

  double sampleRate = 48000.0;  // Hz
  float thresholdDb = -50.0f;   // the gate opens when a sample reaches this level, dB
  float attackMs = 2.0f;        // opening time
  float releaseMs = 150.0f;     // closing time
  float maxCloseDb = -40.0f;    // gain of the closed gate, dB
  float makeupDb = 0.0f;        // output gain, dB
  float mode = 0.0f;            // >= 0.5 holds the gate open
  float gain = 1.0f;            // current linear gain
};

class BuiltinComp final : public IPlugin {
 public:
  std::string id() const override { return "zcp2"; }
  std::string name() const override { return "ZamCompX2"; }
  int numChannels() const override { return 2; }
  std::vector<ParamInfo> parameters() const override;
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Stores the rate; detector back to -120 dB, no gain reduction.
  void reset(double sampleRate, int blockSize) override;
  bool isBuiltin() const override { return true; }

  double sampleRate = 48000.0;  // Hz
  float attackMs = 10.0f;
  float releaseMs = 120.0f;
  float kneeDb = 3.0f;          // knee width, dB
  float ratio = 3.0f;           // n:1
  float thresholdDb = -20.0f;   // dB
  float makeupDb = 4.0f;        // output gain, dB
  float stereoDetect = 1.0f;    // 0/1, reported only: detection always links the channels
  float envDb = -120.0f;        // smoothed detector level, dB
  float gainReductionDb = 0.0f; // smoothed gain change, dB (<= 0 once settled)
};

class BuiltinLimiter final : public IPlugin {
 public:
  std::string id() const override { return "zmx2"; }
  std::string name() const override { return "ZaMaximX2"; }
  int numChannels() const override { return 2; }
  std::vector<ParamInfo> parameters() const override;
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  // Instant attack on the same frame, so no output sample exceeds the ceiling.
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Stores the rate; gain back to 1.
  void reset(double sampleRate, int blockSize) override;
  bool isBuiltin() const override { return true; }

  double sampleRate = 48000.0;  // Hz
  float releaseMs = 25.0f;
  float inputGainDb = 0.0f;     // applied before limiting, dB
  float thresholdDb = -1.0f;    // output ceiling, dB
  float gain = 1.0f;            // current linear gain
};

}  // namespace brellow
