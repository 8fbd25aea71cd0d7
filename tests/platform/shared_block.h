#pragma once
// What the platform tests and their child process share: the layout of the shared memory in
// which the child doubles blocks of samples, and how the tests start the child.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace brellow::test {

// At the start of the shared memory. The parent stores a new `request` number once `samples`
// hold a block; the child doubles the first `frames` samples and stores the same number in
// `reply`. kQuit as the request ends the child (exit code 0).
struct SharedBlock {
  std::atomic<std::uint32_t> request{0};
  std::atomic<std::uint32_t> reply{0};
  std::uint32_t frames = 0;
  float samples[4096];
};

constexpr std::uint32_t kQuit = 0xFFFFFFFFu;

}  // namespace brellow::test
