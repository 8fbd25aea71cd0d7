// Real-time streams benchmark of the brellow-bridge program, through a WebSocket client of its
// own (Linux only). It starts the bridge itself, a fresh process for each chain kind.
//
// Streams mode (the default): for each stream count N, N connections each load the podcast
// chain and stream 512-frame stereo blocks paced at 48 kHz (one every 10.667 ms, the
// connections' phases spread over the period), all from one thread. After a warm-up it measures
// each block's round trip; a block is late when its reply comes more than one period after it
// was sent, or never. Per N it prints the late share, round trips, the bridge's CPU per stream
// and its memory, then the largest N with under 0.1 % late blocks; for the mock chain (--mock:
// built-in processors) and the zam chain (the zam VST3 plug-ins from /usr/lib/vst3).
//
// Stalls mode (--stalls): the bridge without --mock; 10 connections stream on the built-in
// podcast chain while one more connection runs, one after another, load_chain of the zam
// chain, selftest, scan, install of a 10 MiB file and one 1,048,576-frame block; with
// --crash-module (the fixture module fx_misbehaving), also a plug-in that crashes its host
// process, timed from the block it crashes on to the first block the new host processes. Per
// operation it prints its time and the streams' worst round trip and late blocks meanwhile.
//
// Threads: the main thread starts and stops the bridge, opens the connections, reads the
// bridge's /proc figures and runs the stalls operations; one generator thread streams.
//
// Usage: brellow-streams-bench --bridge PROGRAM [options], see usage() below.

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bridge_program.h"
#include "bench/streams/bridge_session.h"
#include "bench/streams/stream_load.h"
#include "bench/streams/ws_client.h"

using namespace brellow::bench;

namespace {

constexpr std::uint32_t kBlockFrames = 512;
constexpr std::uint32_t kSampleRate = 48000;                        // Hz
constexpr std::int64_t kPeriodNs = 10'666'667;                      // 512 frames at 48 kHz
constexpr double kLateLimitPercent = 0.1;                           // "keeps up" below this
constexpr std::uint32_t kBigBlockFrames = 1 << 20;                  // stalls: one huge block
constexpr std::size_t kInstallBytes = std::size_t{10} << 20;        // stalls: the installed file
constexpr std::size_t kInstallPieceBytes = std::size_t{512} << 10;  // and one message's share
constexpr std::int64_t kSecondNs = 1'000'000'000;

std::atomic<bool> g_interrupted{false};  // Ctrl+C: finish the current step and stop

void onInterrupt(int) { g_interrupted.store(true); }

struct Settings {
  std::string bridge;  // path of brellow-bridge
  bool pickPort = false;
  bool stalls = false;
  bool mockChain = true;
  bool zamChain = true;
  std::vector<int> mockStreams = {1, 25, 50, 100, 150, 200, 250};
  std::vector<int> zamStreams = {1, 4, 8, 12, 16, 20, 24};
  double seconds = 5;  // measured window per stream count
  double warmup = 1;   // streamed before it
  int stallStreams = 10;
  std::string crashModule;  // stalls: fx_misbehaving, for a plug-in that crashes its host
};

void usage(const char* program) {
  std::fprintf(
      stderr,
      "usage: %s --bridge PROGRAM [--pick-port] [--chain mock|zam|both] [--streams LIST]\n"
      "           [--mock-streams LIST] [--zam-streams LIST] [--seconds S] [--warmup S]\n"
      "       %s --bridge PROGRAM --stalls [--pick-port] [--stall-streams N]\n"
      "           [--crash-module FX_MISBEHAVING_SO]\n"
      "  LIST: stream counts such as 1,8,16 (--streams sets both chains' lists)\n"
      "  --pick-port: pick a free port and pass it, instead of --port 0 and reading the console\n"
      "  --tls: every connection over wss:// instead of ws://\n"
      "  --tls-openssl-records: with --tls, the generator's records through OpenSSL too (by\n"
      "      default its TLS 1.3 records go through a lean record layer, as a tablet's would)\n",
      program, program);
}

bool parseCounts(const std::string& text, std::vector<int>& counts) {
  counts.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const long value = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || value < 1 || value > 2000) return false;
    counts.push_back(static_cast<int>(value));
    start = comma + 1;
  }
  return !counts.empty();
}

