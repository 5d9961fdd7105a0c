// Finding the processes that run a program, from the kernel's process table.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
constexpr size_t kFirstLinkBuffer = 256;
// Far above any path the kernel reports; a longer target cannot match.
constexpr size_t kMaxLinkBytes = 65536;

// The entries of dir; nothing when any part of the listing fails.
std::optional<std::vector<std::string>> listNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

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

}  // namespace

std::vector<int32_t> FindPIDs(const std::string& dir, std::string_view program) {
  std::vector<int32_t> found;
  auto names = listNames(dir);
  if (!names) return found;
  std::sort(names->begin(), names->end());  // byte order: "10" before "9"

  const pid_t self = ::getpid();
  for (const std::string& name : *names) {
    auto pid = parsePid(name);
    if (!pid || *pid == self) continue;
    auto target = readLink(dir + "/" + name + "/exe");
    if (!target) continue;
    // The kernel marks a program file that was removed or replaced.
    std::string_view exe = *target;
    if (exe.ends_with(kDeletedMark)) exe.remove_suffix(kDeletedMark.size());
    if (exe == program) found.push_back(*pid);
  }
  return found;
}

}  // namespace varo::install
