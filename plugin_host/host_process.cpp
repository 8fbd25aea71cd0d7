// The plug-in host process: a control loop on the main thread, an audio thread, and the chain
// they share under one lock (the bridge never asks for both at once; the lock keeps them apart
// anyway, and orders what each leaves behind for the other).

#include "plugin_host/host_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "chain/chain.h"
#include "host/editor_window.h"
#include "host/host_report.h"
#include "platform/base64.h"
#include "platform/child_process.h"
#include "platform/shared_memory.h"
#include "platform/shared_word.h"
#include "platform/std_streams.h"
#include "plugin_host/host_channel.h"
#include "preset/preset_loader.h"

namespace brellow {

namespace {

using json = nlohmann::json;
using hosting::SharedBlock;

json paramsJson(const IPlugin& plugin) {
  json list = json::array();
  for (const ParamInfo& info : plugin.parameters()) {
    list.push_back({{"symbol", info.symbol},
                    {"name", info.name},
                    {"min", info.minValue},
                    {"max", info.maxValue},
                    {"default", info.defaultValue},
                    {"read_only", info.readOnly},
                    {"program_change", info.programChange},
                    {"unit", info.unit},
                    {"steps", info.steps},
                    {"hidden", info.hidden},
                    {"bypass", info.bypass}});
  }
  return list;
}

class Host {
 public:
  Host(SharedBlock& block, WordSignal& toHost, WordSignal& toBridge)
      : block_(block), toHost_(toHost), toBridge_(toBridge) {}

  // The audio thread: each new request number is one block, run in place.
  void audioLoop() {
    // Counted from the block's start, not from what it says when this thread first runs: the
    // bridge may ask for the first block as soon as the load is answered, before then.
    std::uint32_t done = 0;
    for (;;) {
      const std::uint32_t asked =
          toHost_.waitWhile(block_.request, done, std::chrono::microseconds(std::chrono::seconds(1)));
      if (asked == done) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const int frames = static_cast<int>(std::min<std::uint32_t>(block_.frames, hosting::kMaxFrames));
        const int channels = block_.channels == 2 ? 2 : 1;
        float* io[2] = {block_.samples, block_.samples + hosting::kMaxFrames};
        chain_.process(io, io, frames, channels);
        publishFailures();
      }
      done = asked;
      toBridge_.store(block_.reply, asked);
    }
  }

  // One control message; the answer to send back.
  json handle(const json& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    json answer = dispatch(request);
    publishFailures();
    return answer;
  }

 private:
  json dispatch(const json& request) {
    const std::string op = request.value("op", std::string());
    if (op == "load") return load(request);
    const auto slot = request.value("slot", std::size_t{0});
    const auto instance = request.value("instance", std::size_t{0});
    IPlugin* plugin = slot < chain_.slots().size() && instance < chain_.slots()[slot].plugins.size()
                          ? chain_.slots()[slot].plugins[instance].get()
                          : nullptr;
    if (op == "set_param") {
      const Active active(block_, slot);
      const bool ok = plugin && plugin->setParam(request.at("key").get<std::string>(),
                                                request.at("value").get<float>());
      return {{"ok", ok}};
    }
    if (op == "get_param") {
      const Active active(block_, slot);
      return {{"value", plugin ? plugin->getParam(request.at("key").get<std::string>()) : 0.0f}};
    }
    if (op == "get_state") {
      const Active active(block_, slot);
      std::string component;
      std::string controller;
      if (!plugin || !plugin->saveState(component, controller)) return {{"ok", false}};
      return {{"ok", true},
              {"component", base64Encode(component)},
              {"controller", base64Encode(controller)}};
    }
    if (op == "set_trim") return {{"ok", chain_.setSlotTrim(slot, request.at("db").get<float>())}};
    if (op == "reset") {
      chain_.reset(request.at("rate").get<double>(), request.at("block").get<int>());
      return {{"latencies", latencies()}};
    }
    if (op == "open_editor") {
      const Active active(block_, slot);
      return {{"open", chain_.openEditor(slot)}};
    }
    if (op == "editors") {
      json open = json::array();
      for (const ChainSlot& s : chain_.slots()) open.push_back(s.plugins[0]->editorOpen());
      return {{"open", open}};
    }
    return {{"error", "unknown op '" + op + "'"}};
  }

  // Marks the slot a control call goes into, for as long as the call runs.
  struct Active {
    Active(SharedBlock& block, std::size_t slot) : block(block) {
      block.activeSlot.store(static_cast<std::int32_t>(slot), std::memory_order_relaxed);
    }
    ~Active() { block.activeSlot.store(-1, std::memory_order_relaxed); }
    SharedBlock& block;
  };

