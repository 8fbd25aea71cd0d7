#pragma once
// A real VST3 plug-in hosted as a chain processor.

#include <memory>
#include <string>

#include "chain/plugin.h"

namespace brellow {

// One instance of a VST3 audio processor class: its module, component, audio processor and edit
// controller, set up for processing at a sample rate and block size. Made only by load().
//
// Threads: driven by one thread at a time (a client's session thread). While the editor is
// open, every call to the edit controller and the view is made on the editor's thread (the
// caller waits for it); without an editor, on the caller's. Edits the user makes in the editor
// reach the processor with the next block, like setParam. An exception the plug-in throws
// from any call ends at this boundary: the plug-in is then bypassed for good (failed()). A
// crash inside the plug-in still ends the process.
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
  // component (disconnected and terminated), then the module reference. When the editor
  // thread does not end in time, nothing is released (the plug-in's code still runs there).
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
  // False for a read-only parameter (a meter).
  bool setParam(const std::string& key, float value) override;
  float getParam(const std::string& key) const override;
  // The component's state (IComponent::getState) and the edit controller's (its getState;
  // empty when it keeps none). False when the component gives none or the plug-in failed.
  bool saveState(std::string& component, std::string& controller) const override;
  // Gives the component `component` (setState; nothing when empty), then the controller the
  // component's state (setComponentState) and its own (setState, when not empty). False when a
  // call answers an error or throws: the plug-in goes on, not bypassed, with what it took of
  // the state and, over it, the values setParam gave before. On success those values are
  // dropped (the state holds the values now).
  bool restoreState(const std::string& component, const std::string& controller) override;
  // The processor's latency in samples while processing, else 0.
  int latencySamples() const override;
  // Processes in pieces of at most the block size given at set-up, the pending parameter
  // changes with the first. A mono stream through a stereo plug-in goes in on both channels
  // and comes back from the left one.
  void process(float* const* in, float* const* out, int nframes, int nchannels) override;
  // Activates again at the new rate and block size; failures are silent (the plug-in then
  // passes audio through).
  void reset(double sampleRate, int blockSize) override;
  bool failed() const override;
  // Opens the plug-in's editor in a top-level window of its own, waiting at most 5 s for it;
  // false when the plug-in has no editor, an editor is already open, or the platform cannot
  // show one.
  bool openEditor(void* parentWindow) override;
  // True from a successful openEditor until the editor is closed or its window went away with
  // the display. An editor that never attached (kept with its plug-in for good) is not open.
  bool editorOpen() const override;

  // Takes an open editor down: detaches the view, destroys the window, ends the editor thread.
  void closeEditor();

 private:
  struct Impl;

  Vst3Plugin();
  // Sets the plug-in up for processing from scratch: bus arrangements, bus activation,
  // process setup, component activation, processing on. True when processing is on; on false
  // the plug-in is left inactive or active without processing and passes audio through. The
  // caller holds the Impl's mutex.
  bool activate(double sampleRate, int blockSize);
  // Does what the plug-in asked for through restartComponent. The caller holds the mutex.
  void handleRestarts();

  std::unique_ptr<Impl> impl;
  std::string pluginId;
  std::string pluginName;
  int channelCount = 2;
  double sampleRate = 48000.0;
  int blockSize = 512;
};

}  // namespace brellow
