#include "chain/chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace brellow {

namespace {

// Copies `n` floats unless source and destination are the same buffer.
void copyChannel(const float* src, float* dst, int n) {
  if (src != dst && n > 0) std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(float));
}

// Copies `n` samples into the chain: NaN and infinities become 0, and everything is held
// within +-Chain::kMaxSample. Branch-free, so that the loop vectorises.
void admitChannel(const float* src, float* dst, int n) {
  constexpr float kMax = Chain::kMaxSample;
  for (int i = 0; i < n; ++i) {
    const float x = src[i];
    const float limited = std::min(std::max(x, -kMax), kMax);
    dst[i] = x - x == 0.0f ? limited : 0.0f;  // x - x is NaN exactly when x is not finite
  }
}

// Holds a processor's output like the chain's input (see admitChannel), in place. True when
// every sample was finite.
bool admitOutput(float* x, int n) {
  constexpr float kMax = Chain::kMaxSample;
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    const bool ok = v - v == 0.0f;
    finite = finite && ok;
    x[i] = ok ? std::min(std::max(v, -kMax), kMax) : 0.0f;
  }
  return finite;
}

}  // namespace

bool ChainSlot::failed() const {
  return outputFailed || std::any_of(plugins.begin(), plugins.end(),
                                     [](const auto& plugin) { return plugin->failed(); });
}

void Chain::setTargets(double targetLufs, double truePeakDb) {
  targetLufs_ = targetLufs;
  truePeakDb_ = truePeakDb;
}

void Chain::setFormat(double sampleRate, int blockSize) {
  sampleRate_ = sampleRate;
  blockSize_ = blockSize;
}

void Chain::addSlot(ChainSlot slot) {
  if (!slot.plugins.empty()) slots_.push_back(std::move(slot));
}

void Chain::process(float* const* in, float* const* out, int nframes, int nchannels) {
  if (slots_.empty()) {
    for (int c = 0; c < nchannels; ++c) copyChannel(in[c], out[c], nframes);
    return;
  }

  const auto t0 = std::chrono::steady_clock::now();
  // The slots see at most two channels; any further ones pass straight through.
  const int procChannels = std::min(nchannels, 2);
  for (int c = procChannels; c < nchannels; ++c) copyChannel(in[c], out[c], nframes);
  if (remote_) {
    for (int done = 0; done < nframes; done += kLargeBlockFrames) {
      const float* pieceIn[2] = {in[0] + done, procChannels == 2 ? in[1] + done : nullptr};
      float* pieceOut[2] = {out[0] + done, procChannels == 2 ? out[1] + done : nullptr};
      remote_->process(pieceIn, pieceOut, std::min(kLargeBlockFrames, nframes - done),
                       procChannels);
    }
  } else if (nframes <= kLargeBlockFrames) {
    processPiece(in, out, nframes, procChannels);
  } else {
    // A huge block goes through in pieces, so its scratch space stays that of one piece, and
    // that goes back to the usual size afterwards.
    for (int done = 0; done < nframes; done += kLargeBlockFrames) {
      const float* pieceIn[2] = {in[0] + done, procChannels == 2 ? in[1] + done : nullptr};
      float* pieceOut[2] = {out[0] + done, procChannels == 2 ? out[1] + done : nullptr};
      processPiece(pieceIn, pieceOut, std::min(kLargeBlockFrames, nframes - done), procChannels);
    }
    const auto usual = 2 * static_cast<std::size_t>(std::max(blockSize_, 0));
    std::vector<float>(usual).swap(scratchA_);
    std::vector<float>(usual).swap(scratchB_);
  }

  const auto t1 = std::chrono::steady_clock::now();
  const double blockMs = nframes / sampleRate_ * 1000.0;
  double x = 0.0;
  if (blockMs > 0.0) {
    const double elapsedNs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    x = (elapsedNs / 1e6) / blockMs * 100.0 * 0.1;
  }
  cpuPercent_ = 0.9 * cpuPercent_ + x;
}

void Chain::prefetchProcessors() const {
  // Each slot leads to its processors through two pointers, and a client's thread finds them
  // all out of cache after the other sessions' blocks; followed slot by slot, every block would
  // wait for each of those loads in turn. Started here, they overlap.
  for (const ChainSlot& slot : slots_) __builtin_prefetch(slot.plugins.data());
  for (const ChainSlot& slot : slots_) {
    for (const std::shared_ptr<IPlugin>& plugin : slot.plugins) {
      const char* object = reinterpret_cast<const char*>(plugin.get());
      for (int line = 0; line < 3; ++line) __builtin_prefetch(object + 64 * line);
    }
  }
}

void Chain::processPiece(const float* const* in, float* const* out, int nframes, int nchannels) {
  prefetchProcessors();
  ensureScratch(nframes, nchannels);
  float* const a = scratchA_.data();
  float* const b = scratchB_.data();
  float* bufA[2] = {a, a + nframes};
  float* bufB[2] = {b, b + nframes};
  for (int c = 0; c < nchannels; ++c) admitChannel(in[c], bufA[c], nframes);

  float** cur = bufA;
  float** next = bufB;
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    ChainSlot& slot = slots_[index];
    if (slot.trimGain != 1.0f) {
      for (int c = 0; c < nchannels; ++c)
        for (int i = 0; i < nframes; ++i) cur[c][i] *= slot.trimGain;
    }
    if (slot.outputFailed) continue;  // passes the audio through
    if (activeSlot_) activeSlot_->store(static_cast<std::int32_t>(index), std::memory_order_relaxed);
    if (slot.plugins.size() == 2 && nchannels == 2) {
      if (!slot.plugins[0]->processPair(*slot.plugins[1], cur, next, nframes)) {
        slot.plugins[0]->process(&cur[0], &next[0], nframes, 1);
        slot.plugins[1]->process(&cur[1], &next[1], nframes, 1);
      }
    } else {
      slot.plugins[0]->process(cur, next, nframes, nchannels);
    }
    if (slot.isVst) {
      // Another program's output: held like the input, and a slot that keeps putting out
      // samples that are no numbers is taken out of the way.
      bool finite = true;
      for (int c = 0; c < nchannels; ++c) finite = admitOutput(next[c], nframes) && finite;
      slot.nonFiniteBlocks = finite ? 0 : slot.nonFiniteBlocks + 1;
      if (slot.nonFiniteBlocks >= kMaxNonFiniteBlocks) {
        slot.outputFailed = true;
        ++outputFailures_;
      }
    }
    std::swap(cur, next);
  }
  if (activeSlot_) activeSlot_->store(-1, std::memory_order_relaxed);
  for (int c = 0; c < nchannels; ++c) copyChannel(cur[c], out[c], nframes);
}

