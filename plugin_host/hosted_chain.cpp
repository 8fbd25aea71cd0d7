// The bridge's side of a plug-in host process: starting it, the stand-in chain, the audio
// crossing, the control calls, and ending and restarting a host that failed.

#include "plugin_host/hosted_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/base64.h"
#include "platform/child_process.h"
#include "platform/shared_memory.h"
#include "platform/shared_word.h"
#include "platform/text.h"
#include "plugin_host/host_channel.h"

namespace brellow {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using hosting::SharedBlock;

namespace {

// While a block runs late, how often the bridge looks whether its host still lives.
constexpr auto kLivenessPeriod = std::chrono::milliseconds(20);
// Hosts that fail outside any plug-in this often within kFailureWindow are given up on.
constexpr int kMaxUnblamedFailures = 3;
constexpr auto kFailureWindow = std::chrono::minutes(1);

// A limit as the reports show it: 2000 ms reads "2 s", 1500 ms reads "1500 ms".
std::string seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Copies a block through unchanged.
void passThrough(const float* const* in, float* const* out, int nframes, int nchannels) {
  for (int c = 0; c < nchannels; ++c) {
    // A channel processed in place is already right; memmove also allows buffers that overlap.
    if (in[c] != out[c]) std::memmove(out[c], in[c], sizeof(float) * static_cast<std::size_t>(nframes));
  }
}

// One instance of a hosted slot, as the session's chain sees it: its description comes from the
// host's load, its parameter calls and its editor go to the host, and it never processes (the
// whole chain's blocks go to the host at once).
class ProxyPlugin final : public IPlugin {
 public:
  // `slot` and `instance` are the indices the host looks its own plug-in up by, so they must match
  // its chain. A field missing from `info` takes the default given here.
  ProxyPlugin(std::shared_ptr<HostedChain> host, std::size_t slot, std::size_t instance,
              const json& info)
      : host_(std::move(host)),
        slot_(slot),
        instance_(instance),
        id_(info.value("id", std::string())),
        name_(info.value("name", std::string())),
        channels_(info.value("channels", 2)) {
    for (const json& p : info.value("params", json::array())) {
      params_.push_back({.symbol = p.value("symbol", std::string()),
                         .name = p.value("name", std::string()),
                         .minValue = p.value("min", 0.0f),
                         .maxValue = p.value("max", 0.0f),
                         .defaultValue = p.value("default", 0.0f),
                         .readOnly = p.value("read_only", false),
                         .programChange = p.value("program_change", false),
                         .unit = p.value("unit", std::string()),
                         .steps = p.value("steps", 0),
                         .hidden = p.value("hidden", false),
                         .bypass = p.value("bypass", false)});
    }
  }

  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  int numChannels() const override { return channels_; }
  std::vector<ParamInfo> parameters() const override { return params_; }
  bool setParam(const std::string& key, float value) override {
    return host_->setParam(slot_, instance_, key, value);
  }
  float getParam(const std::string& key) const override {
    return host_->getParam(slot_, instance_, key);
  }
  bool saveState(std::string& component, std::string& controller) const override {
    return host_->saveState(slot_, instance_, component, controller);
  }
  int latencySamples() const override { return host_->latency(slot_, instance_); }
  void process(float* const* in, float* const* out, int nframes, int nchannels) override {
    passThrough(in, out, nframes, nchannels);  // never called: the chain's remote processes
  }
  void reset(double, int) override {}  // the chain's remote resets the host's chain
  bool failed() const override { return host_->slotFailed(slot_); }
  // Only the first instance of a slot speaks for the editor: the host opens one per slot and
  // reports the state of the slot's first plug-in.
  bool openEditor(void*) override { return instance_ == 0 && host_->openEditor(slot_); }
  bool editorOpen() const override { return instance_ == 0 && host_->editorOpen(slot_); }

