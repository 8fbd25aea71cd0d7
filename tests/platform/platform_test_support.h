#pragma once
// Helpers of the platform tests: the test child's command and output, and the system's view of
// this process's handles and scheduling priority.

#include <cstdint>
#include <string>
#include <vector>

namespace brellow {
class ChildProcess;
}

namespace brellow::test {

// The command that runs the test child (platform_child_main.cpp) with `args`.
std::vector<std::string> childCommand(const std::vector<std::string>& args);

// The child's output until it contains `text` or no more comes (60 s at most per read).
std::string readUntil(ChildProcess& child, const std::string& text);
// All of the child's output (60 s at most per read).
std::string readAll(ChildProcess& child);

// ChildProcess::Exit::text of a child that exited with `code`, and of one that kill() ended.
std::string exitText(int code);
std::string killedText();

// How many descriptors (POSIX: /proc/self/fd) or handles (Windows) this process has open.
long openHandleCount();

// True when a child started by CreateProcess/exec would inherit `handle` on its own.
bool inheritable(std::intptr_t handle);
// Makes `handle` inheritable, as a handle that some other code opened carelessly would be.
void makeInheritable(std::intptr_t handle);
// A second handle of this process to the same object (closed by whoever takes it).
std::intptr_t duplicate(std::intptr_t handle);
// A value that names no open handle in this process.
std::intptr_t closedHandle();

// True when this Windows program runs under Wine, which lacks a few things Windows does.
bool runningUnderWine();

// The priority the test child reports with "info" when started normally and in the
// background: POSIX niceness (this process's, and 10 more up to 19), Windows priority class.
long normalPriority();
long backgroundPriority();

}  // namespace brellow::test
