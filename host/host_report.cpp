/*
 * Sends each line through one process-wide atomic pointer, read once per call so that the tested
 * sink is the one called.
 */
#include "host/host_report.h"

#include <atomic>
#include <cstdio>

namespace brellow {

namespace {
std::atomic<void (*)(const std::string&)> g_sink{nullptr};
}  // namespace

void reportHostLine(const std::string& line) {
  if (auto* sink = g_sink.load()) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void setHostLineSink(void (*sink)(const std::string& line)) { g_sink.store(sink); }

}  // namespace brellow
