// Helpers for the tests that play a device in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/profile/profile.h"
#include "tests/support/temp_dir.h"

namespace varo::cmd::devtest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch directory plays the device.
using ::varo::testing::TempDir;

// A "mount" program first on PATH that appends its arguments to a log and
// then runs the given shell lines.
class FakeMount {
 public:
  explicit FakeMount(const TempDir& dir, const std::string& then = "") : log_(dir / "mount.log") {
    std::string bin = dir / "fakebin";
    fs::create_directories(bin);
    std::string script = bin + "/mount";
    spit(script, "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\n" + then + "\n");
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~FakeMount() { ::setenv("PATH", old_.c_str(), 1); }
  std::string calls() const { return slurp(log_); }

 private:
  std::string log_;
  std::string old_;
};

// Files of this process cannot grow past limit bytes while it lives, so a
// write fails the way it does on a full file system, even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = nullptr;
};

inline profile::Platform deviceIn(const TempDir& dir) {
  profile::Platform p = profile::vendorProfile();
  p.Prefix = dir / "online/varo";
  p.ConfigPath = dir / "online/varo/etc/config.json";
  p.AutorunScript = dir / "autorun.sh";
  p.RemountPath = dir / "online";
  fs::create_directories(profile::BinDir(p));
  return p;
}

inline std::string block(const profile::Platform& p) {
  return "# --- varo begin ---\n" + p.AutorunCommand() + "\n# --- varo end ---\n";
}

}  // namespace varo::cmd::devtest
