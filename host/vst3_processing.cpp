// Audio processing and parameters of a hosted VST3 plug-in.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/vst3_plugin_impl.h"
#include "platform/ascii.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

// Copies channels from up to but not including to. Host buffers may be the same for input and
// output: a channel with equal pointers is already in place and is skipped, and memmove keeps
// partly overlapping buffers correct. An empty range copies nothing.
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

// The first parameter in index order whose short title or title matches wins, so a title match at
// index 1 beats a short title match at index 5. Both sides go through normalisedKey, and id and
// info are left untouched when nothing matches.
bool findParam(IEditController* controller, const std::string& key, unsigned& id,
               ParameterInfo& info) {
  if (!controller) return false;
  const std::string wanted = normalisedKey(key);
  const int32 count = controller->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo candidate{};
    // A parameter the controller does not describe is skipped; the search goes on with the next
    // index.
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
  if (!impl || !impl->controller || impl->failed) return list;
  // The lambda fills a local list by reference and the list is returned right after, so this
  // relies on onUiThread finishing the work before it returns.
  impl->onUiThread([&] {
    impl->guarded("parameters", [&] {
      IEditController* controller = impl->controller;
      const int32 count = controller->getParameterCount();
      for (int32 i = 0; i < count; ++i) {
        ParameterInfo info{};
        if (controller->getParameterInfo(i, info) != kResultOk) continue;
        ParamInfo p;
        p.name = tstrToString(info.title);
        p.symbol = tstrToString(info.shortTitle);
        // A parameter without a short title still needs a symbol, so its full title stands in.
        if (p.symbol.empty()) p.symbol = p.name;
        // The controller only maps between normalized and plain values, so the plain range is read
        // by converting both ends, 0 and 1.
        p.minValue = static_cast<float>(controller->normalizedParamToPlain(info.id, 0.0));
        p.maxValue = static_cast<float>(controller->normalizedParamToPlain(info.id, 1.0));
        p.defaultValue = static_cast<float>(
            controller->normalizedParamToPlain(info.id, info.defaultNormalizedValue));
        p.readOnly = (info.flags & ParameterInfo::kIsReadOnly) != 0;
        p.programChange = (info.flags & ParameterInfo::kIsProgramChange) != 0;
        p.hidden = (info.flags & ParameterInfo::kIsHidden) != 0;
        p.bypass = (info.flags & ParameterInfo::kIsBypass) != 0;
        p.unit = tstrToString(info.units);
        // A step count of 0 means a continuous parameter; a negative one is reported as 0 too.
        p.steps = std::max<int32>(info.stepCount, 0);
        list.push_back(std::move(p));
      }
    });
  });
  return list;
}

bool Vst3Plugin::setParam(const std::string& key, float value) {
  // NaN has to be refused here: every comparison with it is false, so the min and max below would
  // let it through to the plug-in. Infinities are simply limited to the range.
  if (!impl || !impl->controller || impl->failed || std::isnan(value)) return false;
  bool set = false;
  unsigned id = 0;
  ParamValue normalized = 0.0;
  impl->onUiThread([&] {
    impl->guarded("setParam", [&] {
      IEditController* controller = impl->controller;
      ParameterInfo info{};
      if (!findParam(controller, key, id, info)) return;
      if (info.flags & ParameterInfo::kIsReadOnly) return;  // a meter: the plug-in writes it
      const auto lowest = static_cast<float>(controller->normalizedParamToPlain(id, 0.0));
      const auto highest = static_cast<float>(controller->normalizedParamToPlain(id, 1.0));
      // With a range of -60 to 12, a value of 20 becomes 12 and -100 becomes -60.
      const float limited = std::max(std::min(value, highest), lowest);
      normalized = controller->plainParamToNormalized(id, limited);
      controller->setParamNormalized(id, normalized);
      set = true;
    });
  });
  // Stays false for an unknown key, a read-only parameter or a call that broke off before its end,
  // and then nothing is queued for the processor.
  if (!set) return false;
  std::lock_guard<std::mutex> lock(impl->paramMutex);
  // The controller already has the value; this hands it to the processor, which process() feeds at
  // its next block. Setting the same parameter twice before that block keeps only the later value.
  impl->pendingParams[id] = normalized;
  impl->paramsDirty = true;
  return true;
}

// Runs on the processing thread after each piece, and only stores values: the controller gets them
// later, through passOutputsToController().
void Vst3Plugin::Impl::keepOutputValues() {
  const int32 count = outputChanges->getParameterCount();
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(paramMutex);
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = outputChanges->getParameterData(i);
    const int32 points = queue ? queue->getPointCount() : 0;
    int32 offset = 0;
    ParamValue value = 0.0;
    // Points are in time order, so the last one is the value the parameter ends the piece with;
    // earlier ones are dropped.
    if (points > 0 && queue->getPoint(points - 1, offset, value) == kResultOk) {
      outputValues[queue->getParameterId()] = value;
      outputsDirty = true;
    }
  }
}

void Vst3Plugin::Impl::passOutputsToController() {
  std::map<ParamID, double> values;
  {
    std::lock_guard<std::mutex> lock(paramMutex);
    if (!outputsDirty) return;
    // Copied so that the controller is called without paramMutex held; process() takes the same
    // mutex and would otherwise wait for the plug-in's controller code.
    values = outputValues;
    outputsDirty = false;
  }
  for (const auto& [id, value] : values) controller->setParamNormalized(id, value);
}

