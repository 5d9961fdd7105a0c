#include "cmd/varo-install/run_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cmd/varo-install/device_testing.h"
#include "cmd/varo-install/process.h"

namespace varo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace devtest;

std::string busy(const std::string& path) {
  return "another varo-install run is in progress (lock " + path + "); try again when it has finished";
}

TEST(RunLock, OneRunAtATime) {
  TempDir dir;
  const std::string path = dir / "varo-install.lock";
  auto first = lockRun({dir.path()});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, path);
  struct stat st = statOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = lockRun({dir.path()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, busy(path));

  // A daemon started during the run must not keep the lock after it.
  auto daemon = startDetached({"/bin/sleep", {"30"}});
  ASSERT_TRUE(daemon) << daemon.error().message;
  first->fd.reset();
  auto third = lockRun({dir.path()});
  ::kill(*daemon, SIGKILL);
  EXPECT_TRUE(third) << third.error().message;
}

TEST(RunLock, TakesTheFirstPlaceNobodyElseCanWrite) {
  TempDir dir;
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directories(dir / "group");
  fs::permissions(dir / "group", fs::perms::owner_all | fs::perms::group_all);
  fs::create_directories(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);

  auto lock = lockRun({dir / "missing", dir / "open", dir / "group", dir / "private", dir / "own"});
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "private/varo-install.lock");
  EXPECT_FALSE(fs::exists(dir / "own")) << "the last place is made only when it is needed";

  // None of them will do: the last one is made, for this user alone.
  lock = lockRun({dir / "open", dir / "own"});
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "own/varo-install.lock");
  EXPECT_EQ(statOf(dir / "own").st_mode & 07777, 0700u);
}

TEST(RunLock, RefusesWhatIsNotItsOwnFile) {
  TempDir dir;
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target", dir / "linked");
  std::string who = ::geteuid() == 0 ? "root" : "user " + std::to_string(::geteuid());
  const std::string cannot = "the lock that keeps two runs apart could not be taken, so nothing was changed: ";
  struct Case {
    std::string name;
    std::function<void(const std::string& lock)> make;
    std::string want;  // after cannot, with LOCK for the lock's path
  };
  const Case cases[] = {
      {"a link", [&](const std::string& p) { fs::create_symlink(dir / "target/file", p); },
       "open LOCK: too many levels of symbolic links"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "open LOCK: is a directory"},
      // Refused at once, without waiting for a writer.
      {"a fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "LOCK is not a regular file owned by " + who},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const std::string path = place / "varo-install.lock";
    c.make(path);
    auto lock = lockRun({place.path()});
    ASSERT_FALSE(lock);
    std::string want = c.want;
    want.replace(want.find("LOCK"), 4, path);
    EXPECT_EQ(lock.error().message, cannot + want);
    EXPECT_FALSE(fs::exists(dir / "target/file"));
  }

  if (::geteuid() == 0) {
    TempDir place;
    spit(place / "varo-install.lock", "");
    ASSERT_EQ(::chown((place / "varo-install.lock").c_str(), 65534, 65534), 0);
    auto lock = lockRun({place.path()});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, cannot + place / "varo-install.lock" + " is not a regular file owned by root");
  }

  // A link in the place made for the installer could be anybody's.
  auto lock = lockRun({dir / "linked"});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "no directory that only " + who + " can write holds the lock that keeps two runs "
                                  "apart (" + dir / "linked" + "), so nothing was changed");
}

}  // namespace
}  // namespace varo::cmd
