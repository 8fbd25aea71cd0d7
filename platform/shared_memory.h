#pragma once
// Memory shared between this process and a child process it starts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace brellow {

// A region of memory shared between this process and a child: anonymous, zero-filled, mapped
// read-write in both. The parent create()s it and hands handle() on to the child (through
// ChildProcess::Options::inherit, the value on the child's command line), which open()s it.
// Unmapped and its handle closed when the object goes. Move-only. Not thread-safe: one thread
// creates, opens, moves or destroys it; the memory itself is the users' to synchronise.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // In the parent: makes and maps a new region of `size` bytes (above 0). Its handle is not
  // inherited by a child unless named in Options::inherit (POSIX: close-on-exec; Windows: not
  // inheritable). False with the reason in `error`; the object then holds nothing. Whatever it
  // held before is released first.
  bool create(std::size_t size, std::string& error);

  // In the child: maps the region of `size` bytes (at most the parent's size) whose handle it
  // inherited, and takes that handle over (no longer inherited by its own children). False
  // with the reason in `error` (not a region, smaller than `size`); the object then holds
  // nothing and `handle` is left as it was.
  bool open(std::intptr_t handle, std::size_t size, std::string& error);

  // The first byte of the region (aligned for any type), null when the object holds none.
  void* data() const { return data_; }
  // Bytes; 0 when the object holds no region.
  std::size_t size() const { return size_; }
  // What the child inherits and gets as `handle`: a descriptor (POSIX) or a HANDLE value
  // (Windows); -1 when the object holds no region.
  std::intptr_t handle() const { return handle_; }

 private:
  void release();

  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::intptr_t handle_ = -1;
};

}  // namespace brellow
