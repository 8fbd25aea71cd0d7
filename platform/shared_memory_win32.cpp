// Shared memory on Windows: a section backed by the page file (CreateFileMappingW), its handle
// not inheritable, mapped read-write.

#include <windows.h>

#include <utility>

#include "platform/shared_memory.h"
#include "platform/unique_handle.h"
#include "platform/win32_text.h"

namespace brellow {

// Builds the region from a page-file section and a view of it. While a step can still fail,
// create() keeps the section in a UniqueHandle and open() leaves the handle with its caller. The
// fields are set only after the view is mapped, so they are all filled or all empty, which
// release() and the moves rely on.
SharedMemory::~SharedMemory() { release(); }

// Emptying the source leaves one owner, so the view and the handle are released once.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void SharedMemory::release() {
  if (data_) UnmapViewOfFile(data_);
  // Compared with -1 alone, not tested for being negative: a HANDLE is an opaque value.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  data_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

bool SharedMemory::create(std::size_t size, std::string& error) {
  release();
  if (size == 0) {
    error = "cannot make shared memory of 0 bytes";
    return false;
  }
  // Widened to 64 bits so that the shift by 32 is defined even where size_t has 32. For example,
  // 0x100000010 bytes give a high part of 1 and a low part of 0x10.
  const unsigned long long bytes = size;
  UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(bytes >> 32),
                                          static_cast<DWORD>(bytes & 0xFFFFFFFFu), nullptr));
  if (!section.valid()) {
    error = "cannot make shared memory of " + std::to_string(size) +
            " bytes: " + lastErrorText(GetLastError());
    return false;
  }
  void* data = MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!data) {
    error = "cannot map shared memory: " + lastErrorText(GetLastError());
    return false;
  }
  data_ = data;
  size_ = size;
  handle_ = reinterpret_cast<std::intptr_t>(section.release());
  return true;
}

bool SharedMemory::open(std::intptr_t handle, std::size_t size, std::string& error) {
  release();
  const std::string name = "shared memory (handle " + std::to_string(handle) + ")";
  // A `size` of 0 has to stop here: MapViewOfFile would take it as the whole section, and size_
  // would not match the view. A `handle` of -1 is the empty value of handle_.
  if (handle == 0 || handle == -1 || size == 0) {
    error = "cannot open " + name + " of " + std::to_string(size) + " bytes";
    return false;
  }
  const HANDLE section = reinterpret_cast<HANDLE>(handle);
  // Fails for a handle that is not a section, or a section smaller than `size`.
  void* data = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!data) {
    error = "cannot map " + name + ": " + lastErrorText(GetLastError());
    return false;
  }
  // Comes after the mapping, so a failed open leaves the handle's flags unchanged.
  SetHandleInformation(section, HANDLE_FLAG_INHERIT, 0);  // this process's own children
  data_ = data;
  size_ = size;
  handle_ = handle;
  return true;
}

}  // namespace brellow
