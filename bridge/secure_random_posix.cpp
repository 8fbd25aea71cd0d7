// Secure random bytes from getrandom(2), falling back to /dev/urandom where the kernel lacks
// the system call.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/secure_random.h"
#include "platform/unique_fd.h"

namespace brellow {

namespace {

bool readUrandom(unsigned char* out, std::size_t size, std::string& error) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = std::string("cannot open /dev/urandom: ") + std::strerror(errno);
    return false;
  }
  while (size > 0) {
    const ssize_t n = ::read(fd.get(), out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot read /dev/urandom: ") +
              (n == 0 ? "unexpected end of file" : std::strerror(errno));
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool secureRandomBytes(void* out, std::size_t size, std::string& error) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Requests above 256 bytes may return short; the loop asks again for the rest.
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return readUrandom(bytes, size, error);
      error = std::string("getrandom failed: ") + std::strerror(errno);
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace brellow
