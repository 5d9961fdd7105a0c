// A scratch prefix for the tests of the journal, the staging and the
// switch: a prefix with files in it, a bundle to stage, and a listing of
// every entry below the prefix to compare before and after.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <memory>

#include "internal/archive/archive_testing.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "tests/support/temp_dir.h"

namespace varo::testing {

// The bundle makers of the archive tests.
using namespace ::varo::archive::testing;

class ScratchPrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory where there is such a place: the steps sync every file,
    // and the tests take them thousands of times.
    struct stat shm;
    dir_ = std::make_unique<TempDir>("varo-switch-",
                                     ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "");
    root = dir_->path();
    prefix = root + "/p";
    bundle = root + "/b.tar.gz";
    journal = prefix + "/.journal";
    ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
  }

  std::string at(const std::string& rel) const { return prefix + "/" + rel; }

  // Puts a file below the prefix, its directories made.
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(makeDirs(dirName(at(rel)), 0755));
    UniqueFd fd(::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd.get(), content, at(rel)));
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
  }

  std::string content(const std::string& rel) const {
    auto data = readFile(at(rel));
    return data ? *data : "<" + data.error().message + ">";
  }

  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(at(rel).c_str(), &st) == 0;
  }

  // Writes tar (without its end) as the bundle, compressed.
  void writeBundle(const std::string& tar) {
    const std::string data = gzip(tar + end());
    UniqueFd fd(::open(bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd.get(), data, bundle));
  }

  // Every entry below dir (the prefix by default): its path, and its kind,
  // mode and content (files), target (links) or "dir". The journal too.
  std::map<std::string, std::string> tree(const std::string& dir = {}) const {
    std::map<std::string, std::string> out;
    walk(dir.empty() ? prefix : dir, "", out);
    return out;
  }

  std::string root, prefix, bundle, journal;

 private:
  std::unique_ptr<TempDir> dir_;
  static void walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name, key = rel + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out[key] = "dir";
        walk(path, key + "/", out);
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        out[key] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
      } else {
        auto data = readFile(path);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        out[key] = std::string(mode) + " " + (data ? *data : "?");
      }
    }
    ::closedir(d);
  }
};

}  // namespace varo::testing
