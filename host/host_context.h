#pragma once
// The host objects a hosted plug-in talks to: the host application context given to
// initialize(), and the component handler given to the edit controller.

#include "host/fobject_interfaces.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"

namespace brellow {

// The host application: answers its name and makes the messages and attribute lists that a
// component and its controller exchange. Reference-counted; one is shared by all plug-ins.
class HostContext : public Steinberg::FObject, public Steinberg::Vst::IHostApplication {
 public:
  // The process-wide instance (one reference held until the program ends).
  static HostContext* instance();

  Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
  Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID cid, Steinberg::TUID iid,
                                               void** obj) override;

  BRELLOW_FOBJECT_INTERFACE(HostContext, Steinberg::Vst::IHostApplication)
};

// Given to a plug-in's edit controller. Edits and restart requests reach no one: every
// operation answers success and does nothing (latency is asked afresh whenever it is needed).
class ComponentHandler : public Steinberg::FObject, public Steinberg::Vst::IComponentHandler {
 public:
  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override;
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID,
                                            Steinberg::Vst::ParamValue) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override;
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

  BRELLOW_FOBJECT_INTERFACE(ComponentHandler, Steinberg::Vst::IComponentHandler)
};

}  // namespace brellow
