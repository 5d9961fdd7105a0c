/*
 * Exercises the command-line link, the writing of boot scripts, the remount and the boot hook on
 * files in temporary directories. The small classes at the top change or watch something for one
 * scope: the search path, the files created in a directory, the file mode mask. Together with the
 * fake mount and the file size limit they bring about failures that a healthy file system would
 * not give. The script tests then check the message, the number of attempts, the mode and that no
 * temporary file stays behind.
 */
#include "cmd/varo-install/wiring.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "cmd/varo-install/device_testing.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"

namespace varo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace devtest;

// A search path on which no "mount" can be found.
class NoMount {
 public:
  explicit NoMount(const TempDir& dir) {
    // mount is looked up by name, so a PATH that holds one empty directory leaves it nowhere to be
    // found.
    std::string empty = dir / "emptybin";
    fs::create_directories(empty);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.c_str(), 1);
  }
  ~NoMount() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Counts the files created in a directory while it lives.
class CreateCounter {
 public:
  // Non-blocking, so that the loop in count ends once the queue is drained instead of waiting for
  // more events.
  explicit CreateCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreateCounter() { ::close(fd_); }
  int count() {
    // One read can return several events, and the buffer is cast to the event type, so it needs
    // that type's alignment.
    alignas(struct inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if (ev->mask & IN_CREATE) ++created_;
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    return created_;
  }

 private:
  int fd_;
  int created_ = 0;
};

// Sets the process-wide file mode mask for a scope and puts the old one back, so that expected
// modes do not depend on the caller's mask.
class UmaskAs {
 public:
  explicit UmaskAs(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskAs() { ::umask(old_); }

 private:
  mode_t old_;
};

// Whatever stands at the link ends as the same relative link. The rename replaces a file or a link
// in one step, dangling or not; an empty directory has to be removed first, because rename does
// not put a link over a directory.
TEST(LinkCLI, ReplacesWhateverIsThereWithARelativeLink) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"nothing", [](const std::string&) {}},
      {"regular file", [](const std::string& link) { spit(link, "old"); }},
      {"old link", [](const std::string& link) { fs::create_symlink("/usr/bin/true", link); }},
      {"dangling link", [](const std::string& link) { fs::create_symlink("gone", link); }},
      {"empty directory", [](const std::string& link) { fs::create_directory(link); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    profile::Platform p = deviceIn(dir);
    std::string link = profile::BinDir(p) + "/varo";
    setup(link);

    ::testing::internal::CaptureStdout();
    auto ok = linkCLI(p);
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(fs::read_symlink(link), "varod");
    EXPECT_EQ(out, "   command line tool at " + link + "\n");
    for (const std::string& name : listDir(profile::BinDir(p))) EXPECT_FALSE(isReplaceTemp(name)) << name;
  }
}

TEST(LinkCLI, Failures) {
  TempDir full;
  profile::Platform withContent = deviceIn(full);
  std::string busy = profile::BinDir(withContent) + "/varo";
  // rmdir refuses a directory with content, so linkCLI returns before it makes a new link.
  fs::create_directories(busy + "/inside");

  TempDir bare;
  profile::Platform noBinDir = deviceIn(bare);
  // Neither kind of link can be made without the directory. The error is not EEXIST, so the loop
  // stops after one name, and the message carries the errno of the hard link.
  fs::remove(profile::BinDir(noBinDir));
  std::string missing = profile::BinDir(noBinDir) + "/varo";

  const struct {
    const char* name;
    profile::Platform p;
    std::string want;
  } cases[] = {
      {"directory with content", withContent,
       "replace " + busy + ": remove " + busy + ": directory not empty"},
      {"no bin directory", noBinDir,
       missing + " could not be created, so there is no way to run the command line tool on this "
                 "device: link " + profile::DaemonPath(noBinDir) + " " + missing +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto ok = linkCLI(c.p);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, c.want);
  }
  EXPECT_TRUE(fs::is_directory(busy + "/inside"));
}

TEST(WriteScript, KeepsModeAndOwnerAndLeavesNothingBeside) {
  TempDir dir;
  std::string script = dir / "autorun.sh";
  spit(script, "old text\n");
  // A mode unlike kScriptMode (0755), so a script that got the default instead of its old mode
  // would show.
  ASSERT_EQ(::chmod(script.c_str(), 0741), 0);
  // Giving a file to another owner takes root; otherwise the owner check below runs on the user's
  // own ids.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(script.c_str(), 4321, 8765), 0);
  }
  struct stat before = statOf(script);