void Chain::reset(double sampleRate, int blockSize) {
  setFormat(sampleRate, blockSize);
  if (remote_) {
    remote_->reset(sampleRate, blockSize);
    return;
  }
  for (ChainSlot& slot : slots_) {
    for (const std::shared_ptr<IPlugin>& plugin : slot.plugins)
      plugin->reset(sampleRate, blockSize);
  }
}

bool Chain::bypassSlot(std::size_t slot) {
  if (slot >= slots_.size()) return false;
  slots_[slot].outputFailed = true;
  return true;
}

bool Chain::setSlotTrim(std::size_t slot, float dB) {
  if (slot >= slots_.size()) return false;
  slots_[slot].trimDb = dB;
  slots_[slot].trimGain = dB == 0.0f ? 1.0f : static_cast<float>(std::pow(10.0, dB / 20.0));
  if (remote_) remote_->setTrim(slot, dB);
  return true;
}

bool Chain::setSlotParam(std::size_t slot, const std::string& key, float value) {
  if (slot >= slots_.size()) return false;
  bool all = true;
  for (const std::shared_ptr<IPlugin>& plugin : slots_[slot].plugins) {
    if (!plugin->setParam(key, value)) all = false;
  }
  return all;
}

float Chain::getSlotParam(std::size_t slot, const std::string& key) const {
  if (slot >= slots_.size()) return 0.0f;
  return slots_[slot].plugins[0]->getParam(key);
}

int Chain::latencySamples() const {
  int total = 0;
  for (const ChainSlot& slot : slots_) total += slot.plugins[0]->latencySamples();
  return total;
}

bool Chain::openEditor(std::size_t slot) {
  if (slot >= slots_.size()) return false;
  return slots_[slot].plugins[0]->openEditor(nullptr);
}

int Chain::openEditors() const {
  int open = 0;
  for (const ChainSlot& slot : slots_)
    for (const std::shared_ptr<IPlugin>& plugin : slot.plugins) open += plugin->editorOpen();
  return open;
}

double Chain::autoLevel(double measuredLufs) {
  if (slots_.empty()) return 0.0;
  const double delta = targetLufs_ - measuredLufs;
  const double makeup = std::clamp(delta - 3.0, 0.0, 6.0);
  const double inputGain = std::clamp(delta - makeup, -6.0, 6.0);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    ChainSlot& slot = slots_[i];
    if (slot.role == SlotRole::compressor && makeup > 0.0 && !slot.levelKey.empty()) {
      const float current = slot.plugins[0]->getParam(slot.levelKey);
      const auto value = static_cast<float>(makeup + current);
      for (auto& plugin : slot.plugins) plugin->setParam(slot.levelKey, value);
    } else if (slot.role == SlotRole::limiter) {
      // The limiter's own input gain where it has one, else the slot's trim.
      bool set = !slot.levelKey.empty();
      for (auto& plugin : slot.plugins)
        set = plugin->setParam(slot.levelKey, static_cast<float>(inputGain)) && set;
      setSlotTrim(i, set ? 0.0f : static_cast<float>(inputGain));
    }
  }
  return inputGain;
}

double Chain::levelBy(double dB) {
  if (slots_.empty() || !std::isfinite(dB)) return 0.0;
  std::size_t index = slots_.size() - 1;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].role == SlotRole::limiter) index = i;
  ChainSlot& slot = slots_[index];
  double left = dB;
  if (slot.role == SlotRole::limiter && !slot.levelKey.empty()) {
    const IPlugin& first = *slot.plugins[0];
    for (const ParamInfo& info : first.parameters()) {
      if (info.name != slot.levelKey && info.symbol != slot.levelKey) continue;
      const double current = first.getParam(slot.levelKey);
      const double wanted = std::clamp(current + left, static_cast<double>(info.minValue),
                                       static_cast<double>(info.maxValue));
      bool set = true;
      for (auto& plugin : slot.plugins)
        set = plugin->setParam(slot.levelKey, static_cast<float>(wanted)) && set;
      if (set) left -= wanted - current;
      break;
    }
  }
  const double trim = std::clamp(slot.trimDb + left, -kMaxLevelTrimDb, kMaxLevelTrimDb);
  left -= trim - slot.trimDb;
  setSlotTrim(index, static_cast<float>(trim));
  return dB - left;
}

void Chain::ensureScratch(int nframes, int nchannels) {
  const std::size_t needed = static_cast<std::size_t>(std::max(nframes, 0)) *
                             static_cast<std::size_t>(std::max(nchannels, 0));
  if (scratchA_.size() < needed) {
    scratchA_.assign(needed, 0.0f);
    scratchB_.assign(needed, 0.0f);
  }
}

}  // namespace brellow
