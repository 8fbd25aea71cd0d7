#pragma once
// Creates a plug-in's component and edit controller from its module's factory, connects them,
// and terminates them again.

#include <string>

#include "host/module.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace brellow {

class PlugProvider {
 public:
  // `factory` is borrowed: the module that owns it outlives the provider.
  PlugProvider(Steinberg::IPluginFactory* factory, const ClassInfo& componentClass);
  // Disconnects and terminates the controller and the component (in that order) and drops
  // the provider's references to them.
  ~PlugProvider();
  PlugProvider(const PlugProvider&) = delete;
  PlugProvider& operator=(const PlugProvider&) = delete;

  // Creates and initialises the component with `hostContext`. Unless the component is its own
  // edit controller, creates the controller it names, initialises it with `hostContext`,
  // connects the two through their connection points, gives `handler` (may be null) to the
  // controller and then transfers the component's state to it. A component that names no
  // controller (or one its factory cannot make) is no failure here: getController() is then
  // empty. False, with everything made so far undone, when the component cannot be created
  // or initialised or the controller fails to initialise.
  bool initialize(Steinberg::FUnknown* hostContext, Steinberg::Vst::IComponentHandler* handler);

  // New references for the caller (empty when absent).
  Steinberg::IPtr<Steinberg::Vst::IComponent> getComponent() const { return component_; }
  Steinberg::IPtr<Steinberg::Vst::IEditController> getController() const { return controller_; }

 private:
  void terminate();

  Steinberg::IPluginFactory* factory_;
  ClassInfo class_;
  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
  bool separateController_ = false;  // the controller is an object of its own
  bool connected_ = false;
};

}  // namespace brellow
