// Loading, activation and teardown of a hosted VST3 plug-in.

#include <cctype>

#include "vst3_plugin_impl.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace brellow {

namespace {

constexpr const char* kAudioModuleClass = "Audio Module Class";

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Processing off, then the component inactive. Callers hold the plug-in's mutex where needed.
void takeDown(Vst3Plugin::Impl& impl) {
  if (impl.processing) {
    impl.processor->setProcessing(false);
    impl.processing = false;
  }
  if (impl.active) {
    impl.component->setActive(false);
    impl.active = false;
  }
}

}  // namespace

Vst3Plugin::Vst3Plugin() : impl(std::make_unique<Impl>()) {}

std::unique_ptr<Vst3Plugin> Vst3Plugin::load(const std::string& path,
                                             const std::string& className, double sampleRate,
                                             int blockSize, std::string& error) {
  std::string moduleError;
  std::shared_ptr<Module> module = Module::create(path, moduleError);
  if (!module) {
    error = "cannot load module '" + path + "': " + moduleError;
    return nullptr;
  }

  const std::string wanted = lowerAscii(className);
  const ClassInfo* chosen = nullptr;
  const std::vector<ClassInfo> classes = module->classInfos();
  for (const ClassInfo& info : classes) {
    if (info.category != kAudioModuleClass) continue;
    if (wanted.empty() || lowerAscii(info.name) == wanted) {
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
  if (!impl.provider->initialize(
          static_cast<IHostApplication*>(HostContext::instance()), impl.handler)) {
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
  if (!plugin->activate(sampleRate, blockSize, false)) {
    error = "failed to activate '" + plugin->pluginName + "'";
    return nullptr;
  }
  return plugin;
}

Vst3Plugin::~Vst3Plugin() {
  if (!impl) return;
  std::lock_guard<std::mutex> lock(impl->mutex);
  closeEditor();
  if (impl->component) takeDown(*impl);
  // Our references first, then the provider (which disconnects, terminates and drops its own),
  // then the module, so that no plug-in object outlives its code.
  impl->processor = nullptr;
  impl->component = nullptr;
  impl->controller = nullptr;
  impl->provider.reset();
  impl->module.reset();
}

bool Vst3Plugin::activate(double newSampleRate, int newBlockSize, bool newOffline) {
  if (!impl || !impl->component) return false;
  std::lock_guard<std::mutex> lock(impl->mutex);
  takeDown(*impl);
  offline = newOffline;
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
  setup.processMode = offline ? kOffline : kRealtime;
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

void Vst3Plugin::deactivate() {
  if (!impl || !impl->component) return;
  takeDown(*impl);
}

void Vst3Plugin::setOffline(bool newOffline) {
  if (!impl || newOffline == offline || !impl->component) return;
  activate(sampleRate, blockSize, newOffline);
}

void Vst3Plugin::reset(double newSampleRate, int newBlockSize) {
  if (!impl || !impl->component) return;
  activate(newSampleRate, newBlockSize, offline);
}

int Vst3Plugin::latencySamples() const {
  if (!impl || !impl->processing) return 0;
  return static_cast<int>(impl->processor->getLatencySamples());
}

}  // namespace brellow
