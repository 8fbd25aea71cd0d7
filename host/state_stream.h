#pragma once
// A plug-in's state as bytes in memory: the stream that IComponent::getState and
// IEditController::getState write into and their setState read from.

#include <cstddef>
#include <string>

#include "base/source/fobject.h"
#include "pluginterfaces/base/ibstream.h"

namespace brellow {

// An IBStream (with ISizeableStream) over bytes held in memory, read and written at a position
// that seek moves. Writing beyond the end makes the bytes longer; a position past the end reads
// nothing, and a write there fills the gap with zeros. The bytes never grow beyond kMaxBytes: a
// write that would is refused whole (kOutOfMemory).
//
// Reference counted like every VST3 object: made with owned(new StateStream(...)) and held in
// an IPtr, so that a plug-in that keeps a reference keeps a live object. One thread at a time.
class StateStream : public Steinberg::FObject,
                    public Steinberg::IBStream,
                    public Steinberg::ISizeableStream {
 public:
  // The most bytes a stream holds (16 MiB); a plug-in state is far smaller.
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  // An empty stream, to write a state into.
  StateStream() = default;
  // A stream holding `bytes`, positioned at their start, to read a state from.
  explicit StateStream(std::string bytes);

  // The bytes written (or given) so far.
  const std::string& bytes() const { return bytes_; }

  // IBStream. read and write answer kInvalidArgument for a null buffer or a negative count; a
  // read at the end answers kResultOk with 0 bytes read. seek answers kInvalidArgument for a
  // position before the start or beyond kMaxBytes, or an unknown mode, and leaves the position
  // alone then.
  Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes,
                                     Steinberg::int32* numBytesRead) override;
  Steinberg::tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                                      Steinberg::int32* numBytesWritten) override;
  Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode,
                                     Steinberg::int64* result) override;
  Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override;

  // ISizeableStream. setStreamSize cuts or extends (with zeros) the bytes; the position stays.
  Steinberg::tresult PLUGIN_API getStreamSize(Steinberg::int64& size) override;
  Steinberg::tresult PLUGIN_API setStreamSize(Steinberg::int64 size) override;

  OBJ_METHODS(StateStream, Steinberg::FObject)
  DEFINE_INTERFACES
  DEF_INTERFACE(Steinberg::IBStream)
  DEF_INTERFACE(Steinberg::ISizeableStream)
  END_DEFINE_INTERFACES(Steinberg::FObject)
  REFCOUNT_METHODS(Steinberg::FObject)

 private:
  std::string bytes_;
  Steinberg::int64 position_ = 0;  // bytes from the start, at most kMaxBytes; may lie past the end
};

}  // namespace brellow
