#pragma once
// A client's processing chain: ordered slots of processors that planar float blocks run
// through, with parameter forwarding by slot and a smoothed processing-load figure.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

namespace brellow {

// One position of a chain: one processor instance, or a left/right pair of mono instances.
struct ChainSlot {
  std::string id;         // plug-in id the preset gave ("zeq2")
  std::string name;       // plug-in name the preset gave ("ZamEQ2")
  bool isVst = false;     // a real VST3 instance fills the slot (else a built-in)
  std::string loadError;  // why the slot's VST3 failed to load, when a built-in replaced it
  std::vector<std::shared_ptr<IPlugin>> plugins;  // one, or a pair (0 left, 1 right)
  int channels = 2;       // numChannels() of the first instance
};

// Takes no lock: every call on one chain comes from one thread at a time (the bridge holds its
// lock; the one-shot self-test runs on the main thread). Movable, not copyable.
class Chain {
 public:
  Chain() = default;
  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Runs one block of `nframes` frames through the slots in order. `in` and `out` each hold
  // `nchannels` (1 or 2) planar channel pointers and may be the same buffers. Each slot reads
  // one scratch buffer and writes the other; a per-channel pair on a stereo stream gets one
  // channel per instance, and on a mono stream only its left instance runs. An empty chain
  // copies `in` to `out` and leaves cpuPercent alone. Allocates only when a block needs more
  // scratch space than any block before. Channels beyond the second are copied through
  // unprocessed.
  void process(float* const* in, float* const* out, int nframes, int nchannels);

  // Stores the rate (Hz) and the largest block size, then resets every instance, slots in
  // order and left before right. Leaves cpuPercent and the scratch buffers alone.
  void reset(double sampleRate, int blockSize);

  // Sets `key` to `value` on every instance of slot `slot`, even after one refuses. False when
  // the slot does not exist or any instance refused (the ones that accepted keep the value).
  bool setSlotParam(std::size_t slot, const std::string& key, float value);
  // The first instance's value of `key`; 0 when the slot does not exist or is empty.
  float getSlotParam(std::size_t slot, const std::string& key) const;

  // Sum of the first instance's latency (samples) over all slots.
  int latencySamples() const;

  // Opens the editor of the slot's first instance as a top-level window. False when the slot
  // does not exist or is empty, or when the instance opens none (every built-in).
  bool openEditor(std::size_t slot);

  // Destroys every slot (releasing their instances) and zeroes cpuPercent.
  void clear();

  // Grows both scratch buffers to exactly nframes*nchannels zeros when they are smaller; never
  // shrinks them.
  void ensureScratch(int nframes, int nchannels);

  // Loading from a preset (chain_load.cpp) and the loudness, peak and level operations
  // (loudness.cpp) are declared here.

  std::vector<ChainSlot> slots;  // processing order
  std::string name;              // the preset's chain name
  double targetLufs = -16.0;     // loudness target, LUFS
  double truePeakDb = -1.0;      // true-peak ceiling, dBTP
  double sampleRate = 48000.0;   // Hz
  int blockSize = 512;           // largest block the owner intends to pass, frames
  double cpuPercent = 0.0;       // smoothed processing time, percent of the blocks' duration
  std::vector<float> scratchA;   // ping-pong buffers, channels one after the other
  std::vector<float> scratchB;
};

}  // namespace brellow