bool parseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text, &end);
  return *end == '\0' && seconds > 0 && seconds <= 3600;
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pick-port") {
      s.pickPort = true;
      continue;
    }
    if (arg == "--stalls") {
      s.stalls = true;
      continue;
    }
    if (arg == "--tls") {
      useTls(true);
      continue;
    }
    if (arg == "--tls-openssl-records") {
      useOpenSslRecords(true);
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--bridge") {
      s.bridge = value;
    } else if (arg == "--chain") {
      if (value != "mock" && value != "zam" && value != "both") return false;
      s.mockChain = value != "zam";
      s.zamChain = value != "mock";
    } else if (arg == "--streams") {
      if (!parseCounts(value, s.mockStreams)) return false;
      s.zamStreams = s.mockStreams;
    } else if (arg == "--mock-streams") {
      if (!parseCounts(value, s.mockStreams)) return false;
    } else if (arg == "--zam-streams") {
      if (!parseCounts(value, s.zamStreams)) return false;
    } else if (arg == "--seconds") {
      if (!parseSeconds(value.c_str(), s.seconds)) return false;
    } else if (arg == "--warmup") {
      if (!parseSeconds(value.c_str(), s.warmup)) return false;
    } else if (arg == "--stall-streams") {
      std::vector<int> one;
      if (!parseCounts(value, one) || one.size() != 1) return false;
      s.stallStreams = one[0];
    } else if (arg == "--crash-module") {
      s.crashModule = value;
    } else {
      return false;
    }
  }
  return !s.bridge.empty();
}

// Sleeps until `atNs` (nowNs() clock); false, early, on Ctrl+C.
bool sleepUntil(std::int64_t atNs) {
  for (;;) {
    if (g_interrupted.load()) return false;
    const std::int64_t now = nowNs();
    if (now >= atNs) return true;
    const std::int64_t until = std::min(atNs, now + kSecondNs / 10);
    timespec when{static_cast<time_t>(until / kSecondNs), static_cast<long>(until % kSecondNs)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
  }
}

// Many connections mean many sockets: the soft limit goes up to the hard one.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<WsClient*> pointers(const std::vector<std::unique_ptr<WsClient>>& clients) {
  std::vector<WsClient*> list;
  for (const auto& client : clients) list.push_back(client.get());
  return list;
}

std::string describeChain(const ChainInfo& chain) {
  return "mode " + chain.mode + ", " + std::to_string(chain.vstSlots) + " VST3 slots, " +
         std::to_string(chain.builtinSlots) + " built-in slots";
}

// What went wrong on the connections of a run, as one line; empty when nothing did.
std::string runProblems(const StreamRun& run) {
  std::size_t broken = 0, skipped = 0, bad = 0, stray = 0, text = 0;
  std::string firstError;
  for (const ConnectionRun& c : run.connections) {
    if (!c.error.empty() && ++broken == 1) firstError = c.error;
    skipped += c.skipped;
    bad += c.badReplies;
    stray += c.strayReplies;
    text += c.textMessages;
  }
  std::string notes;
  const auto add = [&notes](const std::string& note) {
    if (!notes.empty()) notes += "; ";
    notes += note;
  };
  if (broken > 0) add(std::to_string(broken) + " connections broke (" + firstError + ")");
  if (skipped > 0) add(std::to_string(skipped) + " blocks skipped (200 in flight or broken)");
  if (bad > 0) add(std::to_string(bad) + " replies of the wrong size");
  if (stray > 0) add(std::to_string(stray) + " replies to no block");
  if (text > 0) add(std::to_string(text) + " text messages while streaming");
  return notes;
}

void printStreamsLegend() {
  static const char* const kLines[] = {
      "streams: connections streaming at once; blocks: due in the measured window, all streams;",
      "late %: replied > 10.667 ms after sending, or never; no-reply: never replied or skipped;",
      "p50/p99/max: round trip in ms; cpu/str: bridge CPU in % of one core per stream;",
      "cpu: bridge CPU in % of one core; rss/hwm: its VmRSS/VmHWM in MB at the window's end;",
      "lag: generator's worst send delay in ms; gen: generator CPU in % of one core",
      "streams blocks  late % no-reply p50 ms p99 ms max ms cpu/str % cpu % rss MB hwm MB "
      "lag ms gen %"};
  for (const char* line : kLines) std::printf("%s\n", line);
}

