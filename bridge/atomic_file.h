#pragma once
// Whole-file reads and crash-safe whole-file replacement. A file is replaced by writing the new
// text to a temporary file in the same folder, flushing it to disk and renaming it over the old
// one, so a crash or a full disk leaves either the old or the new file, never a mix.
// Paths are UTF-8. No function takes a lock; callers serialise access to one path.

#include <string>

namespace brellow {

enum class ReadStatus {
  ok,       // `text` holds the whole file
  missing,  // no such file (or a folder on the way is missing): nothing else is set
  failed,   // the file exists but could not be read: `error` says why
};

// Reads the whole file at `path` into `text`. On `failed`, `error` is "cannot read <path>: "
// followed by the OS's text, and `text` is unspecified.
ReadStatus readWholeFile(const std::string& path, std::string& text, std::string& error);

// Writes `text` to `path` and flushes it to disk, replacing any file of that name (a leftover
// from an interrupted earlier write, for instance). On POSIX the file is created readable and
// writable by its owner only (mode 0600). On failure returns false, sets `error` to the step
// that failed with the OS's text and removes the partial file.
bool writeFileDurably(const std::string& path, const std::string& text, std::string& error);

// Renames `from` to `to`, replacing `to` if it exists, and makes the rename durable (the folder
// is flushed on POSIX; the move is written through on Windows). Both paths must be in the same
// folder. On failure returns false, sets `error` and leaves both files as they were.
bool replaceFile(const std::string& from, const std::string& to, std::string& error);

}  // namespace brellow
