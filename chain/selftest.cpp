#include "chain/selftest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "chain/chain.h"
#include "chain/loudness.h"

namespace brellow {

namespace {

constexpr int kRenderBlock = 512;  // frames per Chain::process call

std::string fmt(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Level in dBFS of the largest magnitude in [begin, end) of either channel; -180 for an empty
// span.
double levelDb(const std::vector<float>& left, const std::vector<float>& right, std::size_t begin,
               std::size_t end) {
  if (begin >= end) return -180.0;
  float m = 0.0f;
  for (std::size_t i = begin; i < end; ++i)
    m = std::max({m, std::fabs(left[i]), std::fabs(right[i])});
  return 20.0 * std::log10(m + 1e-9);
}

std::vector<float> tone(float amplitude, int frames, double sampleRate) {
  std::vector<float> out(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * i / sampleRate));
  return out;
}

// Processes `left` and `right` (equal lengths) in place through `chain`, 512 frames at a time,
// each block's input copied first so that the chain reads copies and writes the vectors.
void render(Chain& chain, std::vector<float>& left, std::vector<float>& right) {
  std::vector<float> inLeft(kRenderBlock), inRight(kRenderBlock);
  const std::size_t total = left.size();
  for (std::size_t start = 0; start < total; start += kRenderBlock) {
    const std::size_t n = std::min<std::size_t>(kRenderBlock, total - start);
    std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(start), n, inLeft.begin());
    std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(start), n, inRight.begin());
    float* in[2] = {inLeft.data(), inRight.data()};
    float* out[2] = {left.data() + start, right.data() + start};
    chain.process(in, out, static_cast<int>(n), 2);
  }
}

// What the "load" check reads back from the first slot of a role.
struct ReadBack {
  bool found = false;
  std::string key;        // the parameter read ("Threshold")
  double value = 0.0;     // 0 when there is no such slot
  double preset = 0.0;    // what the preset asked for
  double fallback = 0.0;  // the processor's own default
};

ReadBack readBack(const Chain& chain, SlotRole role) {
  const std::vector<ChainSlot>& slots = chain.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].role != role) continue;
    const SlotProbe& probe = slots[i].probe;
    return {true, probe.key, chain.getSlotParam(i, probe.key), probe.presetValue,
            probe.defaultValue};
  }
  return {};
}

}  // namespace

