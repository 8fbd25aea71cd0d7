#pragma once
// The built-in processors that stand in for outside plug-ins: the factory, and the base they
// share (identity, parameter table, rate).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "chain/plugin.h"
#include "platform/ascii.h"

namespace brellow {

// A new, independent built-in for plug-in id `id` ("zgt2", "zeq2", "zmdq", "zcp2" or "zmx2",
// letter case ignored), holding its parameter defaults at 48000 Hz. Empty for any other id.
std::shared_ptr<IPlugin> createBuiltin(const std::string& id);

// One parameter of a built-in: its keys, its range and its default, in its plain units.
struct ParamSpec {
  const char* symbol;  // short key ("att")
  const char* name;    // display name, as the plug-in it stands in for shows it ("Attack")
  float minValue;
  float maxValue;
  float defaultValue;
  const char* unit = "";  // of the plain value ("dB", "ms", "Hz")
  int steps = 0;          // 0: continuous; 1: a switch
};

template <std::size_t N>
using ParamTable = std::array<ParamSpec, N>;

// What every built-in shares: its identity, its N parameters (values kept in table order, a
// built-in reads them by index) and its rate.
//
// Parameters are matched by symbol or display name, letter case and white space ignored; a
// value outside a parameter's range is held at the nearer end, NaN is refused. Each instance
// is driven by one thread at a time and allocates nothing while processing. Its state stays
// finite: a block that leaves it otherwise (NaN or infinite input, or a finite input a filter
// overflows on) clears it, so that only that block is lost.
template <std::size_t N>
class Builtin : public IPlugin {
 public:
  std::string id() const final { return id_; }
  std::string name() const final { return name_; }
  int numChannels() const final { return channels_; }
  std::vector<ParamInfo> parameters() const final {
    std::vector<ParamInfo> infos;
    for (const ParamSpec& p : table_)
      infos.push_back({.symbol = p.symbol, .name = p.name, .minValue = p.minValue,
                       .maxValue = p.maxValue, .defaultValue = p.defaultValue, .unit = p.unit,
                       .steps = p.steps});
    return infos;
  }
  bool setParam(const std::string& key, float value) final {
    const std::size_t i = find(key);
    if (i == N || std::isnan(value)) return false;
    const ParamSpec& spec = table_[i];
    value = std::max(std::min(value, spec.maxValue), spec.minValue);
    if (spec.steps > 0) {  // a switch or a list takes its nearest step
      const float step = (spec.maxValue - spec.minValue) / static_cast<float>(spec.steps);
      value = spec.minValue + std::round((value - spec.minValue) / step) * step;
    }
    values_[i] = value;
    changed();
    return true;
  }
  float getParam(const std::string& key) const final {
    const std::size_t i = find(key);
    return i == N ? 0.0f : values_[i];
  }
  void process(float* const* in, float* const* out, int nframes, int nchannels) final {
    render(in, out, nframes, nchannels);
    if (!stateFinite()) clear();
  }
  bool processPair(IPlugin& right, float* const* in, float* const* out, int nframes) final {
    if (typeid(right) != typeid(*this)) return false;
    auto& other = static_cast<Builtin&>(right);
    if (!renderPair(other, in, out, nframes)) return false;
    if (!stateFinite()) clear();
    if (!other.stateFinite()) other.clear();
    return true;
  }
  // Stores the rate (Hz) and clears the processing state; parameters stay.
  void reset(double sampleRate, int /*blockSize*/) final {
    sampleRate_ = sampleRate;
    clear();
  }

 protected:
  // `table` outlives the instance (a constant of the built-in's own).
  Builtin(const char* id, const char* name, int channels, const ParamTable<N>& table)
      : id_(id), name_(name), channels_(channels), table_(table) {
    for (std::size_t i = 0; i < N; ++i) values_[i] = table[i].defaultValue;
  }

  // The current value of parameter `i` (its row in the table).
  float param(std::size_t i) const { return values_[i]; }

  double sampleRate_ = 48000.0;  // Hz

 private:
  // Processes one block (see IPlugin::process).
  virtual void render(float* const* in, float* const* out, int nframes, int nchannels) = 0;
  // Processes channel 0 of a stereo block here and channel 1 in `right`, an instance of the
  // same class (see IPlugin::processPair); false, doing nothing, where a kind has no such path.
  virtual bool renderPair(Builtin& /*right*/, float* const* /*in*/, float* const* /*out*/,
                          int /*nframes*/) {
    return false;
  }
  // True while every value of the processing state is finite.
  virtual bool stateFinite() const = 0;
  // Empties the processing state (filter memories, envelopes, gains).
  virtual void clear() = 0;
  // Called after a parameter took a new value.
  virtual void changed() {}

  std::size_t find(const std::string& key) const {
    const std::string wanted = normalisedKey(key);
    for (std::size_t i = 0; i < N; ++i) {
      if (wanted == normalisedKey(table_[i].symbol) || wanted == normalisedKey(table_[i].name))
        return i;
    }
    return N;
  }

  const char* id_;
  const char* name_;
  int channels_;
  const ParamTable<N>& table_;
  std::array<float, N> values_{};
};

}  // namespace brellow
