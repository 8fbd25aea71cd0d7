// Loading, activation, restarts and teardown of a hosted VST3 plug-in.

#include <cstdio>

#include "host/editor_window.h"
#include "host/host_report.h"
#include "host/vst3_plugin_impl.h"
#include "platform/ascii.h"
#include "platform/text.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

// The arrangement of `channels` channels as the main buses get it: 1 mono, else stereo.
SpeakerArrangement mainArrangement(int channels) {
  return channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
}

// Sizes the buffers of `count` buses whose arrangements are `arrangements`: the main bus's
// pointers are set per block; the others point at `fill` (silence or scratch space).
void arrangeBuffers(BusBuffers& buffers, const std::vector<SpeakerArrangement>& arrangements,
                    std::vector<float>& fill) {
  const std::size_t count = arrangements.size();
  buffers.buses.assign(count, AudioBusBuffers());
  buffers.pointers.assign(count, {});
  for (std::size_t i = 0; i < count; ++i) {
    const int channels = SpeakerArr::getChannelCount(arrangements[i]);
    buffers.pointers[i].assign(static_cast<std::size_t>(channels), i == 0 ? nullptr : fill.data());
    buffers.buses[i].numChannels = channels;
    buffers.buses[i].channelBuffers32 = buffers.pointers[i].data();
  }
}

}  // namespace

void Vst3Plugin::Impl::takeDown() {
  if (processing) {
    guarded("setProcessing", [&] { processor->setProcessing(false); });
    processing = false;
  }
  if (active) {
    guarded("setActive", [&] { component->setActive(false); });
    active = false;
  }
}

void Vst3Plugin::Impl::fail(const char* where, const std::string& what) {
  // While it loads, the load's error says it.
  if (failed.exchange(true) || !loaded) return;
  reportHostLine("Plug-in '" + printable(name) + "' threw an exception in " + where + " (" +
                 printable(what) + "); it is bypassed from now on.");
}

void Vst3Plugin::Impl::onUiThread(const std::function<void()>& call) {
  if (editorWindow && editorWindow->run(call)) return;
  call();
}

void Vst3Plugin::Impl::edited(ParamID id, ParamValue normalized) {
  std::lock_guard<std::mutex> lock(paramMutex);
  pendingParams[id] = normalized;
  paramsDirty = true;
}

void Vst3Plugin::Impl::restartRequested(int32 flags) { restartFlags.fetch_or(flags); }

Vst3Plugin::Vst3Plugin() : impl(std::make_unique<Impl>()) {}

