#pragma once
// An owned OS resource (a POSIX file descriptor, a Win32 handle, ...), released when it goes.
// `Traits` names the type, the value that means "none", how to tell a valid value and how to
// release one:
//   struct Traits {
//     using Value = int;
//     static Value none();
//     static bool valid(Value);
//     static bool release(Value);  // false (the OS's error set) when releasing failed
//   };

namespace brellow {

template <class Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) : value_(value) {}
  ~UniqueResource() { close(); }
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      close();
      value_ = other.release();
    }
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Value get() const { return value_; }
  bool valid() const { return Traits::valid(value_); }

  // Gives the resource up without releasing it.
  Value release() {
    const Value value = value_;
    value_ = Traits::none();
    return value;
  }

  // Releases now; false when the OS reports an error (for a file, a deferred write error).
  // Harmless when there is nothing to release.
  bool close() {
    const Value value = release();
    return !Traits::valid(value) || Traits::release(value);
  }

 private:
  Value value_ = Traits::none();
};

}  // namespace brellow
