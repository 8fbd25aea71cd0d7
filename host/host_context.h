#pragma once
// The host objects a hosted plug-in talks to: the host application context given to
// initialize(), and the component handler given to the edit controller.

#include <mutex>

#include "host/fobject_interfaces.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivsthostapplication.h"

namespace brellow {

// The host application: answers its name and makes the messages and attribute lists that a
// component and its controller exchange. One is shared by all plug-ins of all clients.
// Threads: any; plug-ins on different clients' threads take and drop references at once.
class HostContext : public Steinberg::FObject, public Steinberg::Vst::IHostApplication {
 public:
  // The process-wide instance, which lives until the program ends.
  static HostContext* instance();

  Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
  Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID cid, Steinberg::TUID iid,
                                               void** obj) override;

  OBJ_METHODS(HostContext, Steinberg::FObject)
  DEFINE_INTERFACES
  DEF_INTERFACE(Steinberg::Vst::IHostApplication)
  END_DEFINE_INTERFACES(Steinberg::FObject)
  // No references are counted: the object is never released, and the SDK's counter (on Linux
  // an atomic add followed by a plain read) is not safe for threads that release at once.
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }
};

// Who hears about a plug-in's edits and restart requests (see ComponentHandler).
class HandlerListener {
 public:
  // The user moved parameter `id` to `normalized` in the plug-in's editor.
  virtual void edited(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue normalized) = 0;
  // The plug-in asks for a restart (Steinberg::Vst::RestartFlags).
  virtual void restartRequested(Steinberg::int32 flags) = 0;

 protected:
  ~HandlerListener() = default;
};

// Given to a plug-in's edit controller: passes its edits and restart requests to the listener.
// The plug-in may keep a reference after its host is gone; the listener is then detached and
// every call answers without effect.
// Threads: the plug-in calls from its editor's thread or any other; setListener from any.
class ComponentHandler : public Steinberg::FObject, public Steinberg::Vst::IComponentHandler {
 public:
  // `listener` (may be null) must stay valid until it is replaced.
  void setListener(HandlerListener* listener);

  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override;
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id,
                                            Steinberg::Vst::ParamValue normalized) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override;
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

  BRELLOW_FOBJECT_INTERFACE(ComponentHandler, Steinberg::Vst::IComponentHandler)

 private:
  std::mutex mutex_;  // held during a call to the listener, and while it is replaced
  HandlerListener* listener_ = nullptr;
};

}  // namespace brellow
