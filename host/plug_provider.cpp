/*
 * Brings a plug-in's component and controller up in a fixed order and takes them down in reverse.
 * Two flags record whether the controller is a separate object and whether the pair was linked,
 * and terminate() reads them to undo only what applies. It also clears what it has undone, so the
 * destructor can run it again after a failed initialize().
 */
#include "host/plug_provider.h"

#include <cstring>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/common/memorystream.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

// Connects the component and its controller through their connection points, both ways, or
// disconnects them. False when either has no connection point.
bool link(IComponent* component, IEditController* controller, bool connect) {
  // FUnknownPtr queries the object for the interface and stays null when it is not offered.
  FUnknownPtr<IConnectionPoint> componentPoint{component};
  FUnknownPtr<IConnectionPoint> controllerPoint{controller};
  if (!componentPoint || !controllerPoint) return false;
  if (connect) {
    componentPoint->connect(controllerPoint);
    controllerPoint->connect(componentPoint);
  } else {
    componentPoint->disconnect(controllerPoint);
    controllerPoint->disconnect(componentPoint);
  }
  return true;
}

}  // namespace

PlugProvider::PlugProvider(IPluginFactory* factory, const ClassInfo& componentClass)
    : factory_(factory), class_(componentClass) {}

PlugProvider::~PlugProvider() { terminate(); }

bool PlugProvider::initialize(FUnknown* hostContext, IComponentHandler* handler) {
  if (!factory_) return false;
  TUID cid;
  std::memcpy(cid, class_.id.data(), sizeof(TUID));
  IComponent* component = nullptr;
  if (factory_->createInstance(cid, IComponent::iid, reinterpret_cast<void**>(&component)) !=
          kResultOk ||
      !component)
    return false;
  component_ = owned(component);
  if (component_->initialize(hostContext) != kResultOk) {
    component_ = nullptr;  // never initialised: nothing to terminate
    return false;
  }

  // One object in both roles is initialised and terminated once, through component_, and is not
  // linked to itself.
  if (FUnknownPtr<IEditController> self{component_}) {
    controller_ = self;  // the component is its own edit controller
  } else {
    TUID controllerId;
    IEditController* controller = nullptr;
    if (component_->getControllerClassId(controllerId) == kResultOk &&
        factory_->createInstance(controllerId, IEditController::iid,
                                 reinterpret_cast<void**>(&controller)) == kResultOk &&
        controller) {
      controller_ = owned(controller);
      separateController_ = true;
      if (controller_->initialize(hostContext) != kResultOk) {
        // Dropped before terminate() runs, so that a controller that failed to initialise is not
        // terminated; the component, which did initialise, still is.
        controller_ = nullptr;
        separateController_ = false;
        terminate();
        return false;
      }
    }
  }
  if (!controller_) return true;

  if (separateController_) connected_ = link(component_, controller_, true);
  // Plug-ins may ask for a restart while they take the component's state.
  if (handler) controller_->setComponentHandler(handler);
  MemoryStream state;
  if (component_->getState(&state) == kResultOk) {
    // Writing left the stream's position behind the data, so it is rewound for the controller to
    // read from the start.
    state.seek(0, IBStream::kIBSeekSet, nullptr);
    controller_->setComponentState(&state);
  }
  return true;
}

void PlugProvider::terminate() {
  // Disconnecting comes first, while both objects are still initialised.
  if (connected_) link(component_, controller_, false);
  connected_ = false;
  if (controller_ && separateController_) controller_->terminate();
  controller_ = nullptr;
  if (component_) component_->terminate();
  component_ = nullptr;
  separateController_ = false;
}

}  // namespace brellow
