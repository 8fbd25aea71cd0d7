/*
 * Keeps a block's parameter changes as one sorted point queue per parameter. addParameterData
 * finds or hands out the queue of an id, and addPoint then fills it. Queues from used_ onwards are
 * spares from earlier use, still holding old points until reset() clears them.
 */
#include "host/parameter_changes.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

ParamValueQueue::ParamValueQueue() { points_.reserve(4); }

void ParamValueQueue::reset(ParamID id) {
  id_ = id;
  points_.clear();
}

int32 PLUGIN_API ParamValueQueue::getPointCount() { return static_cast<int32>(points_.size()); }

tresult PLUGIN_API ParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= getPointCount()) return kInvalidArgument;
  sampleOffset = points_[static_cast<std::size_t>(index)].offset;
  value = points_[static_cast<std::size_t>(index)].value;
  return kResultOk;
}

tresult PLUGIN_API ParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
  // Finds the first point not before sampleOffset. With points at 0 and 64, adding 32 inserts at
  // index 1, while adding 64 overwrites the value at index 1.
  std::size_t at = 0;
  while (at < points_.size() && points_[at].offset < sampleOffset) ++at;
  if (at < points_.size() && points_[at].offset == sampleOffset)
    points_[at].value = value;
  else
    points_.insert(points_.begin() + static_cast<std::ptrdiff_t>(at), Point{sampleOffset, value});
  index = static_cast<int32>(at);
  return kResultOk;
}

IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData(int32 index) {
  if (index < 0 || index >= used_) return nullptr;
  return queues_[static_cast<std::size_t>(index)];
}

IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData(const ParamID& id, int32& index) {
  for (int32 i = 0; i < used_; ++i) {
    if (queues_[static_cast<std::size_t>(i)]->getParameterId() == id) {
      index = i;
      return queues_[static_cast<std::size_t>(i)];
    }
  }
  // Grows only when every stored queue is in use; owned() takes over the new object's first
  // reference.
  if (static_cast<std::size_t>(used_) == queues_.size())
    queues_.push_back(owned(new ParamValueQueue()));
  ParamValueQueue* queue = queues_[static_cast<std::size_t>(used_)];
  queue->reset(id);
  index = used_++;
  return queue;
}

}  // namespace brellow