SelfTestResult runSelfTest(Chain& chain) {
  const double sampleRate = chain.sampleRate();
  SelfTestResult result;
  auto addCheck = [&](const char* name, bool passed, std::string detail) {
    result.checks.push_back(SelfTestCheck{name, passed, std::move(detail)});
    if (!passed) result.passed = false;
  };

  if (chain.empty()) {
    addCheck("load", false, "chain is empty");
    return result;
  }

  const int n = static_cast<int>(std::trunc(sampleRate));  // one second
  const int h = n / 2;                                     // half a second

  // load: the slots and three values the preset sets, read back from the processors.
  {
    std::string summary;
    for (const ChainSlot& slot : chain.slots()) {
      summary += slot.name + "(" + (slot.isVst ? "VST" : "built-in") + ")";
      if (!slot.isVst && !slot.loadError.empty())
        summary += " [VST load failed: " + slot.loadError + "]";
      summary += " ";
    }
    // Each value read back must differ from the processor's default and from zero: then the
    // preset's value reached it.
    const ReadBack gate = readBack(chain, SlotRole::gate);
    const ReadBack makeup = readBack(chain, SlotRole::compressor);
    const ReadBack limit = readBack(chain, SlotRole::limiter);
    auto moved = [](const ReadBack& r) {
      return r.found && std::fabs(r.value - r.fallback) > 0.001 && std::fabs(r.value) > 0.001;
    };
    // "gate Threshold -40.00 (preset -40.00, default -60.00)": the role, then what was read.
    auto text = [](const char* role, const char* usualKey, const ReadBack& r) {
      return std::string(role) + " " + (r.found ? r.key : usualKey) + " " + fmt(r.value, 2) +
             " (preset " + fmt(r.preset, 2) + ", default " + fmt(r.fallback, 2) + ")";
    };
    addCheck("load", moved(gate) && moved(makeup) && moved(limit),
             "all slots loaded: " + summary +
                 " params read back: " + text("gate", "Threshold", gate) + ", " +
                 text("comp", "Makeup", makeup) + ", " + text("limiter", "Threshold", limit));
  }

  // signal: a -20 dBFS tone comes through, neither silent nor clipping.
  {
    std::vector<float> left = tone(0.1f, n, sampleRate), right = left;
    render(chain, left, right);
    const double peak = levelDb(left, right, 0, left.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < left.size(); ++i)
      sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
    const double rms = 20.0 * std::log10(std::sqrt(n > 0 ? sum / (2.0 * n) : 0.0) + 1e-9);
    addCheck("signal", peak > -60.0 && peak <= -0.5,
             "tone out peak " + fmt(peak, 2) + " dBFS, rms " + fmt(rms, 2) +
                 " dBFS (want present, not silent, not clipping)");
  }

  // gate: silence stays silent past the chain's latency and 50 ms; a tone opens it again.
  {
    std::vector<float> left(static_cast<std::size_t>(h), 0.0f), right = left;
    render(chain, left, right);
    const long start = chain.latencySamples() + static_cast<long>(std::trunc(0.05 * sampleRate));
    const double silence =
        start >= h ? -180.0 : levelDb(left, right, static_cast<std::size_t>(start), left.size());
    left = tone(0.1f, h, sampleRate);
    right = left;
    render(chain, left, right);
    const double voice = levelDb(left, right, 0, left.size());
    addCheck("gate", silence < -50.0 && voice > -40.0,
             "silence out " + fmt(silence, 2) + " dBFS (gate closes), voice out " + fmt(voice, 2) +
                 " dBFS (gate opens)");
  }

  // limiter: a +6 dBFS tone leaves below the -1 dB ceiling.
  {
    std::vector<float> left = tone(2.0f, h, sampleRate), right = left;
    render(chain, left, right);
    const double hot = levelDb(left, right, 0, left.size());
    addCheck("limiter", hot <= -0.98,
             "hot peak +6 dB in, out " + fmt(hot, 2) + " dBFS (ceiling -1 dB)");
  }

  // loudness: a modulated 220 Hz "voice", measured, levelled, rendered and measured again.
  {
    const int frames = 5 * n;
    std::vector<float> voice(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
      const double t = i / sampleRate;
      voice[static_cast<std::size_t>(i)] =
          static_cast<float>((0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t) + 0.6) * 0.25 *
                             std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    auto renderAndMeasure = [&] {
      std::vector<float> left = voice, right = voice;
      render(chain, left, right);
      const float* channels[2] = {left.data(), right.data()};
      LoudnessMeter meter(sampleRate, 2);
      meter.add(channels, frames);
      return meter.integratedLufs();
    };
    const double measured = renderAndMeasure();
    chain.autoLevel(measured);
    const double rendered = renderAndMeasure();
    addCheck("loudness", std::fabs(rendered - chain.targetLufs()) <= 1.0,
             "rendered " + fmt(rendered, 2) + " LUFS, target " + fmt(chain.targetLufs(), 2) +
                 " LUFS (within +-1 LU)");
  }

  // cpu: five seconds of a constant through the chain, timed.
  {
    const int frames = 5 * n;
    std::vector<float> left(static_cast<std::size_t>(frames), 0.1f), right = left;
    const auto t0 = std::chrono::steady_clock::now();
    render(chain, left, right);
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsedMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double audioMs = frames / sampleRate * 1000.0;
    const double load = elapsedMs / audioMs * 100.0;
    addCheck("cpu", load <= 25.0, "chain uses " + fmt(load, 1) + "% of one core (warn above 25%)");
  }
  return result;
}

}  // namespace brellow