 private:
  const std::shared_ptr<HostedChain> host_;
  const std::size_t slot_;
  const std::size_t instance_;
  const std::string id_;
  const std::string name_;
  const int channels_;
  std::vector<ParamInfo> params_;
};

// Plug-in names whose output went to the log already this run, so each is named once.
bool firstPrint(const std::string& name) {
  // The set is shared by every chain in the bridge, hence its own lock. insert() tells whether the
  // name was new.
  static std::mutex mutex;
  static std::set<std::string> named;
  std::lock_guard<std::mutex> lock(mutex);
  return named.insert(name).second;
}

}  // namespace

// One host process and what the bridge shares with it.
struct HostedChain::Link {
  ChildProcess child;
  SharedMemory memory;
  WordSignal toHost;    // the bridge stores requests
  WordSignal toBridge;  // the host stores replies
  // Points into `memory`, so it is valid only while this Link lives.
  SharedBlock* block = nullptr;
  // Starts at 0, as the request, the reply and the host's own count do; the first block is number
  // 1.
  std::uint32_t sequence = 0;  // the last block asked for
  hosting::MessageFramer framer;
  std::uint32_t linesRead = 0;      // of the host's lines (SharedBlock::linesWritten)
  std::uint64_t failedSeen = 0;     // the host's failed slots at the last look

  // Makes the shared memory and the wake-ups and starts the host. False with `error` set.
  bool start(const HostSetup& setup, std::string& error) {
    // These come before the process, because their handles go on its command line.
    if (!memory.create(sizeof(SharedBlock), error) || !toHost.create(error) ||
        !toBridge.create(error))
      return false;
    // Gives the counters their starting values before the host can look at them; the host only
    // casts the memory and constructs nothing.
    block = new (memory.data()) SharedBlock;
    ChildProcess::Options options;
    options.keepInputOpen = true;
    // A restart's thread ends before its host does; a host notices the bridge's end by its
    // input's.
    options.endWithStartingThread = false;
    std::vector<std::string> command = setup.command;
    for (const std::intptr_t handle : {memory.handle(), toHost.handle(), toBridge.handle()}) {
      // A handle of -1 is not inherited but still goes on the command line: the host takes exactly
      // four arguments and tells them apart by position.
      if (handle != -1) options.inherit.push_back(handle);
      command.push_back(std::to_string(handle));
    }
    command.push_back(setup.logPath);
    return child.start(command, std::string(), options, error);
  }

  // Ends the host at once and tells how it ended: "crashed (signal 11)", "ended (exit code 1)".
  std::string end() {
    child.kill();
    const ChildProcess::Exit exit = child.wait();
    return (exit.abnormal ? "crashed (" : "ended (") + exit.text + ")";
  }
};

// Starts no process; load() does that through startHost().
HostedChain::HostedChain(HostSetup setup) : setup_(std::move(setup)) {}

HostedChain::~HostedChain() {
  {
    // startHost() checks stopping_ and sets starting_ under this same lock, so either it sees the
    // stop or the process it is loading is killed here. The kill makes its pending call fail at
    // once, and the join below need not wait out callLimit.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (starting_) starting_->child.kill();
  }
  // Wakes the control calls that wait in currentHost() for a restart.
  changed_.notify_all();
  if (restarter_.joinable()) restarter_.join();
  if (link_) {
    // Its input's end tells the host to go; one that takes its time is ended.
    link_->child.closeInput();
    if (!link_->child.waitForExit(std::chrono::milliseconds(500))) link_->child.kill();
    link_->child.wait();
  }
}

bool HostedChain::load(const HostSetup& setup, const json& preset, const PresetContext& context,
                       Chain& chain, std::vector<std::string>& lines, std::string& error) {
  chain = Chain();
  auto hosted = std::make_shared<HostedChain>(setup);
  // The recipe is what a later restart loads from, so it must hold everything the host needs
  // without the caller's `context`.
  Recipe& recipe = hosted->recipe_;
  recipe.preset = preset;
  recipe.installed = json::array();
  for (const ScannedPlugin& plugin : context.installed)
    recipe.installed.push_back({{"name", plugin.name}, {"path", plugin.path}});
  recipe.sampleRate = context.sampleRate;
  recipe.blockSize = context.blockSize;

  json loaded;
  // This first start runs on the caller's thread; later ones run on restarter_.
  std::unique_ptr<Link> link = hosted->startHost(loaded, error);
  if (loaded.is_object()) {
    for (const json& line : loaded.value("lines", json::array()))
      if (line.is_string()) lines.push_back(line.get<std::string>());
  }
  if (!link) return false;

  Chain built;
  built.setFormat(context.sampleRate, context.blockSize);
  built.setName(loaded.value("name", std::string("chain")));
  built.setTargets(loaded.value("target_lufs", -16.0), loaded.value("true_peak_db", -1.0));
  const json& slots = loaded.at("slots");
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const json& s = slots[i];
    ChainSlot slot;
    slot.id = s.value("id", std::string());
    slot.name = s.value("name", std::string());
    slot.isVst = s.value("vst", false);
    slot.loadError = s.value("load_error", std::string());
    slot.stateRefused = s.value("state_refused", false);
    slot.channels = s.value("channels", 2);
    slot.role = static_cast<SlotRole>(s.value("role", 0));
    slot.levelKey = s.value("level_key", std::string());
    const json probe = s.value("probe", json::object());
    slot.probe = {probe.value("key", std::string()), probe.value("preset", 0.0),
                  probe.value("default", 0.0)};
    std::vector<int> latencies;
    const json& instances = s.at("instances");
    for (std::size_t k = 0; k < instances.size(); ++k) {
      // The order of both loops matters: i and k become the addresses under which the host finds
      // this plug-in.
      slot.plugins.push_back(std::make_shared<ProxyPlugin>(hosted, i, k, instances[k]));
      latencies.push_back(instances[k].value("latency", 0));
    }
    hosted->latencies_.push_back(std::move(latencies));
    hosted->slotNames_.push_back(slot.name);
    if (s.value("printed", false) && firstPrint(slot.name))
      hosted->report("Plug-in " + printable(slot.name) + " prints to " +
                     printable(setup.logPath) + " (the plug-ins' log)");
    built.addSlot(std::move(slot));
    // The host set the trim the preset gave; the stand-in shows it (no remote yet to tell).
    built.setSlotTrim(i, s.value("trim_db", 0.0f));
  }
  built.setRemote(hosted);
  {
    std::lock_guard<std::mutex> lock(hosted->mutex_);
    hosted->link_ = std::move(link);
  }
  chain = std::move(built);
  return true;
}

