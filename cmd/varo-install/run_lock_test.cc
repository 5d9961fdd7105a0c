/*
 * Drives lockRun against real directories made under temporary paths, and runDir against three
 * device profiles. One test takes the lock, is refused a second one, then gets it again once it is
 * released. The refusal tests each set up one obstacle at a time and compare the whole error
 * message, so a change of wording in run_lock.cc has to be made here too. Cases that need chown
 * are skipped unless the tests run as root, and me() fits the expected messages to the current
 * user.
 */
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

// The text of lockRun's EWOULDBLOCK branch. It comes without kCannot in front, because a lock held
// by another run is not wrapped in that message.
std::string busy(const std::string& path) {
  return "another varo-install run is in progress (lock " + path + "); try again when it has finished";
}

// The prefix failWrap puts before the cause, with the colon and space that join the two.
const std::string kCannot = "the lock that keeps two runs apart could not be taken, so nothing was changed: ";

// Who the installer is in messages: root, as it runs.
std::string me() { return ::geteuid() == 0 ? "root" : "user " + std::to_string(::geteuid()); }

// One process is enough to play two runs: flock belongs to the open file, and lockRun opens the
// file anew on each call, so the second call conflicts with the first.
TEST(RunLock, OneRunAtATime) {
  TempDir dir;
  const std::string place = dir / "varo-install";
  const std::string path = place + "/varo-install.lock";
  // The place is made for others to read the status in, whatever the
  // creation mask.
  const mode_t mask = ::umask(077);
  auto first = lockRun(place);
  ::umask(mask);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->path, path);
  // Under the mask 077 mkdirat leaves 0700; openPlace's fchmod then brings the directory it has
  // just made to 0755.
  EXPECT_EQ(statOf(place).st_mode & 07777, 0755u);
  struct stat st = statOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The file needs no such repair, since 0600 loses no bits to the mask 077.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = lockRun(place);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, busy(path));
  EXPECT_TRUE(mayRetry(second.error())) << "a later run may find it free";

  // A daemon started during the run must not keep the lock after it.
  auto daemon = startDetached({"/bin/sleep", {"30"}});
  ASSERT_TRUE(daemon) << daemon.error().message;
  // The lock goes only when the last descriptor of that open file is closed. Had the daemon kept a
  // copy across exec, this reset would not free it and the third call would be refused.
  first->fd.reset();
  auto third = lockRun(place);
  ::kill(*daemon, SIGKILL);
  EXPECT_TRUE(third) << third.error().message;
}

// /tmp, and a /run open to all with the sticky bit: nobody else can rename
// or remove the installer's directory there.
TEST(RunLock, AStickyParentOpenToAllWillDo) {
  TempDir dir;
  fs::create_directories(dir / "tmp");
  // Mode 1777. The sticky bit excuses a parent only; the same mode on the place itself is refused
  // in the next test.
  fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
  auto lock = lockRun(dir / "tmp/varo-install");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path, dir / "tmp/varo-install/varo-install.lock");
}

