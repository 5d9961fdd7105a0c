#include "internal/switchover/switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "internal/base/replace.h"
#include "internal/switchover/stage.h"
#include "internal/switchover/staging_testing.h"

namespace varo::switchover {
namespace {

namespace t = testing;
using Tree = std::map<std::string, std::string>;
using Op = std::function<Result<void>()>;

constexpr const char* kToken = "00000000000000bb";

// The exit status of a child that may not be traced.
constexpr int kNoTrace = 77;

// Whether a child process may be traced here (a container may forbid it).
bool canTrace() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : kNoTrace);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs op in a child process that is killed as it enters its cut-th system
// call, as a power cut would end it (an unsynced write aside, which the
// steps sync before they go on). True when op ran to its end first.
bool runCut(const Op& op, int cut) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTrace);
    ::raise(SIGSTOP);
    ::_exit(op() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    ADD_FAILURE() << "no tracing here";
    return true;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int entered = 0;
  bool inCall = false;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the step failed without a cut";
      return true;
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (!inCall && ++entered == cut) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    inCall = !inCall;
  }
}

Result<void> unlinkIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSys("remove", path, errno);
  return {};
}

// A release on disk (a daemon, a file, a file only it has, the command-line
// link and a boot script) and a new one staged beside it (the daemon and the
// file replaced, two new files, one in new directories).
class SwitchTest : public t::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeBundle(t::dir("bin/") + t::file("bin/varod", "new daemon", 0755) + t::file("bin/a", "new a", 0600) +
                t::file("new/dir/c", "c") + t::file("bin/d", "d"));
  }

  void oldRelease() {
    ASSERT_TRUE(removeAll(prefix));
    put("bin/varod", "old daemon", 0755);
    put("bin/a", "old a");
    put("share/only-old", "kept");
    put("boot/boot.sh", "boot old", 0755);
    ASSERT_EQ(::symlink("varod", at("bin/varo").c_str()), 0);
  }

  // The old release with the new one staged beside it, as the installer
  // leaves them before the stop.
  void staged() {
    oldRelease();
    stageOnto();
  }

  // Stages the new release beside whatever is in the prefix.
  void stageOnto() {
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY));
    auto w = JournalWriter::create(journal, {kToken, "1.0.0", "1.1.0"});
    ASSERT_TRUE(w);
    for (const char* kept : {"bin/varo", "boot/boot.sh", "bin/wired"}) ASSERT_TRUE(KeepForRollback(*w, at(kept), kToken));
    auto s = Stage(fd.get(), {.bundlePath = bundle, .prefix = prefix, .daemon = at("bin/varod"), .journal = journal,
                              .token = kToken},
                   *w);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->whole);
  }

  // What the wiring does after the switch: the link made anew, the boot
  // script replaced, a file it had not made before.
  void wire() {
    ASSERT_EQ(::symlink("varod", at("bin/.varo.tmp").c_str()), 0);
    ASSERT_EQ(::rename(at("bin/.varo.tmp").c_str(), at("bin/varo").c_str()), 0);
    ASSERT_TRUE(replaceFile(at("boot/boot.sh"), "boot new", 0755, Permissions::Exact));
    put("bin/wired", "wired");
  }

  void switched() {
    staged();
    ASSERT_TRUE(SwitchIn(journal));
    wire();
  }

  // What the next run does with a record it finds (see recoverInstall).
  Result<void> recover() {
    auto r = JournalReader::open(journal);
    // Cut in its head: nothing was staged.
    if (!r && hasErrno(r.error(), ENODATA)) return unlinkIfThere(journal);
    if (!r) return fail(r.error());
    if (!*r) return {};
    auto phase = (*r)->phase();
    if (!phase) return fail(phase.error());
    r->reset();
    switch (*phase) {
      case SwitchPhase::Staging:
        return AbortStaging(journal);
      case SwitchPhase::Done:
        return FinishSwitch(journal);
      case SwitchPhase::Switching:
      case SwitchPhase::RollingBack:
        break;
    }
    return RollBack(journal);
  }

  // The prefix without the record, whose lines a repeated step adds to.
  Tree files() {
    Tree all = tree();
    all.erase(".journal");
    return all;
  }
};

