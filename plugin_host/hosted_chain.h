#pragma once
// The bridge's side of a plug-in host process: a stand-in chain whose blocks and parameter calls
// go to a host process holding one client's plug-ins, and everything it takes to start that
// process again, with the same chain and settings, when a plug-in crashes or hangs in it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/chain.h"
#include "preset/preset_loader.h"

namespace brellow {

// How the bridge runs host processes.
struct HostSetup {
  // This program and the internal option that makes it a host (see runPluginHost).
  std::vector<std::string> command;
  std::string logPath;  // where what the plug-ins print goes
  std::string client;   // the client's name, for the console
  // Lines for the console (no line feed): "Chain: ..." lines of a load, a plug-in's failure.
  // Called on the client's thread or on the restarting thread, with no lock held.
  std::function<void(const std::string& line)> report;
  // A block not finished within this ends the host (its plug-in hung).
  std::chrono::milliseconds blockLimit{1000};
  // A control call (a load, a parameter) not answered within this ends the host.
  std::chrono::milliseconds callLimit{10000};
  // An editor that does not open within this ends the host; the chain goes on without editors.
  std::chrono::milliseconds editorLimit{5000};
  // Told the process id of each host started (on the thread that started it). Optional.
  std::function<void(long pid)> onHostStarted;
};

// One client's chain in a host process, seen from the bridge. The session holds a stand-in
// Chain (see load) whose process(), reset() and trims come here and whose slots' instances
// forward their parameter calls and editors.
//
// When the host dies (a signal, an abort, an exit) or does not answer in time, it is ended and
// the plug-in it was inside (the host marks its slot in the shared memory before each call) is
// taken out: its slot passes audio through from then on and says "error" (one console line names
// the client, the plug-in and the cause; a plug-in that crashed while loading gets its built-in
// stand-in instead). A new host is started with the same chain, the parameter values set since
// and the trims, on a thread of its own; until it has taken over, blocks come back unprocessed
// and control calls wait for it.
//
// Threads: the session's thread drives it (blocks and control calls, one at a time). The
// restarting thread only builds a new host and hands it over under `mutex_`; no lock is held
// while waiting for a host.
class HostedChain : public IChainRemote, public std::enable_shared_from_this<HostedChain> {
 public:
  // Starts a host process, loads `preset` there (with the installed plug-ins, rate and block
  // size of `context`) and fills `chain` with the stand-in; the "Chain: ..." lines of the load
  // go to `lines`. False with `error` set when the preset does not load (as loadPreset) or no
  // host process works; `chain` is then empty. A plug-in that crashes the host while loading is
  // a slot that failed to load: its built-in takes it (reported through setup.report).
  static bool load(const HostSetup& setup, const nlohmann::json& preset,
                   const PresetContext& context, Chain& chain, std::vector<std::string>& lines,
                   std::string& error);

  // Ends the host process (and a restart under way).
  ~HostedChain() override;

  // ---- IChainRemote: the session's thread ----
  void process(const float* const* in, float* const* out, int nframes, int nchannels) override;
  void setTrim(std::size_t slot, float dB) override;
  void reset(double sampleRate, int blockSize) override;

  // ---- the stand-in instances: the session's thread ----
  bool setParam(std::size_t slot, std::size_t instance, const std::string& key, float value);
  float getParam(std::size_t slot, std::size_t instance, const std::string& key);
  // The instance's state (see IPlugin::saveState); false when it gives none or the host failed.
  bool saveState(std::size_t slot, std::size_t instance, std::string& component,
                 std::string& controller);
  bool openEditor(std::size_t slot);
  bool editorOpen(std::size_t slot);
  int latency(std::size_t slot, std::size_t instance) const;
  // True once the slot passes audio through for good (its plug-in failed).
  bool slotFailed(std::size_t slot) const;

  explicit HostedChain(HostSetup setup);  // use load()

 private:
  struct Link;  // one host process: its pipe, shared memory and wake-ups

  // What a new host is started with.
  struct Recipe {
    nlohmann::json preset;
    nlohmann::json installed;
    double sampleRate = 48000.0;
    int blockSize = 512;
    std::set<std::size_t> builtinSlots;      // crashed while loading
    std::set<std::size_t> passthroughSlots;  // failed later
    std::map<std::size_t, float> trims;      // dB, by slot
    // Parameter values set since the load, in the order they were first set.
    std::vector<std::tuple<std::size_t, std::size_t, std::string, float>> params;
  };

  // How a host failed.
  enum class Failure { none, died, hung };

  // Starts a host and loads the recipe into it, again after each crash that a plug-in's load
  // causes (that slot then gets its built-in). The load's answer in `loaded`. Null with `error`
  // set when no host could be made to work.
  std::unique_ptr<Link> startHost(nlohmann::json& loaded, std::string& error);
  // One control call on `link`: the answer, or null (the link failed: `failure` says how).
  nlohmann::json call(Link& link, const nlohmann::json& request, std::chrono::milliseconds limit,
                      Failure& failure);
  // A control call on the current host, after a restart under way; null when there is none or
  // it failed (then it is ended and a restart begins).
  nlohmann::json callCurrent(const nlohmann::json& request,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                             bool blame = true);
  // The current host once no restart is under way (waiting at most callLimit); null if none.
  std::shared_ptr<Link> currentHost();
  // Ends a host that failed, takes the plug-in it was inside out of the recipe (when `blame`),
  // reports it (`hungCause` says what a host that hung did not do) and starts a restart.
  void failed(std::shared_ptr<Link> link, Failure how, bool blame, const std::string& hungCause);
  void restart();
  // Takes in what `link`'s host reported since the last look: its lines go to the console, and
  // slots it made pass audio through (a plug-in threw, or put out NaN) are failed here too.
  void absorb(Link& link);
  void report(const std::string& line) const;
  std::string slotName(std::size_t slot) const;

  const HostSetup setup_;

  // Built once by load(); read-only afterwards.
  std::vector<std::string> slotNames_;
  std::vector<std::vector<int>> latencies_;  // by slot and instance; the session's thread

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Recipe recipe_;                 // under mutex_ (written by the session's thread)
  std::shared_ptr<Link> link_;    // under mutex_: the host in use; null while restarting
  bool restarting_ = false;       // under mutex_
  bool stopping_ = false;         // under mutex_
  bool gaveUp_ = false;           // under mutex_: hosts kept failing; everything passes through
  Link* starting_ = nullptr;      // under mutex_: the host a restart is making, to end it early
  std::set<std::size_t> failedSlots_;  // under mutex_: slots that pass audio through
  std::vector<std::chrono::steady_clock::time_point> unblamedFailures_;  // the session's thread
  std::thread restarter_;
};

}  // namespace brellow
