#include "cmd/varo-install/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/install/install.h"
#include "tests/support/temp_dir.h"

namespace varo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A generic device whose prefix is a temporary directory, with the test
// daemon installed as <tmp>/bin/varod and told how to behave by varod.conf.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = profile::genericProfile();
    p_.Prefix = root_;
    daemon_ = profile::DaemonPath(p_);
    fs::create_directories(root_ + "/bin");
  }

  void TearDown() override {
    for (int32_t pid : running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);  // fails at once for processes not ours
    }
    // Daemons that exited on their own, and the first process of one that
    // went into the background, are left to us.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void install(const std::string& conf) {
    fs::copy_file(VARO_BINARY_DIR "/varo-testdaemon", daemon_);
    std::ofstream(daemon_ + ".conf") << conf;
  }

  void script(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<int32_t> running() const { return install::FindPIDs("/proc", daemon_); }

  // Runs the daemon as a child of the test and waits until it runs its own
  // program and, when asked, until it ignores SIGTERM.
  pid_t launch(bool ignoringTerm = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(daemon_.c_str(), daemon_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      bool ready = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == daemon_;
      if (ready && ignoringTerm) ready = ignoresTerm(pid);
      if (ready) return pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the daemon did not come up";
    return pid;
  }

  static bool ignoresTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigIgn:")) {
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1;
      }
    }
    return false;
  }

  testing::TempDir tmp_{"varo-daemontest-"};
  const std::string root_ = tmp_.path();
  std::string daemon_;
  profile::Platform p_;
};

TEST_F(DaemonTest, InstalledVersionIsTheTrimmedStandardOutput) {
  struct Case {
    std::string conf, want;
  };
  const Case cases[] = {
      {"version= v1.4.0\n", "v1.4.0"},
      {"version=1.2.3\nmode=stderr\n", ""},
      {"version=1.2.3\nmode=exit1\n", ""},
      {"version=not a version at all\n", "not a version at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    fs::remove(daemon_);
    install(c.conf);
    EXPECT_EQ(installedVersion(p_), c.want);
  }
}

TEST_F(DaemonTest, InstalledVersionOfNothingRunnableIsEmpty) {
  EXPECT_EQ(installedVersion(p_), "");  // no file
  std::ofstream(daemon_) << "not a program";
  EXPECT_EQ(installedVersion(p_), "");  // cannot be started
}

TEST_F(DaemonTest, InstalledVersionGivesUpOnOutputHeldByAChild) {
  install("version=1.2.3\nmode=holdpipe\n");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(installedVersion(p_), "");
  // The child holds the output for 30 seconds; the wait ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST_F(DaemonTest, InstalledVersionKeepsBoundedOutputAndDrainsTheRest) {
  // Far more than is kept; the program would block if it were not read.
  script(daemon_, "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' x\n");
  std::string got = installedVersion(p_);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), 64u * 1024);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

TEST_F(DaemonTest, StopWithNothingRunningSaysNothing) {
  install("");
  ::testing::internal::CaptureStdout();
  stop(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DaemonTest, StopEndsDaemonsThatHonourSigterm) {
  install("");
  launch();
  launch();
  ::testing::internal::CaptureStdout();
  stop(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   stopping 2 running daemon(s)\n");
  EXPECT_TRUE(running().empty());
}

TEST_F(DaemonTest, StopKillsADaemonThatIgnoresSigterm) {
  install("mode=ignoreterm\n");
  pid_t pid = launch(true);
  ::testing::internal::CaptureStdout();
  stop(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "   stopping 1 running daemon(s)\n"
            "   a daemon did not stop in ten seconds; killing it\n");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(DaemonTest, StartRunsTheDaemonInItsOwnSession) {
  const std::string modes[] = {"normal", "fork"};
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    fs::remove(daemon_);
    install("mode=" + mode + "\n");
    ::testing::internal::CaptureStdout();
    auto r = start(p_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   daemon running\n");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<int32_t> pids = running();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(::getsid(pids[0]), pids[0]);
    EXPECT_NE(::getsid(pids[0]), ::getsid(0));
    ::kill(pids[0], SIGKILL);
    ::waitpid(pids[0], nullptr, 0);
  }
}

TEST_F(DaemonTest, StartReportsADaemonThatExitsAtOnce) {
  install("mode=exitnow\n");
  ::testing::internal::CaptureStdout();
  auto r = start(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the daemon started and exited immediately; run " + daemon_ +
                                   " by hand to see what it says");
}

TEST_F(DaemonTest, StartReportsAProgramThatCannotBeStarted) {
  ::testing::internal::CaptureStdout();
  auto r = start(p_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "start " + daemon_ + ": exec " + daemon_ + ": no such file or directory");
  EXPECT_TRUE(isNotExist(r.error()));
}

// A service script hands the start on and exits 0 whatever the daemon does:
// one that starts nothing is a start that failed, and the daemon is not
// started a second way.
TEST_F(DaemonTest, StartOnOpenwrtWatchesWhatTheServiceScriptStarted) {
  profile::Platform openwrt = profile::openwrtProfile();
  const std::string path = profile::DaemonPath(openwrt);
  std::string service = root_ + "/varo.init";
  // Succeeds only when called as "varo start".
  script(service, "#!/bin/sh\n[ $# -eq 1 ] && [ \"$1\" = start ]\n");
  ::testing::internal::CaptureStdout();
  auto r = start(openwrt, service);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "the daemon started by " + service + " start did not stay up; run " + path + " by hand to see what it says");
}

TEST_F(DaemonTest, StartOnOpenwrtFallsBackToTheProgram) {
  profile::Platform openwrt = profile::openwrtProfile();
  const std::string path = profile::DaemonPath(openwrt);
  if (fs::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  std::string failing = root_ + "/failing.init";
  script(failing, "#!/bin/sh\nexit 3\n");
  const std::string scripts[] = {root_ + "/missing.init", failing};
  for (const std::string& service : scripts) {
    SCOPED_TRACE(service);
    ::testing::internal::CaptureStdout();
    auto r = start(openwrt, service);
    // Nothing about the script; the direct start is what failed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "start " + path + ": exec " + path + ": no such file or directory");
  }
}

}  // namespace
}  // namespace varo::cmd