TEST_F(SwitchTest, SwitchFinishAndRollBack) {
  oldRelease();
  const Tree before = files();
  staged();
  EXPECT_EQ(files().size(), before.size() + 4 + 2 + 2) << "four new names, two backups, two directories";
  ASSERT_TRUE(SwitchIn(journal));
  wire();
  Tree got = files();
  EXPECT_EQ(got["bin/varod"], "0755 new daemon");
  EXPECT_EQ(got["bin/a"], "0600 new a");
  EXPECT_EQ(got["new/dir/c"], "0644 c");
  EXPECT_EQ(got["share/only-old"], "0644 kept");
  EXPECT_EQ(got["bin/" + backupName("varod", kToken)], "0755 old daemon");
  ASSERT_TRUE(RollBack(journal));
  EXPECT_EQ(tree(), before);

  switched();
  ASSERT_TRUE(FinishSwitch(journal));
  got = tree();
  EXPECT_EQ(got, (Tree{{"bin", "dir"},
                       {"bin/varod", "0755 new daemon"},
                       {"bin/a", "0600 new a"},
                       {"bin/d", "0644 d"},
                       {"bin/varo", "-> varod"},
                       {"bin/wired", "0644 wired"},
                       {"boot", "dir"},
                       {"boot/boot.sh", "0755 boot new"},
                       {"new", "dir"},
                       {"new/dir", "dir"},
                       {"new/dir/c", "0644 c"},
                       {"share", "dir"},
                       {"share/only-old", "0644 kept"}}));
}

// Each step cut at each of its system calls and then taken again ends as
// the step taken whole does, the record of it gone where the step removes it.
TEST_F(SwitchTest, EachStepCutAnywhereAndTakenAgainEndsTheSame) {
  if (!canTrace()) GTEST_SKIP() << "a child process cannot be traced here";
  oldRelease();
  const Tree before = files();
  const struct {
    const char* what;
    std::function<void()> setUp;
    Op step;
  } steps[] = {
      {"SwitchIn", [&] { staged(); }, [&] { return SwitchIn(journal); }},
      {"RollBack", [&] { switched(); }, [&] { return RollBack(journal); }},
      {"FinishSwitch", [&] { switched(); }, [&] { return FinishSwitch(journal); }},
      {"AbortStaging", [&] { staged(); }, [&] { return AbortStaging(journal); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.setUp();
    ASSERT_TRUE(s.step());
    const Tree whole = files();
    const bool keepsRecord = exists(".journal");
    if (std::string(s.what) == "RollBack" || std::string(s.what) == "AbortStaging") {
      EXPECT_EQ(whole, before);
    }
    int cut = 1;
    for (;; ++cut) {
      SCOPED_TRACE("cut at system call " + std::to_string(cut));
      s.setUp();
      if (HasFatalFailure()) return;
      if (runCut(s.step, cut)) break;
      // A step that removes its record is done once the record is gone:
      // the next run finds nothing to take again.
      if (keepsRecord || exists(".journal")) {
        auto again = s.step();
        ASSERT_TRUE(again) << again.error().message;
      }
      ASSERT_EQ(files(), whole);
      EXPECT_EQ(exists(".journal"), keepsRecord);
    }
    EXPECT_GT(cut, 5) << "the step made system calls";
  }
}

// A switch cut anywhere is put back by the next run, and that too may be
// cut anywhere and taken again: the old release comes back whole, with
// nothing of the new one or of the switch left.
TEST_F(SwitchTest, ASwitchCutAnywhereIsPutBackEvenWhenThatIsCut) {
  if (!canTrace()) GTEST_SKIP() << "a child process cannot be traced here";
  oldRelease();
  const Tree before = files();
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("switch cut at system call " + std::to_string(cut));
    staged();
    if (runCut([&] { return SwitchIn(journal); }, cut)) break;
    for (int second = 1;; ++second) {
      SCOPED_TRACE("put back, cut at system call " + std::to_string(second));
      if (second > 1) {
        staged();
        ASSERT_FALSE(runCut([&] { return SwitchIn(journal); }, cut));
      }
      const bool done = runCut([&] { return recover(); }, second);
      auto again = recover();
      ASSERT_TRUE(again) << again.error().message;
      ASSERT_EQ(tree(), before);
      if (done) break;
    }
  }
}

// A staging cut anywhere leaves the release in place as it was; what the
// next run clears of it, and what stays for the next staging to clear, are
// only new names beside the files and empty directories.
TEST_F(SwitchTest, AStagingCutAnywhereLeavesTheReleaseWhole) {
  if (!canTrace()) GTEST_SKIP() << "a child process cannot be traced here";
  oldRelease();
  const Tree before = files();
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("staging cut at system call " + std::to_string(cut));
    oldRelease();
    const bool done = runCut(
        [&]() -> Result<void> {
          stageOnto();
          return {};
        },
        cut);
    auto again = recover();
    ASSERT_TRUE(again) << again.error().message;
    Tree got = files();
    for (const auto& [path, what] : before) EXPECT_EQ(got[path], what) << path;
    for (const auto& [path, what] : got) {
      if (before.contains(path)) continue;
      EXPECT_TRUE(what == "dir" || isReplaceTemp(baseName(path))) << "left: " << path << " " << what;
    }
    if (done) break;
  }
}

}  // namespace
}  // namespace varo::switchover
