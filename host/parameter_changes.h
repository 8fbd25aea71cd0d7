#pragma once
// Parameter change lists handed to an audio processor, with queues that are reused from block to
// block: once a parameter id has had a queue, adding it again allocates nothing.

#include <vector>

#include "host/fobject_interfaces.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace brellow {

// The value changes of one parameter in one block, ordered by sample offset.
class ParamValueQueue : public Steinberg::FObject, public Steinberg::Vst::IParamValueQueue {
 public:
  ParamValueQueue();

  // Makes the queue that of `id`, with no points (keeps its storage).
  void reset(Steinberg::Vst::ParamID id);

  Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
  Steinberg::int32 PLUGIN_API getPointCount() override;
  Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                         Steinberg::Vst::ParamValue& value) override;
  // Adds a point, keeping the points ordered by offset; a point at an offset already present
  // replaces that point's value.
  Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset,
                                         Steinberg::Vst::ParamValue value,
                                         Steinberg::int32& index) override;

  BRELLOW_FOBJECT_INTERFACE(ParamValueQueue, Steinberg::Vst::IParamValueQueue)

 private:
  struct Point {
    Steinberg::int32 offset;
    Steinberg::Vst::ParamValue value;
  };
  Steinberg::Vst::ParamID id_ = 0;
  std::vector<Point> points_;
};

// A list of per-parameter queues, in the order the parameters were added.
class ParameterChanges : public Steinberg::FObject, public Steinberg::Vst::IParameterChanges {
 public:
  ParameterChanges() = default;

  // Empties the list; the queues and their storage are kept for reuse.
  void clearQueue() { used_ = 0; }

  Steinberg::int32 PLUGIN_API getParameterCount() override { return used_; }
  Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
  // The queue of `id` (made, or taken from the reusable ones, when the list has none yet).
  Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                Steinberg::int32& index) override;

  BRELLOW_FOBJECT_INTERFACE(ParameterChanges, Steinberg::Vst::IParameterChanges)

 private:
  std::vector<Steinberg::IPtr<ParamValueQueue>> queues_;
  Steinberg::int32 used_ = 0;  // queues_[0, used_) form the list
};

}  // namespace brellow
