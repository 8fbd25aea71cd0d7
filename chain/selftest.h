#pragma once
// The measured self-test of a loaded chain: six checks with test signals and a verdict.

#include <string>
#include <vector>

namespace brellow {

class Chain;

struct SelfTestCheck {
  std::string name;  // "load", "signal", "gate", "limiter", "loudness" or "cpu"
  bool passed = false;
  std::string detail;  // the measured values, one line
};

struct SelfTestResult {
  bool passed = true;                 // cleared by the first failed check
  std::vector<SelfTestCheck> checks;  // in the order they were made
};

// Runs the self-test on `chain` at its own rate (the one it was loaded or reset at): reads back
// the values the preset gave the gate, compressor and limiter slots (their probes), renders a
// tone, silence, a hot tone and a modulated voice through it in stereo, measuring peaks and
// loudness over both channels, levels it towards its loudness target and times its
// processing. Renders into the live chain without resetting it: the processing state and the
// level settings (compressor "Makeup", the limiter's "Input Gain" or, for a limiter without
// one, its slot's trim) stay as the test leaves them. An
// empty chain gives one failed "load" check. About 17.5 s of audio are rendered.
SelfTestResult runSelfTest(Chain& chain);

}  // namespace brellow