// One chain kind: a fresh bridge, then every stream count in turn. false when anything failed.
bool runChain(const Settings& settings, bool mock) {
  const char* title = mock ? "mock podcast chain" : "zam podcast chain";
  const std::vector<int>& counts = mock ? settings.mockStreams : settings.zamStreams;
  BridgeProgram bridge;
  BridgeLaunch launch;
  launch.program = settings.bridge;
  launch.mock = mock;
  launch.pickPort = settings.pickPort;
  std::string error;
  if (!bridge.start(launch, error)) {
    std::printf("=== %s: the bridge did not start: %s\n", title, error.c_str());
    return false;
  }
  std::printf("=== %s (brellow-bridge%s, pid %d, port %u)\n", title, mock ? " --mock" : "",
              static_cast<int>(bridge.pid()), static_cast<unsigned>(bridge.port()));
  std::fflush(stdout);

  bool ok = true;
  bool headerShown = false;
  int best = 0;
  const json preset = podcastPreset();
  const std::vector<unsigned char> block = audioBlockMessage(kBlockFrames, 2);
  for (int count : counts) {
    if (g_interrupted.load()) break;
    if (!bridge.alive()) {
      std::printf("the bridge ended (%s): %s\n", bridge.ending().c_str(),
                  bridge.errorTail(300).c_str());
      ok = false;
      break;
    }
    std::vector<std::unique_ptr<WsClient>> clients;
    ChainInfo chain;
    // Loading real plug-ins takes up to seconds per connection, one connection at a time.
    const std::int64_t setupDeadline =
        nowNs() + 20 * kSecondNs + count * (mock ? kSecondNs / 10 : 5 * kSecondNs);
    if (!openSessions(bridge.port(), count, preset, setupDeadline, clients, chain, error)) {
      std::printf("%7d  setup failed: %s\n", count, error.c_str());
      std::fflush(stdout);
      closeAll(clients);
      ok = false;
      continue;
    }
    if (!headerShown) {
      std::printf("chain loaded: %s\n", describeChain(chain).c_str());
      printStreamsLegend();
      headerShown = true;
    }

    StreamPlan plan;
    plan.periodNs = kPeriodNs;
    plan.startNs = nowNs() + kSecondNs / 20;
    const std::int64_t measureFrom =
        plan.startNs + static_cast<std::int64_t>(settings.warmup * kSecondNs);
    plan.sendEndNs = measureFrom + static_cast<std::int64_t>(settings.seconds * kSecondNs);
    StreamRun run;
    const std::vector<WsClient*> streams = pointers(clients);
    std::thread generator([&] { streamBlocks(streams, block, plan, &g_interrupted, run); });
    sleepUntil(measureFrom);
    const double cpuBefore = bridge.cpuSeconds();
    const std::int64_t cpuFrom = nowNs();
    sleepUntil(plan.sendEndNs);
    const double cpuAfter = bridge.cpuSeconds();
    const std::int64_t cpuTo = nowNs();
    const BridgeMemory memory = bridge.memory();
    generator.join();
    closeAll(clients);

    const BlockStats stats = summarizeBlocks(run, measureFrom, plan.sendEndNs, kPeriodNs, false);
    const double cpuPercent =
        cpuBefore < 0 || cpuAfter < 0 || cpuTo <= cpuFrom
            ? -1
            : 100.0 * (cpuAfter - cpuBefore) / (static_cast<double>(cpuTo - cpuFrom) / kSecondNs);
    const double generatorPercent =
        run.wallSeconds > 0 ? 100.0 * run.generatorCpuSeconds / run.wallSeconds : 0;
    std::printf("%7d %6zu %7.3f %8zu %6.2f %6.2f %6.2f %9.2f %5.1f %6.1f %6.1f %6.2f %5.1f\n",
                count, stats.blocks, stats.latePercent(), stats.unanswered, stats.p50Ms,
                stats.p99Ms, stats.maxMs, cpuPercent / count, cpuPercent, memory.rssMb,
                memory.hwmMb, stats.maxLagMs, generatorPercent);
    const std::string problems = runProblems(run);
    if (!problems.empty()) std::printf("         ! %s\n", problems.c_str());
    std::fflush(stdout);
    const bool broke = std::any_of(run.connections.begin(), run.connections.end(),
                                   [](const ConnectionRun& c) { return !c.error.empty(); });
    if (stats.blocks > 0 && stats.latePercent() < kLateLimitPercent && !broke)
      best = std::max(best, count);
    sleepUntil(nowNs() + kSecondNs / 4);  // the bridge lets the closed connections go
  }

  std::string tried;
  for (int count : counts) {
    if (!tried.empty()) tried += ',';
    tried += std::to_string(count);
  }
  if (best > 0)
    std::printf("%s: largest stream count with under %.1f %% late blocks: %d (tried %s)\n", title,
                kLateLimitPercent, best, tried.c_str());
  else
    std::printf("%s: no stream count had under %.1f %% late blocks (tried %s)\n", title,
                kLateLimitPercent, tried.c_str());
  const bool wasAlive = bridge.alive();
  const std::string ending = bridge.stop();
  if (!wasAlive || ending != "exit 0") {
    std::printf("the bridge ended: %s\n", ending.c_str());
    ok = false;
  }
  std::fflush(stdout);
  return ok;
}