  json load(const json& request) {
    PresetContext context;
    for (const json& p : request.at("installed"))
      context.installed.push_back({p.at("name").get<std::string>(), p.at("path").get<std::string>()});
    context.sampleRate = request.at("rate").get<double>();
    context.blockSize = request.at("block").get<int>();
    context.builtinSlots = request.value("builtin_slots", std::vector<std::size_t>());
    json lines = json::array();
    context.report = [&](const std::string& line) { lines.push_back(line); };
    // What each slot's loading printed to the log tells the bridge which plug-ins are chatty.
    std::vector<long long> logSizes;
    context.beforeSlot = [&](std::size_t slot) {
      block_.activeSlot.store(static_cast<std::int32_t>(slot), std::memory_order_relaxed);
      std::fflush(stdout);
      logSizes.push_back(parentChannelLogSize());
    };
    Chain chain;
    std::string error;
    const bool loaded = loadPreset(request.at("preset"), context, standardPluginFactory(), chain, error);
    block_.activeSlot.store(-1, std::memory_order_relaxed);
    std::fflush(stdout);
    logSizes.push_back(parentChannelLogSize());
    if (!loaded) return {{"error", error}, {"lines", lines}};
    // Slots whose plug-in failed in an earlier host pass the audio through.
    for (const std::size_t slot : request.value("passthrough_slots", std::vector<std::size_t>()))
      chain.bypassSlot(slot);
    chain_ = std::move(chain);
    chain_.trackActiveSlot(&block_.activeSlot);

    json slots = json::array();
    for (std::size_t i = 0; i < chain_.slots().size(); ++i) {
      const ChainSlot& slot = chain_.slots()[i];
      json instances = json::array();
      for (const auto& plugin : slot.plugins) {
        instances.push_back({{"id", plugin->id()},
                             {"name", plugin->name()},
                             {"channels", plugin->numChannels()},
                             {"latency", plugin->latencySamples()},
                             {"params", paramsJson(*plugin)}});
      }
      const bool printed = i + 1 < logSizes.size() && logSizes[i] >= 0 && logSizes[i + 1] > logSizes[i];
      slots.push_back({{"id", slot.id},
                       {"name", slot.name},
                       {"vst", slot.isVst},
                       {"load_error", slot.loadError},
                       {"state_refused", slot.stateRefused},
                       {"trim_db", slot.trimDb},
                       {"channels", slot.channels},
                       {"role", static_cast<int>(slot.role)},
                       {"level_key", slot.levelKey},
                       {"probe", {{"key", slot.probe.key},
                                  {"preset", slot.probe.presetValue},
                                  {"default", slot.probe.defaultValue}}},
                       {"printed", printed},
                       {"instances", instances}});
    }
    return {{"name", chain_.name()},
            {"target_lufs", chain_.targetLufs()},
            {"true_peak_db", chain_.truePeakDb()},
            {"slots", slots},
            {"lines", lines}};
  }

  json latencies() const {
    json list = json::array();
    for (const ChainSlot& slot : chain_.slots()) {
      json instances = json::array();
      for (const auto& plugin : slot.plugins) instances.push_back(plugin->latencySamples());
      list.push_back(instances);
    }
    return list;
  }

  // After a block or a control call: the slots that pass audio through for good, for the bridge
  // to see.
  void publishFailures() {
    std::uint64_t failed = 0;
    std::uint64_t outputs = 0;
    for (std::size_t i = 0; i < chain_.slots().size() && i < 64; ++i) {
      const ChainSlot& slot = chain_.slots()[i];
      if (slot.outputFailed) outputs |= std::uint64_t{1} << i;
      if (slot.failed()) failed |= std::uint64_t{1} << i;
    }
    block_.failedOutputs.store(outputs, std::memory_order_relaxed);
    block_.failedSlots.store(failed, std::memory_order_relaxed);
  }

  SharedBlock& block_;
  WordSignal& toHost_;
  WordSignal& toBridge_;
  std::mutex mutex_;  // the chain, between the control loop and the audio thread
  Chain chain_;
};

// The host's own lines about plug-ins go to the bridge through the shared memory.
SharedBlock* g_lineBlock = nullptr;

void sendLineToBridge(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::uint32_t n = g_lineBlock->linesWritten.load(std::memory_order_relaxed);
  char* slot = g_lineBlock->lines[n % SharedBlock::kLines];
  const std::size_t size = std::min(line.size(), std::size_t{SharedBlock::kLineBytes - 1});
  std::memcpy(slot, line.data(), size);
  slot[size] = '\0';
  g_lineBlock->linesWritten.store(n + 1, std::memory_order_release);
}

// Reads control messages from standard input and answers each; returns at its end.
void controlLoop(Host& host) {
  hosting::MessageFramer framer;
  char buffer[65536];
  for (;;) {
    std::string message;
    bool broken = false;
    while (!framer.next(message, broken)) {
      if (broken) return;
      const long got = readParentChannel(buffer, sizeof buffer);
      if (got <= 0) return;
      framer.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    json answer;
    try {
      answer = host.handle(json::parse(message));
    } catch (const std::exception& e) {
      answer = {{"error", std::string("bad request: ") + e.what()}};
    }
    const std::string framed =
        hosting::frameMessage(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!writeParentChannel(framed.data(), framed.size())) return;
  }
}

}  // namespace

}  // namespace brellow

// Under a sanitizer: a plug-in's crash ends the plug-in host by its signal, which the bridge
// reports as a crash, rather than by the sanitizer's report and exit code. (Read only when
// that sanitizer is linked in; this program is both the bridge and its hosts.)
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}

namespace brellow {

int runPluginHost(const std::vector<std::string>& args) {
  crashQuietly();  // the bridge reports a crash
  if (args.size() != 4) return 2;
  std::string error;
  if (!takeParentChannel(args[3], error)) {
    std::fprintf(stderr, "Plug-in host: %s\n", error.c_str());
    return 2;
  }
  SharedMemory memory;
  WordSignal toHost;
  WordSignal toBridge;
  if (!memory.open(std::stoll(args[0]), sizeof(SharedBlock), error) ||
      !toHost.open(std::stoll(args[1]), error) || !toBridge.open(std::stoll(args[2]), error)) {
    std::fprintf(stderr, "Plug-in host: %s\n", error.c_str());
    return 2;
  }
  auto* block = static_cast<SharedBlock*>(memory.data());
  g_lineBlock = block;
  setHostLineSink(sendLineToBridge);
  EditorWindow::setDisplayLostHook([] { g_lineBlock->displayLost.store(1); });
  Host host(*block, toHost, toBridge);
  std::thread(&Host::audioLoop, &host).detach();
  controlLoop(host);
  // The bridge let go (or ended): nothing here is worth a plug-in's slow or hanging teardown.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace brellow
