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

// System places: used as they are.
std::vector<LockPlace> at(std::initializer_list<std::string> dirs) {
  std::vector<LockPlace> places;
  for (const std::string& dir : dirs) places.push_back({dir});
  return places;
}

std::string busy(const std::string& path) {
  return "another varo-install run is in progress (lock " + path + "); try again when it has finished";
}

TEST(RunLock, OneRunAtATime) {
  TempDir dir;
  const std::string path = dir / "varo-install.lock";
  auto first = lockRun(at({dir.path()}));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, path);
  struct stat st = statOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = lockRun(at({dir.path()}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, busy(path));
  EXPECT_TRUE(mayRetry(second.error())) << "a later run may find it free";

  // A daemon started during the run must not keep the lock after it.
  auto daemon = startDetached({"/bin/sleep", {"30"}});
  ASSERT_TRUE(daemon) << daemon.error().message;
  first->fd.reset();
  auto third = lockRun(at({dir.path()}));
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

  const LockPlace own{dir / "own", LockMake::own};
  std::vector<LockPlace> places = at({dir / "missing", dir / "open", dir / "group", dir / "private"});
  places.push_back(own);
  auto lock = lockRun(places);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "private/varo-install.lock");
  EXPECT_FALSE(fs::exists(dir / "own")) << "the last place is made only when it is needed";

  // No system place will do: the prefix is made, with its parents, as an
  // install makes it, and the place in /tmp is left alone.
  const LockPlace prefix{dir / "usr/local", LockMake::shared};
  lock = lockRun({{dir / "open"}, prefix, own});
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "usr/local/varo-install.lock");
  EXPECT_EQ(statOf(dir / "usr").st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(dir / "usr/local").st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir / "own"));
  lock->fd.reset();

  // Nor the prefix: the last place is made, for this user alone.
  fs::permissions(dir / "usr/local", fs::perms::group_write, fs::perm_options::add);
  lock = lockRun({{dir / "open"}, prefix, own});
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "own/varo-install.lock");
  EXPECT_EQ(statOf(dir / "own").st_mode & 07777, 0700u);
}

// When no place will do, the error says of each what is in the way.
TEST(RunLock, SaysWhatIsInTheWayOfEachPlace) {
  TempDir dir;
  const std::string who = ::geteuid() == 0 ? "root" : "user " + std::to_string(::geteuid());
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "target", dir / "linked");
  spit(dir / "file", "");
  std::vector<LockPlace> places = {{dir / "missing"}, {dir / "open"}, {dir / "file/prefix", LockMake::shared},
                                   {dir / "linked", LockMake::own}};
  std::string want = "open " + dir / "missing" + ": no such file or directory; " + dir / "open" +
                     " is writable by others than " + who + " (mode 1777); mkdir " + dir / "file" +
                     ": not a directory; " + dir / "linked" + " is a symbolic link, made by " + who;
  if (::geteuid() == 0) {
    // Another user was first to make the place in /tmp.
    fs::create_directories(dir / "theirs");
    fs::permissions(dir / "theirs", fs::perms::owner_all);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 1000, 1000), 0);
    places.push_back({dir / "theirs", LockMake::own});
    want += "; " + dir / "theirs" + " belongs to user 1000";
  }
  auto lock = lockRun(places);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "no directory that only " + who +
                                      " can write holds the lock that keeps two runs apart (" + want +
                                      "), so nothing was changed");
  EXPECT_FALSE(mayRetry(lock.error())) << "someone has to clear the way first";
  EXPECT_FALSE(fs::exists(dir / "target/varo-install.lock"));
}

TEST(RunLock, PlacesOnEveryDevice) {
  auto dirs = [](const profile::Platform& p) {
    std::vector<std::string> out;
    for (const LockPlace& place : lockPlaces(p)) out.push_back(place.dir);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(dirs(profile::genericProfile()), (V{"/run", "/var/run", "/usr/local", "/tmp/varo-install"}));
  EXPECT_EQ(dirs(profile::openwrtProfile()), (V{"/var/run", "/run", "/usr", "/tmp/varo-install"}));
  EXPECT_EQ(dirs(profile::vendorProfile()), (V{"/run", "/var/run", "/online/varo", "/tmp/varo-install"}));
  const auto places = lockPlaces(profile::genericProfile());
  EXPECT_EQ(places[1].make, LockMake::never);
  EXPECT_EQ(places[2].make, LockMake::shared);
  EXPECT_EQ(places[3].make, LockMake::own);
}

TEST(RunLock, RefusesWhatIsNotItsOwnFile) {
  TempDir dir;
  fs::create_directories(dir / "target");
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
    auto lock = lockRun(at({place.path()}));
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
    auto lock = lockRun(at({place.path()}));
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, cannot + place / "varo-install.lock" + " is not a regular file owned by root");
  }

}

}  // namespace
}  // namespace varo::cmd
