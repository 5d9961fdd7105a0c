#include "cmd/varo-install/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/varo-install/device_testing.h"

namespace varo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace devtest;
using namespace std::chrono_literals;

// Far below the time the hanging programs here would take on their own, so
// that a run that is not cut short shows as a wrong answer.
constexpr auto kShort = 300ms;

// A shell script in dir that starts a background child, as a service script
// does, writes its id to dir/child and goes on with rest.
Command script(const TempDir& dir, const std::string& rest) {
  std::string path = dir / "prog";
  spit(path, "#!/bin/sh\nsleep 30 </dev/null >/dev/null 2>&1 &\necho $! > '" + (dir / "child") + "'\n" + rest +
                 "\n");
  fs::permissions(path, fs::perms::owner_all);
  return {path, {}};
}

pid_t childOf(const TempDir& dir) { return std::stoi(slurp(dir / "child")); }

// Waits a little for pid to end: a killed orphan is reaped by init.
bool ends(pid_t pid) {
  for (int i = 0; i < 500 && !hasExited("/proc", pid); ++i) std::this_thread::sleep_for(10ms);
  return hasExited("/proc", pid);
}

TEST(RunFor, TellsHowTheRunEnded) {
  struct Case {
    std::string rest;
    Ended want;
  };
  const Case cases[] = {
      {"exit 0", Ended::zero},
      {"exit 3", Ended::otherwise},
      {"kill -9 $$", Ended::otherwise},
      {"exec sleep 30", Ended::overTime},
      {"exec >&- 2>&-; exec sleep 30", Ended::overTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    TempDir dir;
    EXPECT_EQ(runFor(script(dir, c.rest), kShort), c.want);
    pid_t child = childOf(dir);
    // What a run that ended in time started in the background (a service)
    // is left alone; a run that is cut short is killed with all of it.
    if (c.want == Ended::overTime) {
      EXPECT_TRUE(ends(child));
    } else {
      EXPECT_FALSE(hasExited("/proc", child));
      ::kill(child, SIGKILL);
    }
  }
  EXPECT_EQ(runFor({"/nonexistent/prog", {}}, kShort), Ended::otherwise);
}

TEST(RunFor, FindsAProgramOnTheSearchPathWithItsArguments) {
  TempDir dir;
  FakeMount mount(dir, "exit 0");
  EXPECT_EQ(runFor({"mount", {"-o", "a b"}, true}, 10s), Ended::zero);
  EXPECT_EQ(mount.calls(), "-o a b\n");
  EXPECT_EQ(runFor({"mount", {}}, 10s), Ended::otherwise) << "found without searchPath";
}

TEST(Capture, GivesTheOutputOfARunThatEndsInTime) {
  struct Case {
    std::string rest;
    std::optional<std::string> want;
    bool killed;  // the run's process group
  };
  const Case cases[] = {
      {"echo ' 1.2.3 '", " 1.2.3 \n", false},
      {"echo 1.2.3; exit 1", std::nullopt, false},
      {"echo 1.2.3; exec sleep 30", std::nullopt, true},
      {"echo 1.2.3; exec >&-; exec sleep 30", std::nullopt, true},
      // Exits at once, but leaves a process holding the output.
      {"echo 1.2.3; sleep 30 &", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    TempDir dir;
    EXPECT_EQ(capture(script(dir, c.rest), kShort), c.want);
    pid_t child = childOf(dir);
    if (c.killed) {
      EXPECT_TRUE(ends(child));
    } else {
      EXPECT_FALSE(hasExited("/proc", child));
      ::kill(child, SIGKILL);
    }
  }
}

// An exiting process no longer shows its program, yet its program file stays
// busy until it is a zombie or gone: only then has it exited.
TEST(HasExitedTest, ReadsTheStateFromTheProcessTable) {
  TempDir proc;
  struct Case {
    int32_t pid;
    std::string stat;  // empty: no entry at all
    bool exited;
  };
  const Case cases[] = {
      {10, "10 (varod) S 1 10 10 0 -1 4194560", false},
      {11, "11 (varod) R 1 11 11 0 -1 4194560", false},
      {12, "12 (varod) D 1 12 12 0 -1 4194560", false},
      {13, "13 (varod) Z 1 13 13 0 -1 4227084", true},
      {14, "14 (varod) X 1 14 14 0 -1 4227084", true},
      {15, "15 (a) Z (b)) S 1 15 15 0 -1 4194560", false},  // the name ends at the last ")"
      {16, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    if (!c.stat.empty()) {
      fs::create_directories(proc / std::to_string(c.pid));
      spit(proc / (std::to_string(c.pid) + "/stat"), c.stat + "\n");
    }
    EXPECT_EQ(hasExited(proc.path(), c.pid), c.exited);
  }

  // And the real table: running, a zombie, then reaped.
  EXPECT_FALSE(hasExited("/proc", ::getpid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  for (int i = 0; i < 500 && !hasExited("/proc", child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hasExited("/proc", child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(hasExited("/proc", child));
}

}  // namespace
}  // namespace varo::cmd