// Starts a process, sends it the recipe and replays the settings made since, and gives its link
// back once all of that was answered. A plug-in that fails on the way is marked in recipe_ and the
// next round starts without it: failures in slots 2 and 5 make the third round the one that
// succeeds. Null with `error` set when the process cannot start, the preset is refused, the
// failure belongs to no slot, or the object is stopping.
std::unique_ptr<HostedChain::Link> HostedChain::startHost(json& loaded, std::string& error) {
  // Each crash while loading takes one plug-in out: at most one round per slot, and one more.
  for (std::size_t round = 0; round <= kMaxSlots + 1; ++round) {
    // A copy, since the calls below can take long and must not hold the lock. Taking it anew in
    // each round picks up the slots marked by the round before.
    Recipe recipe;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      recipe = recipe_;
    }
    auto link = std::make_unique<Link>();
    if (!link->start(setup_, error)) {
      error = "cannot start the plug-in host: " + error;
      return nullptr;
    }
    if (setup_.onHostStarted) setup_.onHostStarted(link->child.pid());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Asked again because the destructor may have run while the process started; from here on it
      // can reach the process through starting_.
      if (stopping_) break;
      starting_ = link.get();
    }
    json request = {{"op", "load"},
                    {"preset", recipe.preset},
                    {"installed", recipe.installed},
                    {"rate", recipe.sampleRate},
                    {"block", recipe.blockSize},
                    {"builtin_slots", recipe.builtinSlots},
                    {"passthrough_slots", recipe.passthroughSlots}};
    Failure failure = Failure::none;
    loaded = call(*link, request, setup_.callLimit, failure);
    bool loading = true;  // a failure now is one of a plug-in's load
    // The host is well but refuses the preset, so another round would end the same way. starting_
    // is cleared before the return destroys the link it points to.
    if (failure == Failure::none && loaded.contains("error")) {
      error = loaded.value("error", std::string("the chain did not load"));
      std::lock_guard<std::mutex> lock(mutex_);
      starting_ = nullptr;
      return nullptr;
    }
    // The settings made since the load, in their order.
    if (failure == Failure::none) {
      loading = false;
      // Only a null answer means the host was lost. A trim it refuses answers {"ok": false}, and
      // the replay goes on.
      for (const auto& [slot, dB] : recipe.trims) {
        if (call(*link, {{"op", "set_trim"}, {"slot", slot}, {"db", dB}}, setup_.callLimit,
                 failure)
                .is_null())
          break;
      }
      for (const auto& [slot, instance, key, value] : recipe.params) {
        // Also stops here when the trims above already lost the host.
        if (failure != Failure::none) break;
        call(*link,
             {{"op", "set_param"}, {"slot", slot}, {"instance", instance}, {"key", key},
              {"value", value}},
             setup_.callLimit, failure);
      }
    }
    {
      // Cleared before the link is handed over or destroyed, so the destructor never kills through
      // a stale pointer.
      std::lock_guard<std::mutex> lock(mutex_);
      starting_ = nullptr;
    }
    absorb(*link);  // what the host said while it loaded
    if (failure == Failure::none) return link;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;  // ended by the destructor, not by a plug-in
    }
    // The host died or hung inside a plug-in: that plug-in is taken out, and the host made again.
    const std::int32_t slot = link->block->activeSlot.load();
    const std::string cause = failure == Failure::hung
                                  ? "did not answer within " + seconds(setup_.callLimit)
                                  : link->end();
    link.reset();
    // At -1 the host was in no plug-in, so there is none to take out and another round would
    // change nothing.
    if (slot < 0 || static_cast<std::size_t>(slot) >= kMaxSlots) {
      error = "the plug-in host " + cause;
      return nullptr;
    }
    const auto index = static_cast<std::size_t>(slot);
    // Taken from the preset, because slotNames_ is filled only after the first load has succeeded.
    const std::vector<std::string> names = presetSlotNames(recipe.preset);
    const std::string name = index < names.size() ? names[index] : std::string("?");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A plug-in that cannot load is replaced by a built-in and its slot does not count as
      // failed. One that fails on a replayed setting had loaded, so its slot passes audio through
      // and slotFailed() reports it.
      if (loading) {
        recipe_.builtinSlots.insert(index);
      } else {
        recipe_.passthroughSlots.insert(index);
        failedSlots_.insert(index);
      }
    }
    report("Plug-in " + printable(name) + " (client " + printable(setup_.client) + ") " + cause +
           (loading ? " while loading; the built-in stand-in takes its slot"
                    : "; its slot now passes audio through"));
  }
  // Reached when the object is stopping or the rounds have run out.
  error = "the plug-in host did not start";
  return nullptr;
}

