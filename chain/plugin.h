#pragma once
// The processor interface behind every chain slot, and the description of one parameter.

#include <string>
#include <vector>

namespace brellow {

// One parameter of a processor, in the plain units setParam and getParam speak.
struct ParamInfo {
  std::string symbol;     // short key ("att", "boost1"); VST3: short title, else title
  std::string name;       // display name ("Attack", "Boost/Cut 1"); VST3: title
  float minValue = 0.0f;  // lowest plain value (dB, ms, Hz, ratio, 0/1 for switches)
  float maxValue = 0.0f;  // highest plain value
  float defaultValue = 0.0f;
  bool readOnly = false;       // a meter: the processor writes it, setParam refuses it
  bool programChange = false;  // chooses a program (a set of other parameters' values)
  std::string unit;            // of the plain value ("dB", "ms", "Hz"); empty when none
  int steps = 0;               // 0: continuous; 1: a switch; N: N + 1 values from min to max
  bool hidden = false;         // not meant for the user (the plug-in's own internals)
  bool bypass = false;         // the plug-in's own bypass
};

// An audio processor: a real VST3 plug-in or one of the built-in stand-ins. Always held in
// shared ownership. Driven by one thread at a time; the interface itself takes no lock.
class IPlugin {
 public:
  virtual ~IPlugin() = default;

  // Short id of the processor kind ("zgt2", ...; for VST3 the class ID's four-character id).
  virtual std::string id() const = 0;
  // Display name of the processor kind ("ZamEQ2", ...; for VST3 the class name).
  virtual std::string name() const = 0;
  // Channels one instance processes: 1 (mono) or 2 (stereo).
  virtual int numChannels() const = 0;
  // The parameters, in a stable order.
  virtual std::vector<ParamInfo> parameters() const = 0;
  // Sets the parameter `key` names to `value` (plain units). False, changing nothing, when `key`
  // names no parameter.
  virtual bool setParam(const std::string& key, float value) = 0;
  // The current plain value of the parameter `key` names; 0 when it names none.
  virtual float getParam(const std::string& key) const = 0;
  // The processor's whole state as bytes, beyond what its parameters say (a real plug-in's
  // component and edit controller states), into `component` and `controller`. False, leaving
  // both alone, when the processor keeps no such state (every built-in) or cannot give it.
  virtual bool saveState(std::string& /*component*/, std::string& /*controller*/) const {
    return false;
  }
  // Puts back a state saveState gave (of an instance of the same kind). False when the
  // processor refuses it or keeps no such state; it then goes on with the values it had,
  // which may have been changed in part.
  virtual bool restoreState(const std::string& /*component*/, const std::string& /*controller*/) {
    return false;
  }
  // Delay the processor adds, in samples at the current rate.
  virtual int latencySamples() const { return 0; }
  // Processes one block: `in` and `out` each hold `nchannels` pointers to `nframes` planar
  // floats (full scale +-1.0) and never overlap. Every output channel given is written: a mono
  // processor copies channels beyond the first through unchanged. Keeps no pointer.
  virtual void process(float* const* in, float* const* out, int nframes, int nchannels) = 0;
  // Processes a stereo block as a dual-mono pair: this instance takes channel 0 and `right`
  // (another instance, driven by the same thread) channel 1, with exactly the output and the
  // state that process() on each channel alone gives. A kind that interleaves the two
  // channels' recursions gets them done in not much more time than one. Returns false, doing
  // nothing, when this kind has no such path or `right` is of another kind: the caller then
  // processes each channel alone.
  virtual bool processPair(IPlugin& /*right*/, float* const* /*in*/, float* const* /*out*/,
                           int /*nframes*/) {
    return false;
  }
  // Prepares for a new stream at `sampleRate` Hz with blocks of at most `blockSize` frames:
  // clears filter memories, envelopes and gain smoothing. Parameter values survive.
  virtual void reset(double sampleRate, int blockSize) = 0;
  // True once the processor failed for good (a plug-in that threw an exception): from then
  // on it passes audio through unchanged.
  virtual bool failed() const { return false; }
  // Opens the processor's own editor window (`parentWindow` null: a top-level window). True
  // when an editor is open now because of this call.
  virtual bool openEditor(void* parentWindow) {
    (void)parentWindow;
    return false;
  }
  // True while the processor's editor window exists (opened, and neither closed nor gone with
  // its display). Each open editor costs the process a window, a thread and more, so callers
  // count them against their limits.
  virtual bool editorOpen() const { return false; }
};

}  // namespace brellow
