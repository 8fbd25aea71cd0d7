#pragma once
// The benchmarks' clock.

#include <time.h>

#include <cstdint>

namespace brellow::bench {

// The monotonic clock (CLOCK_MONOTONIC) in nanoseconds. Every time and deadline in the
// benchmarks is one of these.
inline std::int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace brellow::bench
