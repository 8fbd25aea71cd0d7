#pragma once
// A real VST3 plug-in hosted as a chain processor.

#include <memory>
#include <string>

#include "chain/plugin.h"

namespace brellow {

// One instance of a VST3 audio processor class: its module, component, audio processor and edit
// controller, set up for processing at a sample rate and block size. Made only by load().
//
// Threads: every call comes from one thread at a time (through the bridge, under its lock).
// `mutex` of the Impl additionally serialises activation, process, setParam and destruction;
// getParam, parameters, latencySamples and openEditor take no lock.
class Vst3Plugin final : public IPlugin {
 public:
  // Loads `path` (bundle folder or module file), picks the first audio processor class whose
  // name equals `className` ignoring ASCII letter case (any class when `className` is empty),
  // creates and connects its component and controller and activates it at `sampleRate` Hz for
  // blocks of up to `blockSize` frames. On failure returns null, sets `error` and leaves nothing
  // of the attempt behind.
  static std::unique_ptr<Vst3Plugin> load(const std::string& path, const std::string& className,
                                          double sampleRate, int blockSize, std::string& error);

  // Takes the plug-in down in order: editor, processing and activation, controller and
  // component (disconnected and terminated), then the module reference.
  ~Vst3Plugin() override;
  Vst3Plugin(const Vst3Plugin&) = delete;
  Vst3Plugin& operator=(const Vst3Plugin&) = delete;

  std::string id() const override { return pluginId; }
  std::string name() const override { return pluginName; }
  int numChannels() const override { return channelCount; }
  // One entry per parameter the controller reports, in its order, in plain units.
  std::vector<ParamInfo> parameters() const override;
  // Matches `key` against titles and short titles, lower-cased and without white space; sets
  // the controller at once and hands the value to the processor at the start of the next block
  // (and again after every re-activation). The value is limited to the parameter's range.
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  // The processor's latency in samples while processing, else 0.
  int latencySamples() const override;
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Activates again at the new rate and block size; failures are silent (the plug-in then
  // passes audio through).
  void reset(double sampleRate, int blockSize) override;
  // Opens the plug-in's editor in a top-level window of its own; false when the plug-in has no
  // editor, an editor is already open, or the platform cannot show one.
  bool openEditor(void* parentWindow) override;

  // Takes an open editor down: detaches the view, destroys the window, ends the editor thread.
  void closeEditor();

 private:
  struct Impl;

  Vst3Plugin();
  // Sets the plug-in up for processing from scratch: bus arrangements, bus activation,
  // component activation, process setup, processing on. True when processing is on; on false the
  // plug-in is left inactive or active without processing and passes audio through.
  bool activate(double sampleRate, int blockSize);

  std::unique_ptr<Impl> impl;
  std::string pluginId;
  std::string pluginName;
  int channelCount = 2;
  double sampleRate = 48000.0;
  int blockSize = 512;
};

}  // namespace brellow