// Whatever is in the way is named, and nothing is made through it.
TEST(RunLock, SaysWhatIsInTheWay) {
  TempDir dir;
  struct Case {
    std::string name;
    // Runs once the parent exists with mode 0755, and changes just the one thing the case is
    // about.
    std::function<void(const std::string& parent, const std::string& place)> make;
    std::string want;  // after kCannot; PARENT and PLACE stand for the paths
    bool asRoot = false;  // needs root to set up
  };
  const Case cases[] = {
      {"no parent", [](const std::string& parent, const std::string&) { fs::remove(parent); },
       "open PARENT: no such file or directory"},
      {"a parent open to all",
       [](const std::string& parent, const std::string&) { fs::permissions(parent, fs::perms::all); },
       "PARENT is writable by others than " + me() + " without the sticky bit (mode 0777)"},
      {"a parent open to its group",
       [](const std::string& parent, const std::string&) {
         // Adding 020 to 0755 gives the 0775 of the message: write access for the group alone is
         // enough to be refused.
         fs::permissions(parent, fs::perms::group_write, fs::perm_options::add);
       },
       "PARENT is writable by others than " + me() + " without the sticky bit (mode 0775)"},
      {"a link",
       [&](const std::string&, const std::string& place) { fs::create_symlink(dir / "target", place); },
       "PLACE is a symbolic link, made by " + me()},
      {"a file", [](const std::string&, const std::string& place) { spit(place, ""); }, "PLACE is not a directory"},
      {"a place open to others",
       [](const std::string&, const std::string& place) {
         fs::create_directory(place);
         fs::permissions(place, fs::perms::all | fs::perms::sticky_bit);
       },
       "PLACE is writable by others than " + me() + " (mode 1777)"},
      {"another user's place",
       [](const std::string&, const std::string& place) {
         // The parent still belongs to root, so openParent lets it pass and the owner check in
         // openPlace is the one that answers.
         fs::create_directory(place);
         ASSERT_EQ(::chown(place.c_str(), 1000, 1000), 0);
       },
       "PLACE belongs to user 1000", true},
      {"another user's parent",
       [](const std::string& parent, const std::string&) { ASSERT_EQ(::chown(parent.c_str(), 1000, 1000), 0); },
       "PARENT belongs to user 1000", true},
  };
  // The link case points at a real directory, so following the link would succeed and leave a lock
  // file there for the last check to find.
  fs::create_directories(dir / "target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && ::geteuid() != 0) continue;
    TempDir scratch;
    const std::string parent = scratch / "run";
    const std::string place = parent + "/varo-install";
    fs::create_directories(parent);
    // Set outright because create_directories goes through the creation mask: with 002 the parent
    // would start as 0775 and be refused before the case's own obstacle was met.
    fs::permissions(parent, static_cast<fs::perms>(0755));
    c.make(parent, place);
    auto lock = lockRun(place);
    ASSERT_FALSE(lock);
    std::string want = c.want;
    for (auto [word, path] : {std::pair<std::string, std::string>{"PARENT", parent}, {"PLACE", place}}) {
      if (auto at = want.find(word); at != std::string::npos) want.replace(at, word.size(), path);
    }
    EXPECT_EQ(lock.error().message, kCannot + want);
    // lockRun marks only the held lock as retryable.
    EXPECT_FALSE(mayRetry(lock.error())) << "someone has to clear the way first";
    EXPECT_FALSE(fs::exists(dir / "target/varo-install.lock"));
  }
}

// Runs that disagree about this path would not see each other's lock, so the paths are pinned here
// as literals.
TEST(RunLock, OnePlacePerDevice) {
  EXPECT_EQ(runDir(profile::genericProfile()), "/var/run/varo-install");
  EXPECT_EQ(runDir(profile::openwrtProfile()), "/var/run/varo-install");
  EXPECT_EQ(runDir(profile::vendorProfile()), "/tmp/varo-install");
}

// Here the directory is acceptable and the obstacle sits at the lock file's own name, so the
// refusal comes from openLockFile.
TEST(RunLock, RefusesWhatIsNotItsOwnFile) {
  TempDir dir;
  fs::create_directories(dir / "target");
  const std::string who = me();
  const std::string& cannot = kCannot;
  struct Case {
    std::string name;
    std::function<void(const std::string& lock)> make;
    std::string want;  // after cannot, with LOCK for the lock's path
  };
  // The link and the directory already fail in openat. The fifo opens, thanks to O_NONBLOCK, and
  // is turned down by the S_ISREG check after it.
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
    auto lock = lockRun(place.path());
    ASSERT_FALSE(lock);
    std::string want = c.want;
    want.replace(want.find("LOCK"), 4, path);
    EXPECT_EQ(lock.error().message, cannot + want);
    // The link's target does not exist, so O_CREAT through a followed link would have made it.
    EXPECT_FALSE(fs::exists(dir / "target/file"));
  }

  // A regular file, so only the owner check can refuse it; giving it to another user takes root.
  if (::geteuid() == 0) {
    TempDir place;
    spit(place / "varo-install.lock", "");
    ASSERT_EQ(::chown((place / "varo-install.lock").c_str(), 65534, 65534), 0);
    auto lock = lockRun(place.path());
    ASSERT_FALSE(lock);
    // The slash binds tighter than the plus signs, so the path is joined before the texts are put
    // around it.
    EXPECT_EQ(lock.error().message, cannot + place / "varo-install.lock" + " is not a regular file owned by root");
  }
}

}  // namespace
}  // namespace varo::cmd
