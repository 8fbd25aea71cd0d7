#pragma once
// Where "install" puts plug-in files: the candidate VST3 folders of this platform.

#include <string>
#include <vector>

namespace brellow {

// The target folders in order of preference. The first is probed for write access; when the
// probe fails, the second is used if there is one, else the last. Linux: the first entry of
// VST3_PATH (else /usr/local/lib/vst3), $HOME/.vst3 when HOME is set, ./VST3. Windows: the
// Common Files VST3 folder, %APPDATA%\VST3 when APPDATA is set, .\VST3.
std::vector<std::string> installCandidates();

// The probe file for `folder`: folder + separator + ".brellow-write-test".
std::string installProbePath(const std::string& folder);

}  // namespace brellow
