#pragma once
// The hosted plug-in's objects and state, shared by the units of Vst3Plugin.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

struct Vst3Plugin::Impl {
  Impl();
  ~Impl();

  // Processing off, then the component inactive. Callers hold `mutex` where needed.
  void takeDown();

  std::shared_ptr<Module> module;          // keeps the module's code mapped
  std::unique_ptr<PlugProvider> provider;  // made component and controller; terminates them
  Steinberg::IPtr<Steinberg::Vst::IComponent> component;
  Steinberg::Vst::IAudioProcessor* processor = nullptr;  // borrowed: valid while `component` is
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
  Steinberg::IPtr<ComponentHandler> handler;
  std::map<Steinberg::Vst::ParamID, double> pendingParams;  // last normalized value per id
  bool paramsDirty = true;  // pendingParams go to the processor with the next block
  Steinberg::IPtr<ParameterChanges> outputChanges;
  Steinberg::IPtr<ParameterChanges> inputChanges;
  bool active = false;
  bool processing = false;
  std::mutex mutex;  // serialises activation, process, setParam and destruction

  // The editor (opened on a client's thread, closed by the destructor).
  std::unique_ptr<EditorWindow> editorWindow;
  Steinberg::IPtr<Steinberg::IPlugView> editorView;
  std::atomic<bool> editorOpen{false};
};

// Parameter lookup shared by the plug-in's units.

// A VST3 string (at most 128 UTF-16 units, zero-terminated unless full) as text: units below
// 0x80 become that byte, every other unit becomes "?".
std::string tstrToString(const Steinberg::Vst::String128& text);

// The first parameter (in the controller's order) whose short title or title equals `key`
// after both are lower-cased and stripped of white space. Fills `id` and `info`.
bool findParam(Steinberg::Vst::IEditController* controller, const std::string& key, unsigned& id,
               Steinberg::Vst::ParameterInfo& info);

}  // namespace brellow
