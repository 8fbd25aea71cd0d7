#pragma once
// A client's processing chain: ordered slots of processors that planar float blocks run
// through, with parameter forwarding by slot, levelling towards a loudness target and a
// smoothed processing-load figure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/plugin.h"

namespace brellow {

// What a slot does, as far as the levelling and the self-test care.
enum class SlotRole { other, gate, compressor, limiter };

// A parameter the self-test reads back to see that the preset's value reached the processor:
// its key, the value the preset asked for and the processor's own default.
struct SlotProbe {
  std::string key;
  double presetValue = 0.0;
  double defaultValue = 0.0;
};

// One position of a chain: one processor instance, or a left/right pair of mono instances.
struct ChainSlot {
  std::string id;         // plug-in id the preset gave ("zeq2")
  std::string name;       // plug-in name the preset gave ("ZamEQ2")
  bool isVst = false;     // a real VST3 instance fills the slot (else a built-in)
  std::string loadError;  // why the slot's VST3 failed to load, when a built-in replaced it
  bool stateRefused = false;  // an instance refused the state the preset gave (vst_state)
  std::vector<std::shared_ptr<IPlugin>> plugins;  // one, or a pair (0 left, 1 right)
  int channels = 2;                               // numChannels() of the first instance
  SlotRole role = SlotRole::other;
  // Compressor: its makeup parameter; limiter: its input gain parameter. Empty: none.
  std::string levelKey;
  SlotProbe probe;  // gate, compressor and limiter: what the self-test reads back
  // A gain the chain applies to the slot's input before its processor, in dB (see setSlotTrim).
  float trimDb = 0.0f;
  float trimGain = 1.0f;  // the same as a factor; 1 costs nothing
  // A real plug-in's output that was not finite (NaN, infinite) in kMaxNonFiniteBlocks blocks in
  // a row: the slot passes audio through from then on.
  bool outputFailed = false;
  int nonFiniteBlocks = 0;  // blocks in a row with samples that were not finite

  // True once the slot passes audio through for good: an instance failed (threw), or its
  // output did.
  bool failed() const;
};

// Where a chain's blocks run when its processors live in another process (see Chain::setRemote).
class IChainRemote {
 public:
  virtual ~IChainRemote() = default;
  // Runs one block of `nframes` (at most Chain::kLargeBlockFrames) frames of `nchannels` (1 or
  // 2) planar channels through the chain over there, samples as they came (the other side
  // admits them). `in` and `out` may be the same buffers. Every output sample is written.
  virtual void process(const float* const* in, float* const* out, int nframes, int nchannels) = 0;
  // Slot `slot`'s input trim is now `dB`.
  virtual void setTrim(std::size_t slot, float dB) = 0;
  // A new stream at `sampleRate` Hz with blocks of at most `blockSize` frames.
  virtual void reset(double sampleRate, int blockSize) = 0;
};

// Takes no lock: every call on one chain comes from one thread at a time (a client's own
// thread in the bridge; the main thread in the one-shot self-test). Movable, not copyable.
class Chain {
 public:
  Chain() = default;
  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // ---- building ----

  // The preset's chain name, loudness target (LUFS) and true-peak ceiling (dBTP).
  void setName(std::string name) { name_ = std::move(name); }
  void setTargets(double targetLufs, double truePeakDb);
  // The rate (Hz) and largest block (frames) the chain's processors were set up for. Changes
  // only the figures, not the processors: see reset().
  void setFormat(double sampleRate, int blockSize);
  // Appends a slot. A slot without an instance is ignored.
  void addSlot(ChainSlot slot);
  // Makes the chain a stand-in for one whose processors run elsewhere: process(), reset() and
  // the slot trims go to `remote`, and the slots' instances only answer for their parameters
  // (see the plug-in host). Null: the chain processes here again.
  void setRemote(std::shared_ptr<IChainRemote> remote) { remote_ = std::move(remote); }
  // While a block runs, `*active` holds the index of the slot whose processors are running, -1
  // between slots and blocks (a crash inside a plug-in can be put down to its slot). Null: not
  // kept. The atomic must outlive the chain's use of it.
  void trackActiveSlot(std::atomic<std::int32_t>* active) { activeSlot_ = active; }

  // ---- reading ----

  const std::string& name() const { return name_; }
  double targetLufs() const { return targetLufs_; }
  double truePeakDb() const { return truePeakDb_; }
  double sampleRate() const { return sampleRate_; }
  int blockSize() const { return blockSize_; }
  // Smoothed processing time, percent of the blocks' duration (0 before the first block).
  double cpuPercent() const { return cpuPercent_; }
  // How many slots' outputs have failed so far (see ChainSlot::outputFailed): grows by one per
  // slot that fails, so a caller that remembers it sees when another one did.
  int outputFailures() const { return outputFailures_; }
  const std::vector<ChainSlot>& slots() const { return slots_; }
  bool empty() const { return slots_.empty(); }