// Sends one request and waits for its answer, with one deadline for both: what the write uses up
// is missing from the wait. Gives null and sets `failure` when the host is lost, but does not end
// the process; that is left to the caller.
json HostedChain::call(Link& link, const json& request, std::chrono::milliseconds limit,
                       Failure& failure) {
  const Clock::time_point deadline = Clock::now() + limit;
  failure = Failure::none;
  const std::string framed =
      hosting::frameMessage(request.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!link.child.write(framed, limit)) {
    // A host that lives but does not take its input counts as hung.
    failure = link.child.running() ? Failure::hung : Failure::died;
    return nullptr;
  }
  for (;;) {
    std::string message;
    bool broken = false;
    // Asked before each read, since one answer may arrive in several pieces.
    if (link.framer.next(message, broken)) {
      // Parsed without exceptions: text that is not JSON comes back discarded and is treated like
      // a broken stream.
      json answer = json::parse(message, nullptr, false);
      if (!answer.is_discarded()) return answer;
      broken = true;
    }
    if (broken) {  // not the host's own words: it is not itself any more
      failure = Failure::died;
      return nullptr;
    }
    // Rounded up, so that 0.3 ms left waits 1 ms rather than none; a deadline already past waits
    // 0, not a negative time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::string bytes;
    switch (link.child.read(bytes, std::max(left, std::chrono::milliseconds(0)))) {
      case ChildProcess::Output::data:
        link.framer.add(bytes);
        break;
      case ChildProcess::Output::ended:
        failure = Failure::died;
        return nullptr;
      case ChildProcess::Output::timedOut:
        failure = Failure::hung;
        return nullptr;
    }
  }
}

// The host for a control call, waiting up to callLimit while one is restarting. Null when the
// restart takes longer, failed, or was given up.
std::shared_ptr<HostedChain::Link> HostedChain::currentHost() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, setup_.callLimit, [&] { return !restarting_ || stopping_; });
  return link_;
}

// One control call to the current host, with null for an answer when there is no host or it was
// lost. A limit of 0 means callLimit. A lost host is restarted, but the request is not sent again;
// settings survive through recipe_. `blame` tells whether the plug-in running may be held
// responsible.
json HostedChain::callCurrent(const json& request, std::chrono::milliseconds limit, bool blame) {
  std::shared_ptr<Link> link = currentHost();
  if (!link) return nullptr;
  if (limit.count() == 0) limit = setup_.callLimit;
  Failure failure = Failure::none;
  json answer = call(*link, request, limit, failure);
  if (failure != Failure::none)
    failed(std::move(link), failure, blame, "did not answer within " + seconds(limit));
  else
    absorb(*link);
  return answer;
}

