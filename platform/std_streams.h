#pragma once
// A child's own standard streams as the channel to its parent, when libraries it loads print
// too: standard input is read raw, and standard output is kept for the parent alone while what
// anyone else prints goes to a log file.

#include <cstddef>
#include <string>

namespace brellow {

// Keeps this process's standard output for writeParentChannel() and sends standard output and
// standard error from now on (the C and C++ streams and the descriptors or handles underneath)
// to the file `logPath`, appended to and made when missing. False with `error` set when the
// log cannot be opened; nothing changes then.
bool takeParentChannel(const std::string& logPath, std::string& error);

// Reads up to `size` bytes of standard input; the count, 0 at its end, negative on a failure.
long readParentChannel(void* buffer, std::size_t size);

// Writes all `size` bytes to the standard output kept by takeParentChannel(). False on a
// failure (the parent has gone).
bool writeParentChannel(const void* data, std::size_t size);

// The size of the log file in bytes (grows as loaded libraries print); -1 when unknown.
long long parentChannelLogSize();

}  // namespace brellow
