// Audio processing and parameters of a hosted VST3 plug-in.

#include <algorithm>
#include <cstring>

#include "host/vst3_plugin_impl.h"
#include "platform/ascii.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

void copyChannels(float* const* in, float* const* out, int from, int to, int nframes) {
  for (int c = from; c < to; ++c)
    if (in[c] != out[c])
      std::memmove(out[c], in[c], sizeof(float) * static_cast<std::size_t>(nframes));
}

}  // namespace

std::string tstrToString(const String128& text) {
  std::string out;
  for (int i = 0; i < 128 && text[i] != 0; ++i) {
    const auto unit = static_cast<std::uint16_t>(text[i]);
    out += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return out;
}

bool findParam(IEditController* controller, const std::string& key, unsigned& id,
               ParameterInfo& info) {
  if (!controller) return false;
  const std::string wanted = normalisedKey(key);
  const int32 count = controller->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo candidate{};
    if (controller->getParameterInfo(i, candidate) != kResultOk) continue;
    if (normalisedKey(tstrToString(candidate.shortTitle)) == wanted ||
        normalisedKey(tstrToString(candidate.title)) == wanted) {
      id = candidate.id;
      info = candidate;
      return true;
    }
  }
  return false;
}

std::vector<ParamInfo> Vst3Plugin::parameters() const {
  std::vector<ParamInfo> list;
  if (!impl || !impl->controller) return list;
  IEditController* controller = impl->controller;
  const int32 count = controller->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo info{};
    if (controller->getParameterInfo(i, info) != kResultOk) continue;
    ParamInfo p;
    p.name = tstrToString(info.title);
    p.symbol = tstrToString(info.shortTitle);
    if (p.symbol.empty()) p.symbol = p.name;
    p.minValue = static_cast<float>(controller->normalizedParamToPlain(info.id, 0.0));
    p.maxValue = static_cast<float>(controller->normalizedParamToPlain(info.id, 1.0));
    p.defaultValue = static_cast<float>(
        controller->normalizedParamToPlain(info.id, info.defaultNormalizedValue));
    p.readOnly = (info.flags & ParameterInfo::kIsReadOnly) != 0;
    list.push_back(std::move(p));
  }
  return list;
}

bool Vst3Plugin::setParam(const std::string& key, float value) {
  if (!impl || !impl->controller) return false;
  std::lock_guard<std::mutex> lock(impl->mutex);
  IEditController* controller = impl->controller;
  unsigned id = 0;
  ParameterInfo info{};
  if (!findParam(controller, key, id, info)) return false;
  const auto lowest = static_cast<float>(controller->normalizedParamToPlain(id, 0.0));
  const auto highest = static_cast<float>(controller->normalizedParamToPlain(id, 1.0));
  value = std::min(value, highest);
  value = std::max(value, lowest);
  const ParamValue normalized = controller->plainParamToNormalized(id, value);
  controller->setParamNormalized(id, normalized);
  impl->pendingParams[id] = normalized;
  impl->paramsDirty = true;
  return true;
}

float Vst3Plugin::getParam(const std::string& key) const {
  if (!impl || !impl->controller) return 0.0f;
  unsigned id = 0;
  ParameterInfo info{};
  if (!findParam(impl->controller, key, id, info)) return 0.0f;
  IEditController* controller = impl->controller;
  return static_cast<float>(
      controller->normalizedParamToPlain(id, controller->getParamNormalized(id)));
}

void Vst3Plugin::process(float* const* in, float* const* out, int nframes, int nchannels) {
  if (!impl || !impl->component || !impl->processing) {
    copyChannels(in, out, 0, nchannels, nframes);
    return;
  }
  std::lock_guard<std::mutex> lock(impl->mutex);
  const int n = std::min(channelCount, nchannels);

  // Two pointers per bus, the first repeated for a one-channel stream.
  float* inPointers[2] = {in[0], nchannels > 1 ? in[1] : in[0]};
  float* outPointers[2] = {out[0], nchannels > 1 ? out[1] : out[0]};
  AudioBusBuffers inBus{};
  inBus.numChannels = n;
  inBus.silenceFlags = 0;
  inBus.channelBuffers32 = inPointers;
  AudioBusBuffers outBus{};
  outBus.numChannels = n;
  outBus.silenceFlags = 0;
  outBus.channelBuffers32 = outPointers;

  if (!impl->outputChanges) impl->outputChanges = owned(new ParameterChanges());
  if (!impl->inputChanges) impl->inputChanges = owned(new ParameterChanges());
  impl->outputChanges->clearQueue();
  impl->inputChanges->clearQueue();
  if (impl->paramsDirty && !impl->pendingParams.empty()) {
    for (const auto& [id, value] : impl->pendingParams) {  // ascending id order
      int32 index = 0;
      if (IParamValueQueue* queue = impl->inputChanges->addParameterData(id, index))
        queue->addPoint(0, value, index);
    }
    impl->paramsDirty = false;
  }

  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = nframes;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  data.inputParameterChanges = impl->inputChanges;
  data.outputParameterChanges = impl->outputChanges;
  data.inputEvents = nullptr;
  data.outputEvents = nullptr;
  data.processContext = nullptr;
  impl->processor->process(data);

  copyChannels(in, out, n, nchannels, nframes);
}

}  // namespace brellow
