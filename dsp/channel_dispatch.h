#pragma once
// Runs a per-block loop with the channel count fixed at compile time for the common mono and
// stereo cases, so the inner per-channel loops unroll; any other count runs the generic form.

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

}  // namespace brellow::detail