// Ends a lost host, decides whether a plug-in or the host itself is to blame, and starts a new one
// in the background unless it has failed too often. The caller does not wait for the new host to
// load.
void HostedChain::failed(std::shared_ptr<Link> link, Failure how, bool blame,
                         const std::string& hungCause) {
  // The marks in shared memory are read first; ending the host and dropping the link come after.
  const std::int32_t slot = link->block->activeSlot.load();
  // A lost display ends a host through a plug-in's own connection, whatever plug-in runs.
  if (link->block->displayLost.load() != 0) blame = false;
  // A hung host has to be killed, and its ending then shows only that kill, so the time limit is
  // named as the cause instead.
  const std::string ending = link->end();
  const std::string& cause = how == Failure::hung ? hungCause : ending;
  bool restart = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only this link is withdrawn; a newer host already in its place stays.
    if (link_ == link) link_ = nullptr;
    // Blaming a slot takes it out of the next load, so the same failure does not return and need
    // not count towards giving up.
    if (blame && slot >= 0 && static_cast<std::size_t>(slot) < slotNames_.size()) {
      recipe_.passthroughSlots.insert(static_cast<std::size_t>(slot));
      failedSlots_.insert(static_cast<std::size_t>(slot));
    } else {
      blame = false;
      const Clock::time_point now = Clock::now();
      // Only the last minute counts: failures at 0, 20 and 50 s give up, while at 0, 40 and 70 s
      // the first has dropped out and two remain.
      std::erase_if(unblamedFailures_, [&](Clock::time_point t) { return now - t > kFailureWindow; });
      unblamedFailures_.push_back(now);
      if (static_cast<int>(unblamedFailures_.size()) >= kMaxUnblamedFailures) {
        gaveUp_ = true;
        restart = false;
      }
    }
    // Set under the same lock that cleared link_, so a control call arriving now waits for the new
    // host instead of finding none.
    if (restart) restarting_ = true;
  }
  link.reset();
  const std::string client = "client " + printable(setup_.client);
  if (blame) {
    report("Plug-in " + slotName(static_cast<std::size_t>(slot)) + " (" + client + ") " + cause +
           "; its slot now passes audio through");
  } else if (restart) {
    report("The plug-in host of " + client + " " + cause +
           " outside any plug-in; its chain starts again without its editors");
  } else {
    report("The plug-in host of " + client + " " + cause + ", " +
           std::to_string(kMaxUnblamedFailures) +
           " times within a minute; its chain now passes audio through");
    return;
  }
  // Assigning to a std::thread that is still joinable would end the program.
  if (restarter_.joinable()) restarter_.join();  // the one before has handed its host over
  restarter_ = std::thread(&HostedChain::restart, this);
}

// Runs on restarter_. startHost() takes the lock itself, so it must be called without it.
void HostedChain::restart() {
  json loaded;
  std::string error;
  std::unique_ptr<Link> link = startHost(loaded, error);
  // A local copy of the outcome, so the report can be made after the lock is released.
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    restarting_ = false;
    // A new host is taken on only if the object is not stopping. Without one the chain is given up
    // for good, as nothing here starts a restart again.
    if (link && !stopping_) {
      link_ = std::move(link);
    } else if (!stopping_) {
      gaveUp_ = gaveUp = true;
    }
  }
  // Waiting control calls go on in either case, and find the new host or null.
  changed_.notify_all();
  if (gaveUp)
    report("The plug-in host of client " + printable(setup_.client) + " could not be started again (" +
           error + "); its chain now passes audio through");
  // A host made after the stop goes here, ended with its object.
}

