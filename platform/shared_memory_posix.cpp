// Shared memory on Linux: a memfd (close-on-exec) mapped MAP_SHARED. Its size is sealed, so
// that a child cannot shrink the region under the parent's mapping (which would end the parent
// with SIGBUS on its next access).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/shared_memory.h"
#include "platform/unique_fd.h"

namespace brellow {

namespace {

// Creates a memfd region in one process and maps it again in another. create() and open() both
// begin with release() and set the three fields only once the mapping has succeeded, so an object
// holds a whole region or nothing. Until then create() keeps its descriptor in a UniqueFd, which
// closes it on an early return, while open() leaves closing to the caller.
std::string errnoText(int code) { return std::strerror(code); }

}  // namespace

SharedMemory::~SharedMemory() { release(); }

// The source is left with the empty values, so its destructor releases nothing.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  // Assigning to itself would otherwise unmap the region and lose it.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void SharedMemory::release() {
  // munmap needs the mapped length, so size_ is reset only afterwards.
  if (data_) ::munmap(data_, size_);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  data_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

bool SharedMemory::create(std::size_t size, std::string& error) {
  release();
  // ftruncate takes a signed length, in which a size above LLONG_MAX has no positive value.
  if (size == 0 || size > static_cast<std::size_t>(LLONG_MAX)) {
    error = "cannot make shared memory of " + std::to_string(size) + " bytes";
    return false;
  }
  UniqueFd fd(::memfd_create("brellow-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    error = "cannot make shared memory: " + errnoText(errno);
    return false;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    error = "cannot make shared memory of " + std::to_string(size) + " bytes: " + errnoText(errno);
    return false;
  }
  // Must follow ftruncate: a memfd starts with 0 bytes, and F_SEAL_GROW would refuse to give it
  // its size. F_SEAL_SEAL closes the set, so no holder of the descriptor can add another seal.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    error = "cannot seal shared memory: " + errnoText(errno);
    return false;
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    error = "cannot map shared memory: " + errnoText(errno);
    return false;
  }
  data_ = data;
  size_ = size;
  // From here on release() closes the descriptor, no longer `fd`.
  handle_ = fd.release();
  return true;
}

bool SharedMemory::open(std::intptr_t handle, std::size_t size, std::string& error) {
  release();
  const std::string name = "shared memory (descriptor " + std::to_string(handle) + ")";
  if (handle < 0 || handle > INT_MAX || size == 0) {
    error = "cannot open " + name + " of " + std::to_string(size) + " bytes";
    return false;
  }
  const int fd = static_cast<int>(handle);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = "cannot open " + name + ": " + errnoText(errno);
    return false;
  }
  // A larger region passes: of 8192 bytes opened with `size` 4096, the first 4096 are mapped. A
  // smaller one has to be refused here, because mmap itself accepts a length past the end and only
  // a later access faults.
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) < size) {
    error = "cannot open " + name + ": it holds " + std::to_string(info.st_size) + " bytes, not " +
            std::to_string(size);
    return false;
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    error = "cannot map " + name + ": " + errnoText(errno);
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // this process's own children do not get it
  data_ = data;
  size_ = size;
  handle_ = handle;
  return true;
}

}  // namespace brellow