int runStreams(const Settings& settings) {
  std::printf(
      "Streams: %u-frame stereo blocks, one per %.3f ms on each connection (%u Hz real time),\n"
      "phases spread over the period; warm-up %.1f s, measured %.1f s per stream count.\n\n",
      kBlockFrames, kPeriodNs / 1e6, kSampleRate, settings.warmup, settings.seconds);
  bool ok = true;
  if (settings.mockChain) ok = runChain(settings, true) && ok;
  if (settings.mockChain && settings.zamChain) std::printf("\n");
  if (settings.zamChain && !g_interrupted.load()) ok = runChain(settings, false) && ok;
  return ok && !g_interrupted.load() ? 0 : 1;
}

// One step of the stalls run, timed on the nowNs() clock.
struct Operation {
  std::string name;
  std::int64_t fromNs = 0;
  std::int64_t toNs = 0;
  std::string result;
};

// The install of a kInstallBytes file of random bytes, in messages that each carry
// kInstallPieceBytes of it (base64 keeps each under the 1 MiB a text message may hold).
std::vector<std::string> installMessages() {
  std::mt19937_64 random(20240611);
  std::string bytes(kInstallBytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < bytes.size(); at += kInstallPieceBytes) {
    const json file = {{"path", "big.bin"},
                       {"data", base64Encode(bytes.substr(at, kInstallPieceBytes))},
                       {"append", at > 0}};
    messages.push_back(json{{"type", "install"},
                            {"name", "Big.vst3"},
                            {"files", json::array({file})},
                            {"more", at + kInstallPieceBytes < bytes.size()}}
                           .dump());
  }
  return messages;
}

