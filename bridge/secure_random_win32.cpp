// Secure random bytes from BCryptGenRandom with the system's preferred generator.

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <cstdio>

#include "bridge/secure_random.h"

namespace brellow {

bool secureRandomBytes(void* out, std::size_t size, std::string& error) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // One call takes at most a ULONG's worth of bytes.
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char text[64];
      std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lx",
                    static_cast<unsigned long>(status));
      error = text;
      return false;
    }
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace brellow