std::unique_ptr<Vst3Plugin> Vst3Plugin::load(const std::string& path, const std::string& className,
                                             double sampleRate, int blockSize, std::string& error) {
  std::string moduleError;
  std::shared_ptr<Module> module = Module::create(path, moduleError);
  if (!module) {
    error = "cannot load module '" + path + "': " + moduleError;
    return nullptr;
  }

  const ClassInfo* chosen = nullptr;
  const std::vector<ClassInfo> classes = module->classInfos();
  for (const ClassInfo& info : classes) {
    if (info.category != kVstAudioEffectClass) continue;
    if (className.empty() || equalsIgnoringAsciiCase(info.name, className)) {
      chosen = &info;
      break;
    }
  }
  if (!chosen) {
    error = "no Audio Module Class in '" + path + "'";
    return nullptr;
  }

  // From here on a failure destroys the half-built plug-in, whose destructor undoes each step.
  std::unique_ptr<Vst3Plugin> plugin(new Vst3Plugin());
  Impl& impl = *plugin->impl;
  impl.module = module;
  impl.name = chosen->name;

  // The handler goes to the controller before it takes the component's state: plug-ins may
  // ask for a restart at that moment.
  impl.handler = owned(new ComponentHandler());
  impl.handler->setListener(&impl);
  impl.provider = std::make_unique<PlugProvider>(module->factory(), *chosen);
  bool initialised = false;
  if (!impl.guarded("initialize", [&] {
        initialised = impl.provider->initialize(
            static_cast<IHostApplication*>(HostContext::instance()), impl.handler);
      })) {
    error = "plugin '" + chosen->name + "' threw an exception while it was set up";
    return nullptr;
  }
  if (!initialised) {
    error = "PlugProvider failed to initialise '" + chosen->name + "'";
    return nullptr;
  }

  impl.component = impl.provider->getComponent();
  impl.controller = impl.provider->getController();
  if (!impl.component || !impl.controller) {
    error = "plugin '" + chosen->name + "' has no component or controller";
    return nullptr;
  }

  {
    FUnknownPtr<IAudioProcessor> processor{impl.component};
    if (!processor) {
      error = "plugin '" + chosen->name + "' has no audio processor";
      return nullptr;
    }
    impl.processor = processor;  // borrowed: the component holds it
  }

  plugin->pluginName = chosen->name;
  plugin->pluginId = uidToId(chosen->id);

  BusInfo bus{};
  tresult busResult = kResultFalse;
  impl.guarded("getBusInfo",
               [&] { busResult = impl.component->getBusInfo(kAudio, kInput, 0, bus); });
  if (busResult == kResultOk) plugin->channelCount = bus.channelCount <= 1 ? 1 : 2;

  bool activated = false;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    activated = plugin->activate(sampleRate, blockSize);
  }
  if (!activated || impl.failed) {
    error = impl.failed
                ? "plugin '" + plugin->pluginName + "' threw an exception while it was set up"
                : "failed to activate '" + plugin->pluginName + "'";
    return nullptr;
  }
  impl.loaded = true;
  return plugin;
}

Vst3Plugin::~Vst3Plugin() {
  if (!impl) return;
  closeEditor();
  if (impl->keepForever) {
    // An editor thread still runs inside the plug-in: its objects and code stay for good.
    reportHostLine("Plug-in '" + printable(pluginName) +
                   "': its editor did not close in time; the plug-in stays loaded.");
    static std::mutex keptMutex;
    static auto* kept = new std::vector<std::unique_ptr<Impl>>();  // for the program's life
    std::lock_guard<std::mutex> lock(keptMutex);
    kept->push_back(std::move(impl));
    return;
  }
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (impl->handler) impl->handler->setListener(nullptr);
  if (impl->component) impl->takeDown();
  // Our references first, then the provider (which disconnects, terminates and drops its own),
  // then the module, so that no plug-in object outlives its code.
  impl->processor = nullptr;
  impl->guarded("release", [&] {
    impl->component = nullptr;
    impl->controller = nullptr;
    impl->provider.reset();
  });
  impl->module.reset();
}

