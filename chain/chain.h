#pragma once
// A client's processing chain: ordered slots of processors that planar float blocks run
// through, with parameter forwarding by slot and a smoothed processing-load figure.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin.h"

namespace brellow {

using json = nlohmann::json;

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

  // Builds the chain from `preset` (a JSON object: "chain", "target_lufs", "true_peak_db" and
  // the required "plugins" array). Each entry gets the real VST3 plug-in of its "name" from
  // `scanned` (name, module path pairs; ASCII case ignored) unless `mock`, else the built-in
  // for its "id"; a mono plug-in marked per "channel" gets a left/right pair; numeric "params"
  // are applied by key. VST3 instances are loaded at `sampleRate` Hz and `blockSize` frames.
  // Plug-ins that fail to load and keys that match no parameter are reported on standard error
  // as "Chain: ..." lines and do not fail the load. Returns false with `error` set when there is
  // no "plugins" array or an id has no built-in (the chain is then empty). A key of the wrong
  // JSON type, or a preset or entry that is not an object, throws the JSON library's type
  // error (the chain is then empty too).
  bool load(const json& preset, const std::vector<std::pair<std::string, std::string>>& scanned,
            double sampleRate, int blockSize, bool mock, std::string& error);

  // The two K-weighting stages' memories (last two inputs and outputs of each).
  struct KState {
    double x1 = 0, x2 = 0;  // stage 1 inputs
    double y1 = 0, y2 = 0;  // stage 1 outputs
    double u1 = 0, u2 = 0;  // stage 2 inputs (the same as y1, y2)
    double z1 = 0, z2 = 0;  // stage 2 outputs
  };

  // Integrated loudness in LUFS of `frames` frames of planar audio (ITU-R BS.1770: K-weighting,
  // 400 ms blocks with 75 % overlap, -70 LUFS absolute and -10 LU relative gates; the powers of
  // two channels are summed, one channel counts alone). Audio at another rate than 48 kHz is
  // converted to 48 kHz first. -120 for silence or no samples.
  double measureLoudness(float* const* channels, int frames, int numChannels) const;
  // Largest sample magnitude over the channels, in dBFS; -180 for silence or no samples.
  double measurePeakDb(float* const* channels, int frames, int numChannels) const;
  // True peak in dBTP: the largest magnitude of the signal oversampled four times with the
  // interpolation filter of ITU-R BS.1770-4; -180 for silence or no samples.
  double measureTruePeak(float* const* channels, int frames, int numChannels) const;
  // Sum of the squares of `count` samples (every `stride`-th) after K-weighting, starting from
  // and updating `state`. 0 and `state` untouched when `count` is not positive.
  static double kWeightedPower(const float* samples, int count, KState& state, int stride);
  // Levels the chain towards targetLufs from a measured loudness: the first 3 dB of boost go to
  // the limiter's "Input Gain", the next 6 dB are added to the compressor's "Makeup", the rest
  // to the limiter input again (at most +6 dB there); a cut goes to the limiter input alone (at
  // most -6 dB). Touches only "zcp2" and "zmx2" slots. Returns the limiter input gain (dB) set;
  // 0 for an empty chain, which is left alone.
  double autoLevel(double measuredLufs);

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
