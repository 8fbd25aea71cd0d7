// The chain allocates nothing after the first block: every global allocation in this test
// executable is counted while a chain of built-ins processes.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain/chain.h"
#include "dsp/builtin.h"
#include "tests/chain/builtin_chain.h"
#include "tests/support/allocation_count.h"

namespace brellow {
namespace {

using test::podcastBuiltins;

// Allocations made by `blocks` calls of process with `frames`-frame blocks.
long allocationsDuring(Chain& chain, int frames, int channels, int blocks) {
  std::vector<std::vector<float>> buf(channels, std::vector<float>(frames));
  std::vector<float*> ptrs;
  for (auto& ch : buf) ptrs.push_back(ch.data());
  const long before = test::allocationCount();
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < frames; ++i) {
        buf[c][i] = 0.5f * std::sin(0.01f * static_cast<float>((b * frames + i) * (c + 1)));
      }
    }
    chain.process(ptrs.data(), ptrs.data(), frames, channels);
  }
  return test::allocationCount() - before;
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
