// The audio path allocates nothing after the first block: every global allocation in this
// test executable is counted while a chain of built-ins processes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>
#include <vector>

#include "chain/chain.h"
#include "dsp/builtin.h"
#include "tests/chain/builtin_chain.h"

namespace {

std::atomic<long> gAllocations{0};

void* countedAlloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
#ifdef _WIN32
  if (void* p = _aligned_malloc(size == 0 ? 1 : size, a)) return p;
#else
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
#endif
  throw std::bad_alloc();
}

void alignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return countedAlignedAlloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return countedAlignedAlloc(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }

namespace brellow {
namespace {

using test::podcastBuiltins;

// Allocations made by `blocks` calls of process with `frames`-frame blocks.
long allocationsDuring(Chain& chain, int frames, int channels, int blocks) {
  std::vector<std::vector<float>> buf(channels, std::vector<float>(frames));
  std::vector<float*> ptrs;
  for (auto& ch : buf) ptrs.push_back(ch.data());
  const long before = gAllocations.load();
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) {
        buf[c][i] = 0.5f * std::sin(0.01f * static_cast<float>((b * frames + i) * (c + 1)));
      }
    }
    chain.process(ptrs.data(), ptrs.data(), frames, channels);
  }
  return gAllocations.load() - before;
}

TEST(ChainAllocations, NoneAfterTheFirstBlockOfAGivenSize) {
  Chain chain = podcastBuiltins();
  chain.setSlotParam(3, "Threshold", -30.0f);
  chain.setSlotParam(2, "Detect Frequency", 5000.0f);

  // The first block sizes the scratch buffers; the counter must see that.
  EXPECT_GT(allocationsDuring(chain, 512, 2, 1), 0);
  EXPECT_EQ(allocationsDuring(chain, 512, 2, 200), 0);
  // Smaller blocks, mono streams and parameter changes between blocks reuse what is there.
  EXPECT_EQ(allocationsDuring(chain, 128, 2, 20), 0);
  EXPECT_EQ(allocationsDuring(chain, 512, 1, 20), 0);
  chain.setSlotParam(1, "Boost/Cut 1", 4.0f);
  chain.setSlotParam(2, "Detect Frequency", 7000.0f);
  EXPECT_EQ(allocationsDuring(chain, 512, 2, 20), 0);
  chain.reset(44100.0, 512);
  EXPECT_EQ(allocationsDuring(chain, 512, 2, 20), 0);
}

}  // namespace
}  // namespace brellow
