#pragma once
// Counting heap allocations: an executable that compiles tests/support/allocation_count.cpp
// has its global operator new replaced by one that counts every call, on every thread.

namespace brellow::test {

// The allocations made so far by the whole process through operator new.
long allocationCount();

}  // namespace brellow::test
