// The whole state of a hosted VST3 plug-in: its component's and its edit controller's, saved and
// put back as bytes.

#include <map>

#include "host/state_stream.h"
#include "host/vst3_plugin_impl.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

// Runs `call` (a call into the plug-in's code) for its result. An exception it throws is a
// refusal (kInternalError) and no more: a state that does not restore leaves the plug-in
// running with the values it had, so it is not bypassed as a plug-in that throws elsewhere is.
template <class F>
tresult attempt(F&& call) {
  try {
    return call();
  } catch (...) {  // the plug-in's own exception, of whatever type it throws
    return kInternalError;
  }
}

// A controller call that may be missing: a controller without a state of its own, or one that
// does not follow the component's, answers kNotImplemented.
bool acceptable(tresult result) { return result == kResultOk || result == kNotImplemented; }

}  // namespace

bool Vst3Plugin::saveState(std::string& component, std::string& controller) const {
  if (!impl || !impl->component || impl->failed) return false;
  Impl& p = *impl;
  const IPtr<StateStream> componentState = owned(new StateStream());
  tresult result = kInternalError;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.guarded("getState", [&] { result = p.component->getState(componentState); });
  }
  if (result != kResultOk || p.failed) return false;
  // The controller's own state (its view, for instance) is optional: none is empty bytes.
  const IPtr<StateStream> controllerState = owned(new StateStream());
  result = kNotImplemented;
  if (p.controller) {
    p.onUiThread([&] {
      p.guarded("getState", [&] { result = p.controller->getState(controllerState); });
    });
  }
  if (p.failed) return false;
  component = componentState->bytes();
  controller = result == kResultOk ? controllerState->bytes() : std::string();
  return true;
}

bool Vst3Plugin::restoreState(const std::string& component, const std::string& controller) {
  if (!impl || !impl->component || impl->failed) return false;
  Impl& p = *impl;
  if (!component.empty()) {
    tresult result = kInternalError;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      const IPtr<StateStream> state = owned(new StateStream(component));
      result = attempt([&] { return p.component->setState(state); });
    }
    if (result != kResultOk) return false;
  }
  bool restored = !p.controller;
  if (p.controller) {
    p.onUiThread([&] {
      // The controller follows the component's new values, then takes its own state.
      if (!component.empty()) {
        const IPtr<StateStream> state = owned(new StateStream(component));
        if (!acceptable(attempt([&] { return p.controller->setComponentState(state); }))) return;
      }
      if (!controller.empty()) {
        const IPtr<StateStream> state = owned(new StateStream(controller));
        if (!acceptable(attempt([&] { return p.controller->setState(state); }))) return;
      }
      restored = true;
    });
  }
  std::map<ParamID, double> pending;
  {
    std::lock_guard<std::mutex> lock(p.paramMutex);
    if (restored) {
      // The state holds the values now: a re-activation must not bring older ones back.
      p.pendingParams.clear();
    } else {
      // The values setParam gave still stand: the processor gets them again with the next
      // block, and the controller, which may have taken part of the state, shows them again.
      pending = p.pendingParams;
      p.paramsDirty = true;
    }
  }
  if (p.controller && !pending.empty()) {
    p.onUiThread([&] {
      attempt([&] {
        for (const auto& [id, value] : pending) p.controller->setParamNormalized(id, value);
        return kResultOk;
      });
    });
  }
  return restored;
}

}  // namespace brellow