  // ---- processing ----

  // Runs one block of `nframes` frames through the slots in order. `in` and `out` each hold
  // `nchannels` (1 or 2) planar channel pointers and may be the same buffers. Each slot reads
  // one scratch buffer and writes the other; a per-channel pair on a stereo stream gets one
  // channel per instance, and on a mono stream only its left instance runs. An empty chain
  // copies `in` to `out` and leaves cpuPercent alone. Allocates only when a block needs more
  // scratch space than the buffers hold. Channels beyond the second are copied through
  // unprocessed. A block of more than kLargeBlockFrames frames goes through the slots in
  // pieces of that many frames, after which the scratch buffers go back to the usual size
  // (blockSize() frames, two channels).
  // Samples enter the slots finite and within +-kMaxSample: NaN and infinities become 0
  // (audio never comes near the bound, and beyond it a filter may overflow). A real plug-in's
  // output is held to the same, and a slot whose output was not finite in kMaxNonFiniteBlocks
  // blocks in a row fails (ChainSlot::outputFailed). With a remote, the whole block goes there.
  void process(float* const* in, float* const* out, int nframes, int nchannels);
  static constexpr int kLargeBlockFrames = 65536;
  static constexpr float kMaxSample = 1e6f;
  static constexpr int kMaxNonFiniteBlocks = 3;

  // Stores the rate (Hz) and the largest block size, then resets every instance, slots in
  // order and left before right. Leaves cpuPercent and the scratch buffers alone.
  void reset(double sampleRate, int blockSize);

  // Makes slot `slot` pass the audio through from now on, as one whose output failed does.
  // False for a slot that does not exist.
  bool bypassSlot(std::size_t slot);

  // Sets slot `slot`'s input trim to `dB` (0 for none). False for a slot that does not exist.
  bool setSlotTrim(std::size_t slot, float dB);

  // Sets `key` to `value` on every instance of slot `slot`, even after one refuses. False when
  // the slot does not exist or any instance refused (the ones that accepted keep the value).
  bool setSlotParam(std::size_t slot, const std::string& key, float value);
  // The first instance's value of `key`; 0 when the slot does not exist.
  float getSlotParam(std::size_t slot, const std::string& key) const;

  // Sum of the first instance's latency (samples) over all slots.
  int latencySamples() const;

  // Opens the editor of the slot's first instance as a top-level window. False when the slot
  // does not exist, or when the instance opens none (every built-in).
  bool openEditor(std::size_t slot);
  // The number of the chain's instances whose editor is open now (see IPlugin::editorOpen).
  int openEditors() const;

  // Levels the chain towards targetLufs() from a measured loudness: the first 3 dB of boost
  // go to the limiter's input gain, the next 6 dB are added to the compressor's makeup, the
  // rest to the limiter input again (at most +6 dB there); a cut goes to the limiter input
  // alone (at most -6 dB). The limiter's input gain is its level-key parameter ("Input Gain")
  // where its processor has one, else the limiter slot's trim. Touches only slots with the
  // compressor and limiter roles. Returns the limiter input gain (dB) set; 0 for an empty
  // chain, which is left alone.
  double autoLevel(double measuredLufs);

  // Raises (or lowers) the chain's output loudness by `dB` from where its levels stand now,
  // before its last processor: the limiter's input gain (its level-key parameter within the
  // parameter's range, the rest on its slot's trim) or, without a limiter, the last slot's
  // trim; trims stay within +-kMaxLevelTrimDb. Repeated calls add up, so a loudness measured
  // after each converges on a target. Returns the change made (dB); 0 for an empty chain.
  double levelBy(double dB);
  static constexpr double kMaxLevelTrimDb = 60.0;

 private:
  void ensureScratch(int nframes, int nchannels);
  // Starts loading the slots' processor objects into the cache (see processPiece).
  void prefetchProcessors() const;

  std::vector<ChainSlot> slots_;  // processing order
  std::string name_;
  double targetLufs_ = -16.0;    // LUFS
  double truePeakDb_ = -1.0;     // dBTP
  double sampleRate_ = 48000.0;  // Hz
  int blockSize_ = 512;          // frames
  double cpuPercent_ = 0.0;
  // One block of at most kLargeBlockFrames frames and at most two channels through the slots.
  void processPiece(const float* const* in, float* const* out, int nframes, int nchannels);

  std::vector<float> scratchA_;  // ping-pong buffers, channels one after the other
  std::vector<float> scratchB_;
  int outputFailures_ = 0;
  std::shared_ptr<IChainRemote> remote_;
  std::atomic<std::int32_t>* activeSlot_ = nullptr;
};

}  // namespace brellow
