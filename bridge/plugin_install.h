#pragma once
// Writing plug-in files sent by a client into a VST3 folder, without ever leaving it and
// without ever writing into a module file in place.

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

// The files of one client's install, each written under a temporary name in its destination's
// folder and renamed into place only by commit(): a module file is never truncated or written
// into where it lies, so a chain that has it loaded (mapped) keeps running on the old file.
//
// Threads: one client's thread drives an object (it takes no lock); it writes files.
class InstallFiles {
 public:
  InstallFiles() = default;
  // Removes the temporary files not yet renamed into place (see discard()).
  ~InstallFiles();
  InstallFiles(const InstallFiles&) = delete;
  InstallFiles& operator=(const InstallFiles&) = delete;

  // Writes `bytes` for the file `parts` (from safePathParts) below `folder`, after making the
  // missing folders on the way, into the file's temporary file: at its end when `append` is
  // set (a file with none pending yet starts as a copy of the existing file, or empty), else
  // replacing what it held. Refuses (false) a destination, or a temporary file, that a link on
  // the way or the file itself would take outside `folder`, a destination that exists and is no
  // regular file, and any failure to write every byte. After a false the install is to be
  // discarded: the temporary file's contents are unknown.
  bool write(const std::string& folder, const std::vector<std::string>& parts,
             const std::string& bytes, bool append);

  // Renames each temporary file over its destination, in the order they were first written,
  // after checking its folder again and giving it the permissions of the file it replaces.
  // False when one cannot be renamed (on Windows, for instance, over a module that is loaded):
  // the files before it are in place, it and those after it are removed and their destinations
  // left as they were. Nothing is pending afterwards.
  bool commit();

  // Removes every temporary file; the destinations stay as they were.
  void discard();

 private:
  struct Pending {
    std::string folder;       // the install folder it was checked against, UTF-8
    std::string destination;  // UTF-8
    std::string temporary;    // UTF-8, in the destination's folder
  };
  std::vector<Pending> pending_;
};

}  // namespace brellow