// Sends one block through the host and waits for it, at most about blockLimit. Unlike a control
// call it never waits for a restart: without a host the audio passes unchanged. `nchannels` must
// be 1 or 2, as the shared block has room for two channels.
void HostedChain::process(const float* const* in, float* const* out, int nframes,
                          int nchannels) {
  // Its own reference keeps the shared memory mapped even if another thread withdraws link_ during
  // the block.
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  if (!link || nframes > hosting::kMaxFrames) {
    passThrough(in, out, nframes, nchannels);  // while a host starts again
    return;
  }
  SharedBlock& block = *link->block;
  for (int c = 0; c < nchannels; ++c)
    std::memcpy(block.samples + c * hosting::kMaxFrames, in[c],
                sizeof(float) * static_cast<std::size_t>(nframes));
  block.frames = static_cast<std::uint32_t>(nframes);
  block.channels = static_cast<std::uint32_t>(nchannels);
  const std::uint32_t asked = ++link->sequence;
  // Must come last: the new number lets the host start, so samples, frames and channels have to be
  // in place by then.
  link->toHost.store(block.request, asked);
  const Clock::time_point deadline = Clock::now() + setup_.blockLimit;
  std::uint32_t seen = asked - 1;
  // Each wait lasts at most kLivenessPeriod. For block 7 it waits while the reply is 6: 7 ends the
  // loop, and 6 again means that the period ran out and the checks below are due.
  while ((seen = link->toBridge.waitWhile(block.reply, asked - 1, kLivenessPeriod)) != asked) {
    // A reply that is neither this number nor the one before comes from a host out of step, which
    // counts as a failure too. `out` has not been written yet, so the input is still whole even
    // when both are the same buffer.
    if (seen != asked - 1 || !link->child.running() || Clock::now() >= deadline) {
      // The block in flight comes back as it went.
      passThrough(in, out, nframes, nchannels);
      const Failure how = link->child.running() ? Failure::hung : Failure::died;
      failed(std::move(link), how, true,
             "did not finish a block within " + seconds(setup_.blockLimit));
      return;
    }
  }
  // Only after the reply matches; until then the host may still be writing these samples.
  for (int c = 0; c < nchannels; ++c)
    std::memcpy(out[c], block.samples + c * hosting::kMaxFrames,
                sizeof(float) * static_cast<std::size_t>(nframes));

  // The host publishes its failures before it stores the reply, so those of this block are seen
  // here.
  absorb(*link);
}

// Takes in what the host left in shared memory, its lines and newly failed slots. Runs after each
// block or call that succeeded, and after a host's load.
void HostedChain::absorb(Link& link) {
  SharedBlock& block = *link.block;
  // The acquire pairs with the host's release store, so the text of every line counted here is
  // visible.
  const std::uint32_t written = block.linesWritten.load(std::memory_order_acquire);
  if (written != link.linesRead) {
    const std::uint32_t kept = SharedBlock::kLines;
    for (std::uint32_t n = written - link.linesRead > kept ? written - kept : link.linesRead;
         n != written; ++n) {
      const char* line = block.lines[n % kept];
      report(std::string(line, strnlen(line, SharedBlock::kLineBytes)));
    }
    link.linesRead = written;
  }
  const std::uint64_t failed = block.failedSlots.load(std::memory_order_relaxed);
  if (failed == link.failedSeen) return;
  // Only bits that were not set before: 0110 now and 0010 earlier leave 0100, which is slot 2.
  const std::uint64_t fresh = failed & ~link.failedSeen;
  const std::uint64_t outputs = block.failedOutputs.load(std::memory_order_relaxed);
  link.failedSeen = failed;
  for (std::size_t slot = 0; slot < 64; ++slot) {
    if (!(fresh >> slot & 1)) continue;
    {
      // Held for the bookkeeping only, and released before the report. Marking the slot in recipe_
      // makes the next host pass it through from its start.
      std::lock_guard<std::mutex> lock(mutex_);
      recipe_.passthroughSlots.insert(slot);
      if (!failedSlots_.insert(slot).second) continue;  // known already (a restart keeps it)
    }
    // A plug-in that threw said so in its own line; one whose output failed is said here.
    if (outputs >> slot & 1)
      report("Plug-in " + slotName(slot) + " (client " + printable(setup_.client) +
             ") put out samples that are not numbers in " +
             std::to_string(Chain::kMaxNonFiniteBlocks) +
             " blocks in a row; its slot now passes audio through");
  }
}

// Recorded before the call, so the trim reaches the next host even if this one is lost or missing.
// Only the last value of each slot is kept.
void HostedChain::setTrim(std::size_t slot, float dB) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recipe_.trims[slot] = dB;
  }
  callCurrent({{"op", "set_trim"}, {"slot", slot}, {"db", dB}});
}

