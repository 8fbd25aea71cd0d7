// The child process beyond its start: input kept open and written to, a watchdog killing a child
// while another thread waits on it, the background priority, the handles a child inherits and
// the thread a child is tied to.

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "platform/shared_memory.h"
#include "tests/platform/platform_test_support.h"

using brellow::ChildProcess;
using brellow::SharedMemory;
using namespace brellow::test;
using namespace std::chrono_literals;

// What start() gave goes first, then each write() in order. One write is far more than the
// pipes hold, both ways, while the child echoes it: its output is kept meanwhile, or both
// processes would wait for each other.
TEST(ChildProcessInput, WritesReachTheChildInOrderWhileItsOutputIsKept) {
  std::string large(4 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  const std::vector<std::string> writes{"first write\n", large, "last write\n"};

  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(childCommand({"echo"}), "from start\n", {.keepInputOpen = true}, error))
      << error;
  std::string expected = "from start\n";
  for (const std::string& bytes : writes) {
    ASSERT_TRUE(child.write(bytes, 60s));
    expected += bytes;
  }
  child.closeInput();  // the echo ends with its input
  const std::string output = readAll(child);
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
  EXPECT_EQ(child.wait().text, exitText(0));
}

TEST(ChildProcessInput, WriteFailsOnceTheChildCannotTakeInput) {
  struct Case {
    const char* mode;
    bool keepInputOpen;
    const char* before;  // output to wait for before writing
    std::string exit;
  };
  const Case cases[] = {
      {"exit", true, "", exitText(3)},                  // the child has ended
      {"close-input", true, "closed\n", killedText()},  // it has closed its input
      {"echo", false, "", exitText(0)},                 // the input ended after start()'s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.exit == killedText() && runningUnderWine()) {
      // Under Wine the pipe stays open after the child closes its standard input.
      continue;
    }
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(childCommand({c.mode}), "", {.keepInputOpen = c.keepInputOpen}, error))
        << error;
    if (*c.before) {
      EXPECT_EQ(readUntil(child, c.before), c.before);
    }
    if (c.exit == exitText(3)) {
      ASSERT_TRUE(child.waitForExit(60s));
    }
    EXPECT_FALSE(child.write("more input\n", 60s));
    EXPECT_FALSE(child.write("more input\n", 60s));
    if (c.exit == killedText()) child.kill();
    EXPECT_EQ(readAll(child), "");
    EXPECT_EQ(child.wait().text, c.exit);
  }
}

// A watchdog thread ends a child that never answers while the driving thread waits for its
// output, or for room in its input: the waiting call returns as it does when a child ends.
TEST(ChildProcessWatchdog, KillFromAnotherThreadEndsABlockedReadOrWrite) {
  struct Case {
    const char* mode;
    std::function<bool(ChildProcess&)> blockedCallEnds;
  };
  const Case cases[] = {
      {"silent",  // reads its input, never writes
       [](ChildProcess& child) {
         std::string out;
         return child.read(out, 60s) == ChildProcess::Output::ended && out.empty();
       }},
      {"idle",  // never reads its input: a write of more than the pipe holds waits
       [](ChildProcess& child) { return !child.write(std::string(16 << 20, 'x'), 60s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(childCommand({c.mode}), "", {.keepInputOpen = true}, error)) << error;
    std::latch waiting(1);
    std::atomic<bool> sawRunning{false};
    std::thread watchdog([&] {
      waiting.wait();
      sawRunning = child.running();
      child.kill();
    });
    waiting.count_down();
    EXPECT_TRUE(c.blockedCallEnds(child));
    watchdog.join();
    EXPECT_TRUE(sawRunning);
    ASSERT_TRUE(child.waitForExit(60s));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.wait().text, killedText());
    EXPECT_FALSE(child.running());
  }
}

// The child reports its own process id and priority: a background child runs below this
// process, a normal one as this process does.
TEST(ChildProcessOptions, ABackgroundChildRunsAtALowerPriority) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "normal");
    ChildProcess child;
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.running());
    std::string error;
    ASSERT_TRUE(child.start(childCommand({"info"}), "", {.background = background}, error))
        << error;
    EXPECT_GT(child.pid(), 0);
    const long expected = background ? backgroundPriority() : normalPriority();
    EXPECT_EQ(readAll(child), "pid " + std::to_string(child.pid()) + "\npriority " +
                                  std::to_string(expected) + "\n");
    EXPECT_EQ(child.wait().text, exitText(0));
    EXPECT_GT(child.pid(), 0);  // still the id it had
  }
}

// Of two shared memory regions whose handles are both inheritable, the child gets the one
// named in `inherit` (under the same value) and not the other. On Linux it has no other
// descriptor open but its standard ones.
TEST(ChildProcessOptions, TheChildInheritsOnlyTheHandlesNamed) {
  constexpr std::size_t kSize = 4096;
  SharedMemory named, other;
  std::string error;
  ASSERT_TRUE(named.create(kSize, error)) << error;
  ASSERT_TRUE(other.create(kSize, error)) << error;
  std::snprintf(static_cast<char*>(named.data()), kSize, "named region");
  std::snprintf(static_cast<char*>(other.data()), kSize, "other region");
  makeInheritable(other.handle());  // as careless code elsewhere would leave a handle

  ChildProcess child;
  ASSERT_TRUE(
      child.start(childCommand({"peek", std::to_string(kSize), std::to_string(named.handle()),
                                std::to_string(other.handle())}),
                  "", {.inherit = {named.handle()}}, error))
      << error;
  const std::string output = readAll(child);
  EXPECT_EQ(child.wait().text, exitText(0));
  EXPECT_FALSE(inheritable(named.handle()));  // start() left it as it was
  EXPECT_TRUE(inheritable(other.handle()));
#ifdef _WIN32
  // The other handle's value may name some other object in the child, but never this region.
  EXPECT_TRUE(output.starts_with("peek named region\npeek ")) << output;
  EXPECT_EQ(output.find("other region"), std::string::npos) << output;
#else
  EXPECT_EQ(output,
            "fds 0 1 2 " + std::to_string(named.handle()) + "\npeek named region\npeek unmapped\n");
#endif
}

TEST(ChildProcessOptions, StartFailsWhenAHandleToInheritIsNotOpen) {
  for (const bool closed : {true, false}) {
    ChildProcess child;  // first: it may open handles of its own, under a value just closed
    const std::intptr_t handle = closed ? closedHandle() : 1;
    SCOPED_TRACE(handle);
    std::string error;
    EXPECT_FALSE(child.start(childCommand({"echo"}), "", {.inherit = {handle}}, error));
    EXPECT_NE(error.find("cannot hand on"), std::string::npos) << error;
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), 0);
  }
}

#ifndef _WIN32
// A child tied to the thread that started it is killed when that thread ends; an untied one
// still answers afterwards.
TEST(ChildProcessOptions, AChildEndsWithItsStartingThreadUnlessUntied) {
  for (const bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    ChildProcess child;
    std::string error;
    bool started = false;
    std::thread([&] {
      started = child.start(childCommand({"echo"}), "",
                            {.keepInputOpen = true, .endWithStartingThread = tied}, error);
    }).join();
    ASSERT_TRUE(started) << error;
    if (tied) {
      EXPECT_TRUE(child.waitForExit(60s));
      EXPECT_EQ(child.wait().text, "signal 9");
    } else {
      ASSERT_TRUE(child.write("still here\n", 60s));
      EXPECT_EQ(readUntil(child, "\n"), "still here\n");
      EXPECT_TRUE(child.running());
    }
  }
}
#endif
