#pragma once
// The operating system's cryptographic random source (getrandom or /dev/urandom on Linux,
// BCryptGenRandom on Windows). Used for pairing codes and tokens, which must not be guessable.

#include <cstddef>
#include <string>

namespace brellow {

// Fills `size` bytes at `out` with cryptographically secure random bytes. Any thread may call
// it; it takes no lock of the program's own. Blocks only while the kernel's random pool is not
// yet initialised (early boot). On failure returns false, sets `error` to the OS's text and
// leaves the contents of `out` unspecified.
bool secureRandomBytes(void* out, std::size_t size, std::string& error);

}  // namespace brellow
