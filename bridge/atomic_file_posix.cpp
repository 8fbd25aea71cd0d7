// Whole-file reads and replacement with POSIX file descriptors, fsync and rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/atomic_file.h"
#include "platform/unique_fd.h"

namespace brellow {

namespace {

std::string osError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

ReadStatus readWholeFile(const std::string& path, std::string& text, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::missing;
    error = osError("cannot read", path);
    return ReadStatus::failed;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = osError("cannot read", path);
      return ReadStatus::failed;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadStatus::ok;
}

bool writeFileDurably(const std::string& path, const std::string& text, std::string& error) {
  // A leftover file may have other permissions or be a link planted by someone else: remove
  // it and create a fresh one exclusively.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = osError("cannot remove the old", path);
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    error = osError("cannot create", path);
    return false;
  }
  const auto fail = [&](const char* what) {
    error = osError(what, path);
    fd.close();
    ::unlink(path.c_str());
    return false;
  };
  // The umask may have removed bits from the mode given to open.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail("cannot set the mode of");
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  if (!fd.close()) return fail("cannot close");
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error = "cannot rename " + from + " to " + to + ": " + std::strerror(errno);
    return false;
  }
  // Flushing the folder records the rename itself. The new file is in place whatever happens
  // here, and some file systems refuse fsync on a folder, so a failure is not reported.
  const std::filesystem::path parent = std::filesystem::path(to).parent_path();
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace brellow
