/*
 * Keeps a byte string and one position that reading, writing and seeking share. A read or write of
 * n bytes moves the position n forward, so a state just written has to be sought back to 0 before
 * it can be read from the same stream. Arguments are checked before the bytes or the position
 * change, so a refused call leaves both as they were.
 */
#include "host/state_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace Steinberg;

namespace brellow {

namespace {

constexpr auto kMax = static_cast<int64>(StateStream::kMaxBytes);

}  // namespace

StateStream::StateStream(std::string bytes) : bytes_(std::move(bytes)) {}

tresult PLUGIN_API StateStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
  if (numBytesRead) *numBytesRead = 0;
  if (!buffer || numBytes < 0) return kInvalidArgument;
  const auto size = static_cast<int64>(bytes_.size());
  // With 10 bytes and the position at 8, a request for 5 copies 2; at 12 the difference would be
  // negative, so the count is 0.
  const int64 count = position_ < size ? std::min<int64>(numBytes, size - position_) : 0;
  if (count > 0) {
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(count));
    position_ += count;
  }
  if (numBytesRead) *numBytesRead = static_cast<int32>(count);
  return kResultOk;
}

tresult PLUGIN_API StateStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
  if (numBytesWritten) *numBytesWritten = 0;
  if (!buffer || numBytes < 0) return kInvalidArgument;
  const int64 end = position_ + numBytes;  // both at most kMax: no overflow
  if (end > kMax) return kOutOfMemory;
  // Only ever grows, so overwriting in the middle keeps the tail. With 4 bytes and the position at
  // 6, writing 2 resizes to 8 and leaves bytes 4 and 5 zero.
  if (end > static_cast<int64>(bytes_.size())) bytes_.resize(static_cast<std::size_t>(end), '\0');
  std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(numBytes));
  position_ = end;
  if (numBytesWritten) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult PLUGIN_API StateStream::seek(int64 pos, int32 mode, int64* result) {
  int64 base = 0;
  switch (mode) {
    case kIBSeekSet:
      break;
    case kIBSeekCur:
      base = position_;
      break;
    case kIBSeekEnd:
      base = static_cast<int64>(bytes_.size());
      break;
    default:
      return kInvalidArgument;
  }
  // Compared before they are added, so that no position overflows.
  if (pos < -base || pos > kMax - base) return kInvalidArgument;
  position_ = base + pos;
  if (result) *result = position_;
  return kResultOk;
}

tresult PLUGIN_API StateStream::tell(int64* pos) {
  if (!pos) return kInvalidArgument;
  *pos = position_;
  return kResultOk;
}

tresult PLUGIN_API StateStream::getStreamSize(int64& size) {
  size = static_cast<int64>(bytes_.size());
  return kResultOk;
}

tresult PLUGIN_API StateStream::setStreamSize(int64 size) {
  if (size < 0) return kInvalidArgument;
  if (size > kMax) return kOutOfMemory;
  // After a cut the position may lie past the end; reads then give 0 bytes until a seek or growth.
  bytes_.resize(static_cast<std::size_t>(size), '\0');
  return kResultOk;
}

}  // namespace brellow
