#pragma once
// Runs a per-block loop with the channel count fixed at compile time for the common mono and
// stereo cases, so the inner per-channel loops unroll; any other count runs the generic form.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace brellow::detail {

// Calls loop(std::integral_constant<int, N>) with N = 1 or 2 for those channel counts and
// N = 0 (meaning "use the run-time count") otherwise.
template <class Loop>
void withChannelCount(int nchannels, Loop&& loop) {
  switch (nchannels) {
    case 1:
      loop(std::integral_constant<int, 1>{});
      break;
    case 2:
      loop(std::integral_constant<int, 2>{});
      break;
    default:
      loop(std::integral_constant<int, 0>{});
      break;
  }
}

// The largest magnitude across the `nch` channels at frame i (0 when there are none; a NaN
// sample is passed over: std::max keeps its first argument).
inline float framePeak(const float* const* in, int i, int nch) {
  float peak = 0.0f;
  for (int c = 0; c < nch; ++c) peak = std::max(peak, std::fabs(in[c][i]));
  return peak;
}

// Calls frame(i, peak, nch) for every frame i of `in`, where peak is the largest magnitude
// across the channels at that frame and nch the channel count (a constant for one and two
// channels, so that the caller's per-channel loops unroll too).
template <class Frame>
void forEachFramePeak(const float* const* in, int nframes, int nchannels, Frame&& frame) {
  withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    for (int i = 0; i < nframes; ++i) frame(i, framePeak(in, i, nch), nch);
  });
}

// The same with convert(peak) in place of each peak: the conversions of a chunk of frames are
// made first, in a loop of their own that the compiler can run in vector registers (a loop
// that also carries a recursion from frame to frame cannot), then frame(i, converted, nch)
// runs for the chunk's frames in order.
template <class Convert, class Frame>
void forEachConvertedFramePeak(const float* const* in, int nframes, int nchannels,
                               Convert&& convert, Frame&& frame) {
  constexpr int kChunk = 256;
  withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    float converted[kChunk];
    for (int start = 0; start < nframes; start += kChunk) {
      const int n = std::min(kChunk, nframes - start);
      for (int i = 0; i < n; ++i) converted[i] = convert(framePeak(in, start + i, nch));
      for (int i = 0; i < n; ++i) frame(start + i, converted[i], nch);
    }
  });
}

// The largest frame peak of `in`, each peak as forEachFramePeak gives it (0 for no frames).
// For processors that can tell from it that a block leaves their state where it is.
inline float largestFramePeak(const float* const* in, int nframes, int nchannels) {
  // That is the largest magnitude of any sample. The magnitudes are compared as the integers
  // their bits make: for non-negative floats these keep the order, and an integer maximum is a
  // reduction the compiler runs in vector registers (a float one it must keep in order). A NaN
  // counts as 0, as it is passed over in forEachFramePeak (std::max keeps its first argument).
  constexpr std::int32_t kInfinityBits = 0x7f800000;
  std::int32_t highest = 0;
  for (int c = 0; c < nchannels; ++c) {
    const float* x = in[c];
    for (int i = 0; i < nframes; ++i) {
      std::int32_t bits = std::bit_cast<std::int32_t>(x[i]) & 0x7fffffff;
      bits = bits > kInfinityBits ? 0 : bits;
      highest = std::max(highest, bits);
    }
  }
  return std::bit_cast<float>(highest);
}

}  // namespace brellow::detail