float Vst3Plugin::getParam(const std::string& key) const {
  if (!impl || !impl->controller || impl->failed) return 0.0f;
  float plain = 0.0f;
  impl->onUiThread([&] {
    impl->guarded("getParam", [&] {
      // Must come before the value is read, or a meter would show what the controller knew before
      // the latest blocks. An unknown key leaves the result at 0.
      impl->passOutputsToController();
      unsigned id = 0;
      ParameterInfo info{};
      if (!findParam(impl->controller, key, id, info)) return;
      IEditController* controller = impl->controller;
      plain = static_cast<float>(
          controller->normalizedParamToPlain(id, controller->getParamNormalized(id)));
    });
  });
  return plain;
}

void Vst3Plugin::process(float* const* in, float* const* out, int nframes, int nchannels) {
  if (!impl || !impl->component || impl->failed || nchannels < 1) {
    copyChannels(in, out, 0, nchannels, nframes);
    return;
  }
  Impl& p = *impl;
  // Held for the whole block; saveState() and restoreState() take the same mutex around their
  // component calls, so these never overlap with processing.
  std::lock_guard<std::mutex> lock(p.mutex);
  // Handled before the check below, so that the check sees the state the restart leaves behind.
  if (p.restartFlags.load(std::memory_order_relaxed) != 0) handleRestarts();
  if (!p.processing || p.failed) {
    copyChannels(in, out, 0, nchannels, nframes);
    return;
  }

  if (!p.outputChanges) p.outputChanges = owned(new ParameterChanges());
  if (!p.inputChanges) p.inputChanges = owned(new ParameterChanges());
  if (!p.noChanges) p.noChanges = owned(new ParameterChanges());
  // Without this, the changes sent with the previous block would go out again.
  p.inputChanges->clearQueue();
  {
    std::lock_guard<std::mutex> params(p.paramMutex);
    if (p.paramsDirty) {
      // The values stay in pendingParams after they are sent; only the dirty flag is cleared.
      // Setting the flag again, as restoreState() does when a restore fails, therefore resends
      // them all.
      for (const auto& [id, value] : p.pendingParams) {  // ascending id order
        int32 index = 0;
        if (IParamValueQueue* queue = p.inputChanges->addParameterData(id, index))
          queue->addPoint(0, value, index);
      }
      p.paramsDirty = false;
    }
  }

  // The main buses: a stereo plug-in given one channel reads it twice and writes its right
  // channel to scratch space; a mono plug-in takes the first channel only.
  AudioBusBuffers& inBus = p.inputs.buses[0];
  AudioBusBuffers& outBus = p.outputs.buses[0];
  float** inPointers = inBus.channelBuffers32;
  float** outPointers = outBus.channelBuffers32;
  const int busChannels = inBus.numChannels;

  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numInputs = static_cast<int32>(p.inputs.buses.size());
  data.numOutputs = static_cast<int32>(p.outputs.buses.size());
  data.inputs = p.inputs.buses.data();
  data.outputs = p.outputs.buses.data();
  data.outputParameterChanges = p.outputChanges;
  data.inputEvents = nullptr;
  data.outputEvents = nullptr;
  data.processContext = nullptr;

  // Pieces of at most the block size the plug-in was set up for; a zero-frame block still
  // goes (it carries parameter changes).
  const int piece = std::max(blockSize, 1);
  int done = 0;
  do {
    // With a block size of 512, 1200 frames go out as pieces of 512, 512 and 176.
    const int frames = std::min(piece, nframes - done);
    for (int c = 0; c < busChannels; ++c) {
      // With one host channel, min(1, 0) makes the second bus channel read in[0] again.
      inPointers[c] = in[std::min(c, nchannels - 1)] + done;
      outPointers[c] = c < nchannels ? out[c] + done : p.scratch.data();
    }
    // Cleared for each piece, so keepOutputValues() sees only what this piece wrote.
    p.outputChanges->clearQueue();
    // The changes sit at offset 0 of the block, so only the first piece carries them; later pieces
    // get an empty list instead of the same changes again.
    data.inputParameterChanges = done == 0 ? p.inputChanges : p.noChanges;
    data.numSamples = frames;
    if (!p.guarded("process", [&] { p.processor->process(data); })) {
      // What is left of the block passes through, like every block after it.
      float* restIn[2] = {in[0] + done, nchannels > 1 ? in[1] + done : nullptr};
      float* restOut[2] = {out[0] + done, nchannels > 1 ? out[1] + done : nullptr};
      // The two arrays above hold two channels at most; channels beyond them are copied by the
      // last line of the function.
      copyChannels(restIn, restOut, 0, std::min(nchannels, 2), nframes - done);
      break;
    }
    p.keepOutputValues();
    done += frames;
  } while (done < nframes);

  // Host channels the plug-in has no bus channel for pass through unchanged: for a mono plug-in on
  // stereo, channel 1.
  copyChannels(in, out, std::min(busChannels, nchannels), nchannels, nframes);
}

}  // namespace brellow