bool Vst3Plugin::activate(double newSampleRate, int newBlockSize) {
  if (!impl || !impl->component) return false;
  Impl& p = *impl;
  p.takeDown();
  blockSize = newBlockSize;
  sampleRate = newSampleRate;
  if (p.failed) return false;

  // Every bus the plug-in declares gets an arrangement: the main ones ours, the others (side
  // chains) their own, left inactive.
  int32 inCount = 0;
  int32 outCount = 0;
  p.guarded("getBusCount", [&] {
    inCount = p.component->getBusCount(kAudio, kInput);
    outCount = p.component->getBusCount(kAudio, kOutput);
  });
  if (inCount < 1 || outCount < 1) return false;  // nothing to process the stream with
  std::vector<SpeakerArrangement> ins(static_cast<std::size_t>(inCount));
  std::vector<SpeakerArrangement> outs(static_cast<std::size_t>(outCount));
  ins[0] = outs[0] = mainArrangement(channelCount);
  p.guarded("getBusArrangement", [&] {
    for (int32 i = 1; i < inCount; ++i)
      if (p.processor->getBusArrangement(kInput, i, ins[i]) != kResultOk)
        ins[i] = SpeakerArr::kMono;
    for (int32 i = 1; i < outCount; ++i)
      if (p.processor->getBusArrangement(kOutput, i, outs[i]) != kResultOk)
        outs[i] = SpeakerArr::kMono;
  });
  tresult result = kInternalError;
  p.guarded("setBusArrangements", [&] {
    result = p.processor->setBusArrangements(ins.data(), static_cast<int32>(ins.size()),
                                             outs.data(), static_cast<int32>(outs.size()));
  });
  if (result != kResultOk) return false;
  p.guarded("activateBus", [&] {
    for (int32 i = 0; i < static_cast<int32>(ins.size()); ++i)
      p.component->activateBus(kAudio, kInput, i, i == 0);
    for (int32 i = 0; i < static_cast<int32>(outs.size()); ++i)
      p.component->activateBus(kAudio, kOutput, i, i == 0);
  });
  p.silence.assign(static_cast<std::size_t>(std::max(blockSize, 1)), 0.0f);
  p.scratch.assign(p.silence.size(), 0.0f);
  arrangeBuffers(p.inputs, ins, p.silence);
  arrangeBuffers(p.outputs, outs, p.scratch);

  // The set-up belongs to the inactive component, before it is switched on.
  ProcessSetup setup{};
  setup.processMode = kRealtime;
  setup.symbolicSampleSize = kSample32;
  setup.maxSamplesPerBlock = blockSize;
  setup.sampleRate = sampleRate;
  result = kInternalError;
  p.guarded("setupProcessing", [&] { result = p.processor->setupProcessing(setup); });
  if (result != kResultOk) return false;

  result = kInternalError;
  p.guarded("setActive", [&] { result = p.component->setActive(true); });
  if (result != kResultOk) return false;
  p.active = true;

  result = kInternalError;
  p.guarded("setProcessing", [&] { result = p.processor->setProcessing(true); });
  if (result != kResultOk && result != kNotImplemented) return false;
  p.processing = true;
  p.guarded("getLatencySamples",
            [&] { p.latency = static_cast<int>(p.processor->getLatencySamples()); });
  std::lock_guard<std::mutex> lock(p.paramMutex);
  p.paramsDirty = true;
  return !p.failed;
}

void Vst3Plugin::handleRestarts() {
  const int32 flags = impl->restartFlags.exchange(0);
  if (flags == 0) return;
  Impl& p = *impl;
  if (flags & (kReloadComponent | kIoChanged)) {
    activate(sampleRate, blockSize);  // off, set up afresh, on
  } else if ((flags & kLatencyChanged) && p.processing) {
    p.guarded("getLatencySamples",
              [&] { p.latency = static_cast<int>(p.processor->getLatencySamples()); });
  }
  if (flags & kParamValuesChanged) {
    // The controller's values changed as a whole (a program chosen in the editor, for
    // instance): the processor gets them all.
    std::vector<std::pair<ParamID, ParamValue>> values;
    p.onUiThread([&] {
      p.guarded("getParamNormalized", [&] {
        const int32 count = p.controller->getParameterCount();
        for (int32 i = 0; i < count; ++i) {
          ParameterInfo info{};
          if (p.controller->getParameterInfo(i, info) != kResultOk ||
              (info.flags & ParameterInfo::kIsReadOnly))
            continue;
          values.emplace_back(info.id, p.controller->getParamNormalized(info.id));
        }
      });
    });
    std::lock_guard<std::mutex> lock(p.paramMutex);
    for (const auto& [id, value] : values) p.pendingParams[id] = value;
    p.paramsDirty = true;
  }
}

void Vst3Plugin::reset(double newSampleRate, int newBlockSize) {
  if (!impl || !impl->component) return;
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->restartFlags.fetch_and(~(kReloadComponent | kIoChanged | kLatencyChanged));
  handleRestarts();
  activate(newSampleRate, newBlockSize);
}

bool Vst3Plugin::failed() const { return impl && impl->failed; }

int Vst3Plugin::latencySamples() const {
  if (!impl || !impl->processing || impl->failed) return 0;
  return impl->latency;
}

}  // namespace brellow
