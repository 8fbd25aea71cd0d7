#pragma once
// The hosted plug-in's objects and state, shared by the units of Vst3Plugin.

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_context.h"
#include "host/module.h"
#include "host/parameter_changes.h"
#include "host/plug_provider.h"
#include "host/vst3_plugin.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace brellow {

class EditorWindow;

// The audio buses of one direction as the processor is given them: every bus the plug-in
// declares, the main one (index 0) carrying the stream, the others (side-chains and the like)
// inactive, fed silence and written to scratch space.
struct BusBuffers {
  std::vector<Steinberg::Vst::AudioBusBuffers> buses;
  std::vector<std::vector<float*>> pointers;  // per bus, one per channel of its arrangement
};

struct Vst3Plugin::Impl : HandlerListener {
  Impl();
  ~Impl();

  // Processing off, then the component inactive. The caller holds `mutex`.
  void takeDown();

  // Runs `call` (a call into the plug-in's code). An exception it throws ends here: the
  // plug-in is marked failed (one line on standard error, the first time) and false returned.
  template <class F>
  bool guarded(const char* where, F&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      fail(where, e.what());
    } catch (...) {
      fail(where, "an exception of an unknown type");
    }
    return false;
  }
  void fail(const char* where, const std::string& what);

  // Runs `call` on the thread that may talk to the edit controller and the view: the editor's
  // thread while an editor is open (waiting for it), else the caller's.
  void onUiThread(const std::function<void()>& call);

  // HandlerListener, from the plug-in's editor thread (or any other thread).
  void edited(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue normalized) override;
  void restartRequested(Steinberg::int32 flags) override;

  std::string name;                        // the class name, for messages
  std::shared_ptr<Module> module;          // keeps the module's code mapped
  std::unique_ptr<PlugProvider> provider;  // made component and controller; terminates them
  Steinberg::IPtr<Steinberg::Vst::IComponent> component;
  Steinberg::Vst::IAudioProcessor* processor = nullptr;  // borrowed: valid while `component` is
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
  Steinberg::IPtr<ComponentHandler> handler;

  // Set up by activation, used by process; both under `mutex`.
  BusBuffers inputs;
  BusBuffers outputs;
  std::vector<float> silence;  // blockSize zeros: what inactive input buses read
  std::vector<float> scratch;  // blockSize frames that unused outputs are written to
  Steinberg::IPtr<ParameterChanges> outputChanges;
  Steinberg::IPtr<ParameterChanges> inputChanges;
  Steinberg::IPtr<ParameterChanges> noChanges;  // for the pieces after a block's first
  bool active = false;
  bool processing = false;
  std::atomic<int> latency{0};  // samples, read after activation and on the plug-in's request
  std::mutex mutex;             // serialises activation, process and destruction

  // Parameter values on their way to the processor: the last normalized value per id, from
  // setParam and from the editor; they go with the next block, and all again after every
  // activation.
  std::mutex paramMutex;  // guards the two below; held only for moments
  std::map<Steinberg::Vst::ParamID, double> pendingParams;
  bool paramsDirty = true;
  // What the processor reported on its output parameters (meters), the last normalized value
  // per id, on its way to the controller (see passOutputsToController); under paramMutex.
  std::map<Steinberg::Vst::ParamID, double> outputValues;
  bool outputsDirty = false;

  // The audio thread, after each call of the processor: keeps the last value of each output
  // parameter it reported. Allocates only for an id seen for the first time.
  void keepOutputValues();
  // On the UI thread: hands the output values that came since the last time to the controller,
  // so that it (and its editor) shows the meters.
  void passOutputsToController();

  // What the plug-in asked for through restartComponent, done by the next process() or reset.
  std::atomic<Steinberg::int32> restartFlags{0};
  std::atomic<bool> failed{false};  // the plug-in threw: bypassed for good
  bool loaded = false;              // load() succeeded: failures from here on are announced

  // The editor (opened and closed on a client's thread).
  std::unique_ptr<EditorWindow> editorWindow;
  Steinberg::IPtr<Steinberg::IPlugView> editorView;
  // An editor thread that did not end (or attach) in time still runs inside the plug-in:
  // nothing of the plug-in may be released then.
  bool keepForever = false;
};

// Parameter lookup shared by the plug-in's units.

// A VST3 string (at most 128 UTF-16 units, zero-terminated unless full) as text: units below
// 0x80 become that byte, every other unit becomes "?".
std::string tstrToString(const Steinberg::Vst::String128& text);

// The first parameter (in the controller's order) whose short title or title equals `key`
// after both are lower-cased and stripped of white space. Fills `id` and `info`. Calls the
// controller: on the UI thread.
bool findParam(Steinberg::Vst::IEditController* controller, const std::string& key, unsigned& id,
               Steinberg::Vst::ParameterInfo& info);

}  // namespace brellow
