#pragma once
// Writing plug-in files sent by a client into a VST3 folder, without ever leaving it.

#include <string>
#include <vector>

namespace brellow {

// A relative path as the client wrote it ("/" and "\" both separate folders), in its parts;
// empty parts are dropped. Empty when any part could leave or misuse the folder: "." and "..",
// a part holding ":" (a drive or a Windows stream) or a NUL, or a Windows device name (CON,
// PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any letter case and with any extension).
// A path that starts at a root ("/", "\") or a drive ("C:") is refused too.
std::vector<std::string> safePathParts(const std::string& path);

// The folder "install" writes into: the first candidate when a probe file can be created in
// it, else the second (or the last). See installCandidates().
std::string chooseInstallTarget();

// Writes `bytes` to the file `parts` (from safePathParts) below `folder`, replacing it, or at
// its end when `append` is set, after making the missing folders on the way. Refuses (false)
// a destination that a link on the way or the file itself would take outside `folder`, and
// any failure to write every byte.
bool writeInstallFile(const std::string& folder, const std::vector<std::string>& parts,
                      const std::string& bytes, bool append);

}  // namespace brellow
