#pragma once
// An owned Win32 kernel handle (file, event, thread, process, pipe), closed when it goes.
// Include after <windows.h>.

#include "platform/unique_resource.h"

namespace brellow {

// Both null and INVALID_HANDLE_VALUE mean "no handle".
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool release(HANDLE h) { return CloseHandle(h) != FALSE; }
};

using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace brellow
