#pragma once
// An owned POSIX file descriptor, closed when it goes.

#include <unistd.h>

#include "platform/unique_resource.h"

namespace brellow {

struct FdTraits {
  using Value = int;
  static int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  static bool release(int fd) { return ::close(fd) == 0; }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace brellow
