/*
 * Tells plug-ins the host's name, creates the message and attribute-list objects they ask for, and
 * passes their parameter edits and restart requests to one replaceable listener.
 */
#include "host/host_context.h"

#include "public.sdk/source/vst/hosting/hostclasses.h"

using namespace Steinberg;

namespace brellow {

HostContext* HostContext::instance() {
  static HostContext* context = new HostContext();  // never destroyed: plug-ins may keep it
  return context;
}

tresult PLUGIN_API HostContext::getName(Vst::String128 name) {
  static constexpr char kName[] = "Brellow VST Bridge";
  static_assert(sizeof(kName) <= 128);
  // The bound counts the terminating zero: 18 characters of text and the zero make 19 writes.
  for (std::size_t i = 0; i < sizeof(kName); ++i) name[i] = static_cast<Vst::TChar>(kName[i]);
  return kResultOk;
}

tresult PLUGIN_API HostContext::createInstance(TUID cid, TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  // A new object's one reference goes to the caller.
  if (FUnknownPrivate::iidEqual(cid, Vst::IMessage::iid) &&
      FUnknownPrivate::iidEqual(iid, Vst::IMessage::iid)) {
    *obj = static_cast<Vst::IMessage*>(new Vst::HostMessage());
    return kResultOk;
  }
  if (FUnknownPrivate::iidEqual(cid, Vst::IAttributeList::iid) &&
      FUnknownPrivate::iidEqual(iid, Vst::IAttributeList::iid)) {
    *obj = static_cast<Vst::IAttributeList*>(new Vst::HostAttributeList());
    return kResultOk;
  }
  // Also reached when `cid` is known but `iid` differs from it; `*obj` is null by now.
  return kResultFalse;
}

void ComponentHandler::setListener(HandlerListener* listener) {
  // Waits for a callback in progress, so the old listener gets no calls after this returns. Null
  // stops the forwarding.
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

tresult PLUGIN_API ComponentHandler::beginEdit(Vst::ParamID) { return kResultOk; }

tresult PLUGIN_API ComponentHandler::performEdit(Vst::ParamID id, Vst::ParamValue normalized) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called with the mutex held, which is not recursive: the listener must not call setListener or
  // re-enter this handler's forwarding methods from here.
  if (listener_) listener_->edited(id, normalized);
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::endEdit(Vst::ParamID) { return kResultOk; }

tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listener_) listener_->restartRequested(flags);
  return kResultOk;
}

}  // namespace brellow