// Like a trim, the new format is recorded first, and a restart loads with it. Without a proper
// answer the old latencies stay.
void HostedChain::reset(double sampleRate, int blockSize) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recipe_.sampleRate = sampleRate;
    recipe_.blockSize = blockSize;
  }
  const json answer =
      callCurrent({{"op", "reset"}, {"rate", sampleRate}, {"block", blockSize}});
  const json latencies = answer.is_object() ? answer.value("latencies", json()) : json();
  if (!latencies.is_array()) return;
  // Bounded by both sides, so an answer of another shape cannot reach past the slots and instances
  // known from the load.
  for (std::size_t slot = 0; slot < latencies.size() && slot < latencies_.size(); ++slot) {
    for (std::size_t k = 0; k < latencies[slot].size() && k < latencies_[slot].size(); ++k)
      latencies_[slot][k] = latencies[slot][k].get<int>();
  }
}

// Recorded only once the host has accepted it, unlike a trim: a value that brings the host down is
// not replayed into the next one.
bool HostedChain::setParam(std::size_t slot, std::size_t instance, const std::string& key,
                           float value) {
  const json answer = callCurrent(
      {{"op", "set_param"}, {"slot", slot}, {"instance", instance}, {"key", key}, {"value", value}});
  if (!answer.is_object() || !answer.value("ok", false)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& params = recipe_.params;
  const auto same = std::find_if(params.begin(), params.end(), [&](const auto& p) {
    return std::get<0>(p) == slot && std::get<1>(p) == instance && std::get<2>(p) == key;
  });
  // A parameter set again keeps its first place in the order: a=1, b=2, a=3 replays as a=3, b=2.
  // The list thus grows with the number of parameters touched, not with the number of changes.
  if (same != params.end())
    std::get<3>(*same) = value;
  else
    params.emplace_back(slot, instance, key, value);
  return true;
}

// On failure both strings are left as they were.
bool HostedChain::saveState(std::size_t slot, std::size_t instance, std::string& component,
                            std::string& controller) {
  const json answer = callCurrent({{"op", "get_state"}, {"slot", slot}, {"instance", instance}});
  if (!answer.is_object() || !answer.value("ok", false)) return false;
  component = base64Decode(answer.value("component", std::string()));
  controller = base64Decode(answer.value("controller", std::string()));
  return true;
}

// 0 also stands for a host that gave no answer, so a caller cannot tell the two apart.
float HostedChain::getParam(std::size_t slot, std::size_t instance, const std::string& key) {
  const json answer =
      callCurrent({{"op", "get_param"}, {"slot", slot}, {"instance", instance}, {"key", key}});
  return answer.is_object() ? answer.value("value", 0.0f) : 0.0f;
}

bool HostedChain::openEditor(std::size_t slot) {
  // A display that does not answer is not the plug-in's fault: the host goes, the slot stays.
  const json answer =
      callCurrent({{"op", "open_editor"}, {"slot", slot}}, setup_.editorLimit, false);
  // False also when the host was lost on the way.
  return answer.is_object() && answer.value("open", false);
}

// The host answers for all slots at once and one entry is picked. This is a full control call, so
// it can wait for a restart.
bool HostedChain::editorOpen(std::size_t slot) {
  const json answer = callCurrent({{"op", "editors"}});
  const json open = answer.is_object() ? answer.value("open", json()) : json();
  return open.is_array() && slot < open.size() && open[slot].get<bool>();
}

// Answered from the numbers of the last load or reset, without asking the host; 0 for an unknown
// slot or instance.
int HostedChain::latency(std::size_t slot, std::size_t instance) const {
  return slot < latencies_.size() && instance < latencies_[slot].size() ? latencies_[slot][instance]
                                                                        : 0;
}

// Once the host is given up every slot counts as failed, since the whole chain passes audio
// through.
bool HostedChain::slotFailed(std::size_t slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaveUp_ || failedSlots_.count(slot) > 0;
}

// Called with mutex_ released, so a callback that asks slotFailed() does not lock up.
void HostedChain::report(const std::string& line) const {
  if (setup_.report) setup_.report(line);
}

// Made printable because the name comes from the preset or plug-in; "?" when the slot is unknown.
std::string HostedChain::slotName(std::size_t slot) const {
  return printable(slot < slotNames_.size() ? slotNames_[slot] : std::string("?"));
}

}  // namespace brellow
