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

// Calls frame(i, peak, nch) for every frame i of `in`, where peak is the largest magnitude
// across the channels at that frame and nch the channel count (a constant for one and two
// channels, so that the caller's per-channel loops unroll too).
template <class Frame>
void forEachFramePeak(const float* const* in, int nframes, int nchannels, Frame&& frame) {
  withChannelCount(nchannels, [&](auto fixed) {
    const int nch = fixed.value > 0 ? fixed.value : nchannels;
    for (int i = 0; i < nframes; ++i) {
      float peak = 0.0f;
      for (int c = 0; c < nch; ++c) peak = std::max(peak, std::fabs(in[c][i]));
      frame(i, peak, nch);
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
