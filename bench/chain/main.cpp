// brellow-bench: the processing benchmarks. Runs every registered benchmark (Google Benchmark
// options apply) and then prints each chain's multiple of real time in a summary.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/chain/bench_support.h"
#include "plugin_host/host_process.h"

namespace brellow::bench {
void registerBuiltinBenchmarks();
void registerVstBenchmarks();
void registerCrossingBenchmarks();
}  // namespace brellow::bench

namespace {

// The console output as usual, with the multiple of real time shown as a plain number (it is
// kept as a rate so that the library divides by CPU time), remembering each benchmark's
// figure: the median when repetitions are run, else the single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& run : shown) {
      const auto counter = run.counters.find(brellow::bench::kRealTimeCounter);
      if (counter == run.counters.end()) continue;
      if (!run.error_occurred) remember(run, counter->second.value);
      if (run.aggregate_name != "cv") counter->second.flags = benchmark::Counter::kDefaults;
    }
    ConsoleReporter::ReportRuns(shown);
  }

  void printSummary() const {
    std::printf("\nMultiple of real time (%d-frame stereo blocks at %.0f Hz, one core):\n",
                brellow::bench::kBlockFrames, brellow::bench::kSampleRate);
    // Whole chains first, then the processors alone.
    for (const bool chains : {true, false}) {
      for (const auto& [family, figure] : figures_) {
        if ((family.rfind("chain/", 0) == 0) != chains) continue;
        std::printf("  %-28s %8.1fx real time%s\n", family.c_str(), figure.value,
                    chains ? "   <- whole chain" : "");
      }
    }
  }

 private:
  struct Figure {
    double value = 0.0;
    bool median = false;
  };

  void remember(const Run& run, double value) {
    Figure& figure = figures_[run.run_name.str()];
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_name == "median") figure = Figure{value, true};
    } else if (!figure.median) {
      figure.value = value;
    }
  }

  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  // Started again as the plug-in host process of the crossing benchmarks.
  if (argc > 1 && std::string(argv[1]) == brellow::bench::kBenchHostOption)
    return brellow::runPluginHost(std::vector<std::string>(argv + 2, argv + argc));
  brellow::bench::registerBuiltinBenchmarks();
  brellow::bench::registerVstBenchmarks();
  brellow::bench::registerCrossingBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