int runStalls(const Settings& settings) {
  BridgeProgram bridge;
  BridgeLaunch launch;
  launch.program = settings.bridge;
  launch.pickPort = settings.pickPort;
  std::string error;
  if (!bridge.start(launch, error)) {
    std::printf("stalls: the bridge did not start: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "Stalls: %d connections stream %u-frame stereo blocks every %.3f ms on the built-in\n"
      "podcast chain (brellow-bridge without --mock, pid %d, port %u) while one more connection\n"
      "runs each operation in turn, with 1 s of streaming alone before each.\n",
      settings.stallStreams, kBlockFrames, kPeriodNs / 1e6, static_cast<int>(bridge.pid()),
      static_cast<unsigned>(bridge.port()));
  std::fflush(stdout);

  std::vector<std::unique_ptr<WsClient>> clients;
  ChainInfo builtin;
  if (!openSessions(bridge.port(), settings.stallStreams, podcastPreset("Builtin-"),
                    nowNs() + 30 * kSecondNs, clients, builtin, error)) {
    std::printf("stalls: the streams' setup failed: %s\n", error.c_str());
    closeAll(clients);
    return 1;
  }
  std::printf("streams' chain: %s\n", describeChain(builtin).c_str());
  WsClient control;
  json reply;
  if (!control.open(bridge.port(), nowNs() + 10 * kSecondNs) ||
      !exchange(control,
                json{{"type", "hello"}, {"client", "bench"}, {"sample_rate", 48000}}.dump(),
                {"hello_ok"}, nowNs() + 10 * kSecondNs, reply, error)) {
    std::printf("stalls: the control connection failed: %s\n",
                error.empty() ? control.error().c_str() : error.c_str());
    closeAll(clients);
    return 1;
  }
  // Every request is made before its operation starts: only the bridge's part is timed.
  const std::string zamChain = podcastPreset().dump();
  const std::vector<std::string> install = installMessages();
  const std::vector<unsigned char> bigBlock = audioBlockMessage(kBigBlockFrames, 2);
  const std::vector<unsigned char> block = audioBlockMessage(kBlockFrames, 2);

  StreamPlan plan;
  plan.periodNs = kPeriodNs;
  plan.startNs = nowNs() + kSecondNs / 20;
  std::atomic<bool> stop{false};
  StreamRun run;
  const std::vector<WsClient*> streams = pointers(clients);
  std::thread generator([&] { streamBlocks(streams, block, plan, &stop, run); });

  std::vector<Operation> operations;
  sleepUntil(plan.startNs + kSecondNs);  // warm-up, not reported
  const auto timed = [&](const std::string& name, const auto& body) {
    sleepUntil(nowNs() + kSecondNs);  // streaming alone
    Operation operation;
    operation.name = name;
    if (g_interrupted.load()) return;
    if (control.failed()) {
      operation.result = "not run: the control connection broke";
    } else {
      operation.fromNs = nowNs();
      operation.result = body();
      operation.toNs = nowNs();
    }
    operations.push_back(operation);
  };
  const auto ask = [&](const std::string& request, std::initializer_list<std::string_view> types,
                       std::int64_t seconds, std::string& failure) {
    return exchange(control, request, types, nowNs() + seconds * kSecondNs, reply, failure);
  };

  timed("streaming alone (1 s)", [&] {
    sleepUntil(nowNs() + kSecondNs);
    return std::string("-");
  });
  timed("load_chain (zam)", [&] {
    std::string failure;
    if (!ask(zamChain, {"chain_loaded"}, 60, failure)) return failure;
    return "ok: " + describeChain(chainInfo(reply));
  });
  timed("selftest", [&] {
    std::string failure;
    if (!ask(json{{"type", "selftest"}}.dump(), {"selftest_result"}, 180, failure)) return failure;
    const json result = reply.value("result", json::object());
    if (!result.is_object()) return std::string("no result");
    if (result.value("passed", false)) return std::string("passed");
    std::string failed;
    for (const json& check : result.value("checks", json::array())) {
      if (!check.is_object() || check.value("passed", true)) continue;
      failed += failed.empty() ? ": " : ", ";
      failed += check.value("name", std::string("?"));
    }
    return "failed" + failed;
  });
  timed("scan", [&] {
    std::string failure;
    if (!ask(json{{"type", "scan"}}.dump(), {"scan_result"}, 60, failure)) return failure;
    const json plugins = reply.value("plugins", json::array());
    return std::to_string(plugins.is_array() ? plugins.size() : 0) + " plug-ins";
  });
  timed("install (10 MiB file in 512 KiB pieces)", [&] {
    std::string failure;
    for (const std::string& piece : install) {
      if (!ask(piece, {"install_ok", "install_error"}, 120, failure)) return failure;
      if (reply.value("type", std::string()) != "install_ok") break;
    }
    const std::string message = reply.value("message", std::string());
    return reply.value("type", std::string()) + (message.empty() ? "" : ": ") + message;
  });
  if (!settings.crashModule.empty()) {
    // The fixture bundle in the bridge's first VST3 folder, found by a scan.
    std::error_code ec;
    const std::filesystem::path binary = std::filesystem::path(bridge.vst3Folder()) /
                                         "Misbehaving.vst3" / "Contents" / "x86_64-linux";
    std::filesystem::create_directories(binary, ec);
    std::filesystem::copy_file(settings.crashModule, binary / "Misbehaving.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    const json crashChain = {
        {"type", "load_chain"},
        {"plugins", json::array({json{{"id", "zcp2"}, {"name", "FixDouble"}},
                                 json{{"id", "zcp2"}, {"name", "FixSegfaultLater"}}})}};
    timed("load_chain (fixtures, a host of its own)", [&] {
      std::string failure;
      if (!ask(json{{"type", "scan"}}.dump(), {"scan_result"}, 60, failure)) return failure;
      if (!ask(crashChain.dump(), {"chain_loaded"}, 60, failure)) return failure;
      if (!ask(json{{"type", "set_param"}, {"slot", 1}, {"symbol", "Fuse"}, {"value", 1}}.dump(),
               {"param_ok"}, 10, failure))
        return failure;
      return std::string("ok, armed");
    });
    // The first block crashes the host: answered unprocessed, as are the blocks until the new
    // host has taken over; then the rest of the chain doubles them again.
    timed("a plug-in crashes its host; until processing again", [&] {
      const std::int64_t deadline = nowNs() + 30 * kSecondNs;
      int blocks = 0;
      while (nowNs() < deadline) {
        control.queueBinary(block.data(), block.size());
        ++blocks;
        WsMessage message;
        if (!control.waitMessage(message, deadline)) return control.error();
        if (!message.binary || message.size != block.size()) continue;
        float sent = 0.0f, got = 0.0f;
        std::memcpy(&sent, block.data() + 8, 4);
        std::memcpy(&got, message.data + 8, 4);
        if (got == 2.0f * sent) return "processed again after " + std::to_string(blocks) + " blocks";
      }
      return std::string("never processed again");
    });
  }
  timed("block of " + std::to_string(kBigBlockFrames) + " frames", [&] {
    control.queueBinary(bigBlock.data(), bigBlock.size());
    WsMessage message;
    const std::int64_t deadline = nowNs() + 120 * kSecondNs;
    while (control.waitMessage(message, deadline)) {
      if (!message.binary) continue;
      if (message.size != bigBlock.size())
        return "reply of " + std::to_string(message.size) + " bytes";
      return "ok: " + std::to_string(message.size >> 20) + " MiB back";
    }
    return control.error();
  });
  sleepUntil(nowNs() + kSecondNs);
  stop.store(true);
  generator.join();
  control.close();
  closeAll(clients);

  std::printf(
      "took: the operation's time in ms; blocks: the streams' blocks due during it or in flight\n"
      "at its start; late: of those, replied > 10.667 ms after sending or never; no-reply: never\n"
      "replied or skipped; worst rt: their longest round trip in ms\n");
  std::printf("%-39s %10s %7s %6s %9s %12s  %s\n", "operation", "took ms", "blocks", "late",
              "no-reply", "worst rt ms", "result");
  for (const Operation& operation : operations) {
    if (operation.toNs == 0) {
      std::printf("%-39s %10s %7s %6s %9s %12s  %s\n", operation.name.c_str(), "-", "-", "-", "-",
                  "-", operation.result.c_str());
      continue;
    }
    const BlockStats stats =
        summarizeBlocks(run, operation.fromNs, operation.toNs, kPeriodNs, true);
    std::printf("%-39s %10.1f %7zu %6zu %9zu %12.2f  %s\n", operation.name.c_str(),
                static_cast<double>(operation.toNs - operation.fromNs) / 1e6, stats.blocks,
                stats.late, stats.unanswered, stats.maxMs, operation.result.c_str());
  }
  const std::string problems = runProblems(run);
  if (!problems.empty()) std::printf("streams: %s\n", problems.c_str());
  const bool wasAlive = bridge.alive();
  const std::string ending = bridge.stop();
  bool ok = !g_interrupted.load();
  if (!wasAlive || ending != "exit 0") {
    std::printf("the bridge ended: %s\n", ending.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    usage(argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  raiseFileLimit();
  const int status = settings.stalls ? runStalls(settings) : runStreams(settings);
  std::fflush(stdout);
  return status;
}
