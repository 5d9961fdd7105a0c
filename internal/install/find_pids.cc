// Finding the daemon's processes, from the kernel's process table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "internal/base/dir_list.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
constexpr size_t kFirstLinkBuffer = 256;
// Far above any path the kernel reports; a longer target cannot match.
constexpr size_t kMaxLinkBytes = 65536;
// A process's status is a few dozen short lines.
constexpr size_t kMaxStatusBytes = 65536;

// A process id written as an optional sign and decimal digits.
std::optional<int32_t> parsePid(std::string_view name) {
  bool negative = false;
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// The target of the symbolic link at path.
std::optional<std::string> readLink(const std::string& path) {
  std::string buf(kFirstLinkBuffer, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= kMaxLinkBytes) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// What a process's program file is compared with. The kernel shows the
// program by the path it was opened through, links resolved, so a prefix
// reached through a symbolic link shows another text than program: the file
// itself is compared by device and inode. A program file removed or
// replaced since it was started is no longer at program, and is recognised
// by its path alone, as given and as it resolves.
struct Identity {
  std::string_view literal;
  std::optional<std::string> resolved;  // for a program no longer there
  bool present = false;                 // a file is at program
  dev_t dev = 0;
  ino_t ino = 0;

  explicit Identity(std::string_view program) : literal(program) {
    struct stat st;
    if (::stat(std::string(program).c_str(), &st) == 0) {
      present = true;
      dev = st.st_dev;
      ino = st.st_ino;
    }
    if (!program.starts_with('/')) return;
    // The directory alone is resolved: the file may be gone.
    std::unique_ptr<char, void (*)(void*)> dir(::realpath(dirName(program).c_str(), nullptr), std::free);
    if (dir) resolved = joinPath({dir.get(), baseName(program)});
  }

  bool matches(const std::string& exe, std::string_view target) const {
    struct stat st;
    if (present && ::stat(exe.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
    const bool deleted = target.ends_with(kDeletedMark);
    if (deleted) target.remove_suffix(kDeletedMark.size());
    return target == literal || (deleted && resolved && target == *resolved);
  }
};

// The value of the status line that starts with key ("Name:"), without the
// tab after the key; nothing when there is no such line.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      if (line.starts_with('\t')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether the process whose status is at path runs as the daemon: started
// by user (its real user id) under any name but the tool's. The kernel
// names a process after the last part of the path it was started by, so
// the tool, run through its link, is named kToolName, whichever program
// file the link leads to. A status that cannot be read is no daemon's.
bool runsAsDaemon(const std::string& path, uid_t user) {
  auto status = readFile(path, kMaxStatusBytes);
  if (!status) return false;
  auto name = statusField(*status, "Name:");
  auto ids = statusField(*status, "Uid:");
  if (!name || !ids || *name == kToolName) return false;
  const std::string_view real = ids->substr(0, ids->find('\t'));
  return real == std::to_string(user);
}

}  // namespace

std::vector<int32_t> FindPIDs(const std::string& dir, std::string_view program, uid_t user) {
  std::vector<int32_t> found;
  // Nothing when any part of the listing fails.
  auto list = listDir(dir, DirLink::Follow);
  if (!list) return found;
  std::vector<std::string>& names = list->names;
  std::sort(names.begin(), names.end());  // byte order: "10" before "9"

  const Identity identity(program);
  const pid_t self = ::getpid();
  for (const std::string& name : names) {
    auto pid = parsePid(name);
    if (!pid || *pid == self) continue;
    const std::string exe = dir + "/" + name + "/exe";
    auto target = readLink(exe);
    if (!target || !identity.matches(exe, *target)) continue;
    if (runsAsDaemon(dir + "/" + name + "/status", user)) found.push_back(*pid);
  }
  return found;
}

}  // namespace varo::install
