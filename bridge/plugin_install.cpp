#include "bridge/plugin_install.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "bridge/atomic_file.h"
#include "bridge/install_target.h"
#include "bridge/secure_random.h"
#include "platform/ascii.h"
#include "platform/utf8_path.h"

namespace brellow {

namespace fs = std::filesystem;

namespace {

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, also with an extension
// ("nul.txt") or trailing blanks ("con ").
bool windowsDeviceName(const std::string& part) {
  std::string base = asciiLower(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

// True when `path` lies inside `folder` (both made absolute with every link resolved; the
// parts that do not exist yet are taken as written).
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The path a write to `path` would reach: links at its end followed, also those that lead to
// nothing yet (which creating the file would follow). Empty after too many links.
fs::path followLinks(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return {};
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return {};
}

// A new, empty file in `folder` with a name of its own (".brellow-install-" and 16 random hex
// digits: no scan takes it for a module, and no one can have put a link there in advance).
// Empty when none could be made.
fs::path newTemporary(const fs::path& folder) {
  unsigned char random[8];
  std::string error;
  if (!secureRandomBytes(random, sizeof random, error)) return {};
  std::string name = ".brellow-install-";
  for (const unsigned char byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0x0F];
  }
  const fs::path path = folder / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return {};
  std::ofstream created(path, std::ios::binary | std::ios::trunc);
  return created ? path : fs::path();
}

}  // namespace

std::vector<std::string> safePathParts(const std::string& path) {
  const bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  if (rooted) return {};
  for (const std::string& p : parts) {
    if (p == "." || p == ".." || p.find(':') != std::string::npos ||
        p.find('\0') != std::string::npos || windowsDeviceName(p))
      return {};
  }
  return parts;
}

std::string chooseInstallTarget() {
  const std::vector<std::string> candidates = installCandidates();
  const std::string probe = installProbePath(candidates.front());
  {
    std::ofstream test(utf8ToPath(probe), std::ios::binary | std::ios::trunc);
    if (test) {
      test.close();
      std::error_code ignored;
      fs::remove(utf8ToPath(probe), ignored);
      return candidates.front();
    }
  }
  return candidates.size() > 2 ? candidates[1] : candidates.back();
}

namespace {

// Replaces what `to` holds with what `from` holds. (Not fs::copy_file: the Windows C++ library
// takes two existing files for the same one, as it sees no file numbers there.)
bool copyContents(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
  out.close();
  return !in.bad() && static_cast<bool>(out);
}

}  // namespace

InstallFiles::~InstallFiles() { discard(); }

bool InstallFiles::write(const std::string& folder, const std::vector<std::string>& parts,
                         const std::string& bytes, bool append) {
  const fs::path root = utf8ToPath(folder);
  fs::path destination = root;
  for (const std::string& part : parts) destination /= utf8ToPath(part);
  // A link already on the way (or the file itself, being one) must not lead out of the
  // folder: checked before any folder is made, and again for the file.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!inside(destination.parent_path() / "x", root)) return false;
  fs::create_directories(destination.parent_path(), ec);
  const fs::path reached = followLinks(destination);
  if (reached.empty() || !inside(reached, root)) return false;
  const fs::file_status existing = fs::status(destination, ec);
  if (fs::exists(existing) && !fs::is_regular_file(existing)) return false;

  const std::string key = pathToUtf8(destination);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.destination == key; });
  if (it == pending_.end()) {
    const fs::path temporary = newTemporary(destination.parent_path());
    if (temporary.empty()) return false;
    // From here on the temporary file is the install's to remove, whatever happens.
    pending_.push_back({folder, key, pathToUtf8(temporary)});
    it = std::prev(pending_.end());
    if (!inside(temporary, root)) return false;
    // Pieces added to a file this install has not written yet go after what it holds.
    if (append && fs::exists(existing) && !copyContents(destination, temporary)) return false;
  }
  std::ofstream file(utf8ToPath(it->temporary),
                     std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!file) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);  // a file that cannot be written whole is no plug-in
}

bool InstallFiles::commit() {
  bool renamed = true;
  for (const Pending& p : pending_) {
    const fs::path destination = utf8ToPath(p.destination);
    const fs::path temporary = utf8ToPath(p.temporary);
    std::error_code ec;
    if (renamed) {
      // The folders on the way may have changed since the file was written.
      renamed = inside(destination.parent_path() / "x", utf8ToPath(p.folder));
      const fs::file_status old = fs::status(destination, ec);
      if (renamed && fs::is_regular_file(old)) fs::permissions(temporary, old.permissions(), ec);
      std::string error;
      if (renamed) renamed = replaceFile(p.temporary, p.destination, error);
      if (renamed) continue;
    }
    fs::remove(temporary, ec);
  }
  pending_.clear();
  return renamed;
}

void InstallFiles::discard() {
  for (const Pending& p : pending_) {
    std::error_code ec;
    fs::remove(utf8ToPath(p.temporary), ec);
  }
  pending_.clear();
}

}  // namespace brellow
