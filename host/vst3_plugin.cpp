// Loading, activation and teardown of a hosted VST3 plug-in.

#include "host/vst3_plugin_impl.h"
#include "platform/ascii.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

void Vst3Plugin::Impl::takeDown() {
  if (processing) {
    processor->setProcessing(false);
    processing = false;
  }
  if (active) {
    component->setActive(false);
    active = false;
  }
}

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

  // The handler goes to the controller before it takes the component's state: plug-ins may
  // ask for a restart at that moment.
  impl.handler = owned(new ComponentHandler());
  impl.provider = std::make_unique<PlugProvider>(module->factory(), *chosen);
  if (!impl.provider->initialize(static_cast<IHostApplication*>(HostContext::instance()),
                                 impl.handler)) {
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
  if (impl.component->getBusInfo(kAudio, kInput, 0, bus) == kResultOk)
    plugin->channelCount = bus.channelCount <= 1 ? 1 : 2;

  plugin->sampleRate = sampleRate;
  plugin->blockSize = blockSize;
  if (!plugin->activate(sampleRate, blockSize)) {
    error = "failed to activate '" + plugin->pluginName + "'";
    return nullptr;
  }
  return plugin;
}

Vst3Plugin::~Vst3Plugin() {
  if (!impl) return;
  std::lock_guard<std::mutex> lock(impl->mutex);
  closeEditor();
  if (impl->component) impl->takeDown();
  // Our references first, then the provider (which disconnects, terminates and drops its own),
  // then the module, so that no plug-in object outlives its code.
  impl->processor = nullptr;
  impl->component = nullptr;
  impl->controller = nullptr;
  impl->provider.reset();
  impl->module.reset();
}

bool Vst3Plugin::activate(double newSampleRate, int newBlockSize) {
  if (!impl || !impl->component) return false;
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->takeDown();
  blockSize = newBlockSize;
  sampleRate = newSampleRate;

  SpeakerArrangement arrangement = channelCount == 2 ? SpeakerArr::kStereo : SpeakerArr::kMono;
  SpeakerArrangement outArrangement = arrangement;
  if (impl->processor->setBusArrangements(&arrangement, 1, &outArrangement, 1) != kResultOk)
    return false;
  impl->component->activateBus(kAudio, kInput, 0, true);
  impl->component->activateBus(kAudio, kOutput, 0, true);
  if (impl->component->setActive(true) != kResultOk) return false;
  impl->active = true;

  ProcessSetup setup{};
  setup.processMode = kRealtime;
  setup.symbolicSampleSize = kSample32;
  setup.maxSamplesPerBlock = blockSize;
  setup.sampleRate = sampleRate;
  if (impl->processor->setupProcessing(setup) != kResultOk) return false;

  const tresult result = impl->processor->setProcessing(true);
  if (result != kResultOk && result != kNotImplemented) return false;
  impl->processing = true;
  impl->paramsDirty = true;
  return true;
}

void Vst3Plugin::reset(double newSampleRate, int newBlockSize) {
  if (!impl || !impl->component) return;
  activate(newSampleRate, newBlockSize);
}

int Vst3Plugin::latencySamples() const {
  if (!impl || !impl->processing) return 0;
  return static_cast<int>(impl->processor->getLatencySamples());
}

}  // namespace brellow
