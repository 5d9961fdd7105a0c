// Bundles: the input is unpacked into a fresh directory, and afterwards
// nothing may lie outside it and nothing but plain files and directories
// inside it. An input that starts with the gzip magic is the bundle itself
// (the decompressor is fuzzed); any other is a tar archive that the target
// wraps in gzip first, so that the tar reader sees the fuzzer's bytes.
//
// Layout, under one directory per process (on tmpfs when there is one):
//   <work>/varo-armv7.tar.gz   the bundle
//   <work>/root/target         where it is unpacked; removed after each input
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "check.h"
#include "gzip_stored.h"
#include "internal/base/dir_list.h"
#include "internal/archive/unpack.h"

namespace {

using varo::fuzz::broken;
using varo::fuzz::require;

std::string gWork;

// The names in dir, without "." and "..".
std::set<std::string> list(const std::string& dir) {
  auto listed = varo::listDir(dir, varo::DirLink::Follow);
  if (!listed) broken("the work directory can be listed", listed.error().message);
  return {listed->names.begin(), listed->names.end()};
}

int checkEntry(const char* path, const struct stat* st, int, FTW*) {
  if (S_ISDIR(st->st_mode)) return 0;
  require(S_ISREG(st->st_mode), "only files and directories are unpacked", path);
  require(st->st_nlink == 1, "no file is a hard link", path);
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, FTW*) {
  if (::remove(path) != 0) broken("an unpacked entry can be removed", path);
  return 0;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeBundle(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) broken("the bundle can be written", path);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) broken("the bundle can be written", path);
    bytes.remove_prefix(size_t(n));
  }
  ::close(fd);
}

void removeWork() { removeTree(gWork); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gWork = varo::fuzz::workDir("unpack");
  std::atexit(removeWork);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  const std::string bundle = gWork + "/varo-armv7.tar.gz";
  const std::string root = gWork + "/root";
  const std::string target = root + "/target";

  writeBundle(bundle, varo::fuzz::bundleFor(input));
  if (::mkdir(root.c_str(), 0755) != 0) broken("the root can be made", root);

  auto r = varo::archive::Unpack(bundle, target);
  require(r || !r.error().message.empty(), "a failure says what went wrong");

  require(list(gWork) == std::set<std::string>{"root", "varo-armv7.tar.gz"},
          "nothing is written beside the root");
  const auto inRoot = list(root);
  require(inRoot.empty() || inRoot == std::set<std::string>{"target"}, "nothing is written beside the target");
  require(r.has_value() <= (inRoot.size() == 1), "a bundle that unpacks leaves its target");
  if (!inRoot.empty()) {
    struct stat st;
    require(::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the target is a directory");
    ::nftw(target.c_str(), checkEntry, 16, FTW_PHYS);
  }
  removeTree(root);
  return 0;
}