  ASSERT_TRUE(writeScript(script, "new text\n"));

  struct stat after = statOf(script);
  EXPECT_EQ(slurp(script), "new text\n");
  EXPECT_EQ(after.st_mode & 07777, 0741u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"autorun.sh"});
}

TEST(WriteScript, ReplacesTheFileALinkLeadsTo) {
  // This mask takes nothing from 0755, the mode of a newly made script, which the dangling case
  // expects in full.
  UmaskAs mask(022);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    bool targetExists;
  } cases[] = {
      {"relative link", {{"autorun.sh", "real/autorun.sh"}}, true},
      {"absolute link chain", {{"autorun.sh", "middle.sh"}, {"middle.sh", "@/real/autorun.sh"}}, true},
      {"dangling link", {{"autorun.sh", "real/autorun.sh"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "real");
    std::string real = dir / "real/autorun.sh";
    if (c.targetExists) {
      spit(real, "old\n");
      ::chmod(real.c_str(), 0700);
    }
    for (const auto& [link, target] : c.links) {
      // A leading @ stands for the temporary directory, whose path is not known when the table is
      // written.
      std::string to = target.starts_with('@') ? dir.path() + target.substr(1) : target;
      fs::create_symlink(to, dir / link);
    }

    auto ok = writeScript(dir / "autorun.sh", "new\n");
    ASSERT_TRUE(ok) << ok.error().message;

    EXPECT_TRUE(fs::is_symlink(dir / "autorun.sh"));
    EXPECT_EQ(slurp(real), "new\n");
    EXPECT_EQ(statOf(real).st_mode & 07777, c.targetExists ? 0700u : 0755u);
    EXPECT_EQ(listDir(dir / "real"), std::vector<std::string>{"autorun.sh"});
  }
}

TEST(WriteScript, RemountsAfterAFailedWriteAndTriesOnceMore) {
  TempDir dir;
  std::string unique = "varo-test-" + std::to_string(::getpid());
  // The first attempt fails where the parent directory is missing. If the fake mount makes it, the
  // second succeeds; if not, the second error is returned. The /systemd case shows that the slash
  // in /system/ counts: the root is remounted instead.
  const struct {
    std::string name;
    std::string path;
    std::string fixup;  // what the fake mount does besides recording
    std::string mounts;
    bool written;
  } cases[] = {
      {"first write works", dir / "autorun.sh", "", "", true},
      {"directory made by the remount", dir / "late/autorun.sh", "mkdir -p '" + dir / "late'",
       "-o remount,rw /\n", true},
      {"under /system/", "/system/" + unique + "/autorun.sh", "", "-o remount,rw /system\n", false},
      {"under /systemd", "/systemd/" + unique + "/autorun.sh", "", "-o remount,rw /\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case meant to fail relies on its parent directory being absent; if it were there, the test
    // would write into the real system.
    ASSERT_FALSE(fs::exists(dirName(c.path)) && !c.written);
    FakeMount mount(dir, c.fixup);
    auto ok = writeScript(c.path, "text\n");
    EXPECT_EQ(mount.calls(), c.mounts);
    EXPECT_EQ(bool(ok), c.written);
    if (ok) {
      EXPECT_EQ(slurp(c.path), "text\n");
      fs::remove(c.path);
    } else {
      EXPECT_EQ(ok.error().message, "open " + c.path + ": no such file or directory");
    }
    // The log lies in the directory the cases share and would carry over into the next one.
    fs::remove(dir / "mount.log");
  }
}

TEST(WriteScript, MakesExactlyTwoAttemptsWithOrWithoutMount) {
  const std::string text(100, '#');
  for (bool haveMount : {true, false}) {
    SCOPED_TRACE(haveMount ? "fake mount" : "no mount program");
    TempDir dir;
    std::string script = dir / "etc/autorun.sh";
    fs::create_directories(dir / "etc");
    spit(script, "old\n");
    std::optional<FakeMount> mount;
    std::optional<NoMount> none;
    if (haveMount) {
      mount.emplace(dir);
    } else {
      none.emplace(dir);
    }
    // Started after the old script is in place, so that file's own creation is not counted.
    CreateCounter created(dir / "etc");

    // Every attempt gets as far as writing its new file, which the limit
    // cuts short (the fake mount's short log line still fits).
    Result<void> ok;
    {
      FileSizeLimit limit(text.size() / 2);
      ok = writeScript(script, text);
    }

    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "write " + script + ": file too large");
    // One new file for each attempt, each cut off at 50 of its 100 bytes. A mount that cannot be
    // run does not prevent the second attempt, and no third follows.
    EXPECT_EQ(created.count(), 2);
    if (mount) {
      EXPECT_EQ(mount->calls(), "-o remount,rw /\n");
    }
    EXPECT_EQ(listDir(dir / "etc"), std::vector<std::string>{"autorun.sh"});
    EXPECT_EQ(slurp(script), "old\n");
  }
}

TEST(Remount, RunsMountOnTheNullDevice) {
  TempDir dir;
  std::string streams = dir / "streams";
  // $$ is the script's own process, so its streams are listed and not those of the command
  // substitution, whose output is a pipe. The noise must not reach the test's output, and the exit
  // status of 3 goes unreported.
  FakeMount mount(dir, "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      "echo \"$fds\" > '" + streams + "'\necho noise; echo noise >&2; exit 3");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  remount("/online");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(mount.calls(), "-o remount,rw /online\n");
  EXPECT_EQ(slurp(streams), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(WireBoot, NothingWithoutABootScript) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  p.AutorunScript = "";
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(wireBoot(p));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(WireBoot, CreatesTheScriptOnceAndLeavesItAloneAfter) {
  UmaskAs mask(027);
  TempDir dir;
  profile::Platform p = deviceIn(dir);

  ::testing::internal::CaptureStdout();
  auto ok = wireBoot(p);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   boot hook written to " + p.AutorunScript + "\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(slurp(p.AutorunScript), block(p));
  struct stat first = statOf(p.AutorunScript);
  // The mask of 027 takes the bits for others off 0755, which leaves 0750.
  EXPECT_EQ(first.st_mode & 07777, 0750u);

  ::testing::internal::CaptureStdout();
  ok = wireBoot(p);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(ok) << ok.error().message;
  struct stat second = statOf(p.AutorunScript);
  // The block is already in the script, so the text comes back unchanged and no new file takes the
  // script's place.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
}

TEST(WireBoot, AppendsToAnExistingScriptKeepingItsMode) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  // No newline at the end: one has to be added, or the block would run on from the last command.
  spit(p.AutorunScript, "#!/bin/sh\necho started");
  ::chmod(p.AutorunScript.c_str(), 0700);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(wireBoot(p));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   boot hook written to " + p.AutorunScript + "\n");
  EXPECT_EQ(slurp(p.AutorunScript), "#!/bin/sh\necho started\n" + block(p));
  EXPECT_EQ(statOf(p.AutorunScript).st_mode & 07777, 0700u);
}

TEST(WireBoot, Failures) {
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  const std::string& script = p.AutorunScript;

  // The read fails for a reason other than a missing file, so wireBoot gives up before writing.
  // The path appears twice because wireBoot puts its own prefix before the message of the read.
  fs::create_directory(script);
  auto ok = wireBoot(p);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "read " + script + ": read " + script + ": is a directory");
  fs::remove(script);

  // A FIFO would hold the run up for ever.
  ASSERT_EQ(::mkfifo(script.c_str(), 0644), 0);
  ok = wireBoot(p);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "read " + script + ": read " + script + ": not a regular file");
  fs::remove(script);

  spit(script, "#!/bin/sh\n");
  FakeMount mount(dir);
  {
    // The new text holds the whole block besides the old line, so half the block's size is too
    // little for either attempt.
    FileSizeLimit limit(block(p).size() / 2);
    ok = wireBoot(p);
  }
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().message.starts_with(
      script + " could not be updated, so the daemon will not start after a reboot: write "))
      << ok.error().message;
  EXPECT_TRUE(ok.error().message.ends_with(": file too large")) << ok.error().message;
  EXPECT_EQ(mount.calls(), "-o remount,rw /\n");
  EXPECT_EQ(slurp(script), "#!/bin/sh\n");
  std::vector<std::string> left = listDir(dir.path());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.starts_with(".autorun"); }),
            0);
}

}  // namespace
}  // namespace varo::cmd
