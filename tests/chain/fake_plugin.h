#pragma once
// A scripted processor for chain tests: out = in*10 + digit on every channel it is given, so a
// sample that went through several fakes spells their order in decimal digits. Records its
// calls.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain/plugin.h"

namespace brellow::test {

class FakePlugin : public IPlugin {
 public:
  struct Call {
    int nframes;
    int nchannels;
  };

  explicit FakePlugin(float digit, int channels = 2) : digit_(digit), channels_(channels) {}

  std::string id() const override { return "fake"; }
  std::string name() const override { return "Fake"; }
  int numChannels() const override { return channels_; }
  std::vector<ParamInfo> parameters() const override { return {}; }
  bool setParam(const std::string& key, float value) override {
    if (refused.count(key) != 0) return false;
    params[key] = value;
    return true;
  }
  float getParam(const std::string& key) const override {
    const auto it = params.find(key);
    return it == params.end() ? 0.0f : it->second;
  }
  int latencySamples() const override { return latency; }
  void process(float* const* in, float* const* out, int nframes, int nchannels) override {
    calls.push_back({nframes, nchannels});
    for (int c = 0; c < nchannels; ++c) {
      for (int i = 0; i < nframes; ++i) out[c][i] = in[c][i] * 10.0f + digit_;
    }
    if (busyFor.count() > 0) {
      // Simulated work, so that the chain's load figure has something to measure.
      const auto until = std::chrono::steady_clock::now() + busyFor;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
  void reset(double sampleRate, int blockSize) override {
    resets.push_back({sampleRate, blockSize});
    if (resetLog != nullptr) resetLog->push_back(digit_);
  }
  bool openEditor(void* parentWindow) override {
    editorParent = parentWindow;
    return editorOpens;
  }

  std::vector<Call> calls;
  std::set<std::string> refused;  // keys setParam refuses
  std::map<std::string, float> params;
  int latency = 0;
  std::chrono::nanoseconds busyFor{0};
  struct Reset {
    double sampleRate;
    int blockSize;
  };
  std::vector<Reset> resets;
  std::vector<float>* resetLog = nullptr;  // digits of every instance reset, in order
  bool editorOpens = false;
  void* editorParent = reinterpret_cast<void*>(1);

 private:
  float digit_;
  int channels_;
};

}  // namespace brellow::test
