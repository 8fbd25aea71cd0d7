// Shared memory and word signals: in this process, and across to a child that doubles blocks
// of samples, as audio will cross between the bridge and a plug-in process.

#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <thread>

#include "platform/child_process.h"
#include "platform/shared_word.h"
#include "tests/platform/platform_test_support.h"
#include "tests/platform/shared_block.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using brellow::ChildProcess;
using brellow::SharedMemory;
using brellow::WordSignal;
using namespace brellow::test;
using namespace std::chrono_literals;

TEST(SharedMemory, CreatesZeroFilledMemoryOfTheSizeAskedThatNoChildInherits) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE(size);
    SharedMemory memory;
    std::string error;
    ASSERT_TRUE(memory.create(size, error)) << error;
    EXPECT_EQ(memory.size(), size);
    ASSERT_NE(memory.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % alignof(std::max_align_t), 0u);
    const auto* bytes = static_cast<const unsigned char*>(memory.data());
    EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(memory.handle(), -1);
    EXPECT_FALSE(inheritable(memory.handle()));
  }
  SharedMemory none;
  std::string error;
  EXPECT_FALSE(none.create(0, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.handle(), -1);
}

// A second handle to the region maps the same memory, but not more of it than there is, and
// only a region maps at all. A failed open() leaves the handle open for the next try.
TEST(SharedMemory, OpenMapsTheSameRegionThroughItsHandle) {
  SharedMemory created;
  std::string error;
  ASSERT_TRUE(created.create(8192, error)) << error;
  const std::intptr_t copy = duplicate(created.handle());
  ASSERT_NE(copy, -1);

  SharedMemory opened;
  EXPECT_FALSE(opened.open(closedHandle(), 8192, error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(opened.open(copy, 8192 + (1 << 20), error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(opened.data(), nullptr);
  ASSERT_TRUE(opened.open(copy, 8192, error)) << error;
  EXPECT_EQ(opened.handle(), copy);
  EXPECT_FALSE(inheritable(copy));

  static_cast<char*>(created.data())[8191] = 'c';
  static_cast<char*>(opened.data())[0] = 'o';
  EXPECT_EQ(static_cast<char*>(opened.data())[8191], 'c');
  EXPECT_EQ(static_cast<char*>(created.data())[0], 'o');
}

// Moving hands the mapping and the handle over; an assigned-to object lets its own region go.
TEST(SharedMemory, MovingHandsTheRegionOver) {
  std::string error;
  SharedMemory first;
  ASSERT_TRUE(first.create(4096, error)) << error;
  static_cast<char*>(first.data())[0] = 'x';
  void* const data = first.data();
  const std::intptr_t handle = first.handle();

  SharedMemory second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(first.handle(), -1);
  EXPECT_EQ(second.data(), data);
  EXPECT_EQ(second.handle(), handle);

  const long before = openHandleCount();
  SharedMemory third;
  ASSERT_TRUE(third.create(4096, error)) << error;
  third = std::move(second);
  EXPECT_EQ(openHandleCount(), before);  // third's own region has gone
  EXPECT_EQ(static_cast<char*>(third.data())[0], 'x');
}

#ifndef _WIN32
// A child that shrank the region would end the parent with SIGBUS at its next access.
TEST(SharedMemory, ItsSizeCannotChange) {
  SharedMemory memory;
  std::string error;
  ASSERT_TRUE(memory.create(4096, error)) << error;
  for (const off_t size : {off_t{0}, off_t{8192}}) {
    EXPECT_NE(::ftruncate(static_cast<int>(memory.handle()), size), 0) << size;
  }
}
#endif

TEST(WordSignal, WaitReturnsTheOldValueWhenNobodyStores) {
  WordSignal signal;
  std::string error;
  ASSERT_TRUE(signal.create(error)) << error;
  std::atomic<std::uint32_t> word{7};
  for (const std::chrono::microseconds timeout : {0us, 1us, 20000us}) {
    EXPECT_EQ(signal.waitWhile(word, 7, timeout), 7u) << timeout.count();
  }
}

// A store before the wait: the wait sees it and returns at once (else it would wait a minute
// and return the old value).
TEST(WordSignal, AStoreMadeBeforeTheWaitIsSeen) {
  WordSignal signal;
  std::string error;
  ASSERT_TRUE(signal.create(error)) << error;
  std::atomic<std::uint32_t> word{7};
  signal.store(word, 8);
  EXPECT_EQ(signal.waitWhile(word, 7, 60s), 8u);
  EXPECT_EQ(signal.waitWhile(word, 7, 0us), 8u);
}

// Wake-ups with the word unchanged do not end the wait: only the new value does.
TEST(WordSignal, WakeUpsWithoutAChangeAreAbsorbed) {
  WordSignal signal;
  std::string error;
  ASSERT_TRUE(signal.create(error)) << error;
  std::atomic<std::uint32_t> word{7};
  std::thread storer([&] {
    for (int i = 0; i < 100; ++i) signal.store(word, 7);
    signal.store(word, 9);
  });
  EXPECT_EQ(signal.waitWhile(word, 7, 60s), 9u);
  storer.join();
}

namespace {

// The parent's side of a child that doubles `rounds` blocks of samples in shared memory, each
// announced by a request word and answered by a reply word, then quits.
void doubleBlocksInAChild(std::uint32_t rounds) {
  SharedMemory memory;
  WordSignal request, reply;
  std::string error;
  ASSERT_TRUE(memory.create(sizeof(SharedBlock), error)) << error;
  ASSERT_TRUE(request.create(error)) << error;
  ASSERT_TRUE(reply.create(error)) << error;
  auto& block = *new (memory.data()) SharedBlock;

  ChildProcess child;
  ASSERT_TRUE(
      child.start(childCommand({"double", std::to_string(memory.handle()),
                                std::to_string(request.handle()), std::to_string(reply.handle())}),
                  "", {.inherit = {memory.handle(), request.handle(), reply.handle()}}, error))
      << error;
  constexpr std::uint32_t kCapacity = std::size(SharedBlock{}.samples);
  for (std::uint32_t round = 1; round <= rounds; ++round) {
    // A different length each time; the sample after the block must stay as it is.
    const std::uint32_t frames = 1 + round * 37 % (kCapacity - 1);
    block.frames = frames;
    for (std::uint32_t i = 0; i <= frames; ++i)
      block.samples[i] = static_cast<float>(round * 1000 + i);
    request.store(block.request, round);
    ASSERT_EQ(reply.waitWhile(block.reply, round - 1, 60s), round);
    for (std::uint32_t i = 0; i < frames; ++i)
      ASSERT_EQ(block.samples[i], 2.0f * static_cast<float>(round * 1000 + i))
          << "round " << round << ", sample " << i;
    ASSERT_EQ(block.samples[frames], static_cast<float>(round * 1000 + frames));
  }
  request.store(block.request, kQuit);
  EXPECT_EQ(readAll(child), "");
  EXPECT_EQ(child.wait().text, exitText(0));
}

}  // namespace

TEST(SharedAcrossProcesses, AChildDoublesManyBlocksInARow) { doubleBlocksInAChild(2000); }

TEST(SharedAcrossProcesses, NothingStaysOpenOnceTheObjectsAreGone) {
  doubleBlocksInAChild(2);  // whatever a first use opens for good
  const long before = openHandleCount();
  doubleBlocksInAChild(2);
  EXPECT_EQ(openHandleCount(), before);
}
