#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/install/install.h"
#include "tests/support/temp_dir.h"

namespace varo::install {
namespace {

namespace fs = std::filesystem;

// A process table of numbered entries, each holding an "exe" link and a
// status as the kernel writes it: a process named as its program, run by
// this test's user, unless the entry says otherwise.
class FindPIDsTest : public ::testing::Test {
 protected:
  void entry(const std::string& name, const std::string& target, const std::string& status = "") {
    fs::create_directory(dir_ + "/" + name);
    fs::create_symlink(target, dir_ + "/" + name + "/exe");
    const std::string me = std::to_string(::geteuid());
    std::ofstream(dir_ + "/" + name + "/status")
        << (status.empty() ? "Name:\tvarod\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + me + "\t" + me + "\t" +
                                 me + "\t" + me + "\n"
                           : status);
  }

  varo::testing::TempDir tmp_{"varo-proctest-"};
  const std::string dir_ = tmp_.path();
};

using Pids = std::vector<int32_t>;

TEST_F(FindPIDsTest, MatchesExactProgramInByteOrder) {
  const std::string prog = "/usr/sbin/varod";
  entry("9", prog);
  entry("10", prog);
  entry("100", "/usr/sbin/varod2");
  entry("11", "/usr/sbin/other");
  entry("12", prog + " (deleted)");
  entry("13", prog + " (deleted) (deleted)");
  entry("+14", prog);
  entry("-15", prog);
  entry("-2147483648", prog);
  entry("2147483647", prog);
  entry("2147483648", prog);   // too large for a process id
  entry("3000000000", prog);
  entry("self", prog);          // not a number
  entry("1a", prog);
  entry("+", prog);
  entry("--1", prog);
  entry(" 16", prog);
  entry("\xD9\xA1", prog);      // a digit, but not an ASCII one
  fs::create_directory(dir_ + "/17");  // no exe link
  std::ofstream(dir_ + "/18") << prog;  // not a directory

  EXPECT_EQ(FindPIDs(dir_, prog), (Pids{14, -15, -2147483648, 10, 12, 2147483647, 9}));
  EXPECT_EQ(FindPIDs(dir_, prog + " (deleted)"), (Pids{13}));
}

TEST_F(FindPIDsTest, ComparesBytesWithoutNormalising) {
  entry("1", "/usr/sbin/varod");
  entry("2", " (deleted)");
  entry("3", "(deleted)");
  const std::pair<std::string, Pids> cases[] = {
      {"/usr/sbin/varod", {1}},
      {"/usr//sbin/varod", {}},
      {"/usr/sbin/varod/", {}},
      {"/usr/sbin/./varod", {}},
      {"/USR/SBIN/VAROD", {}},
      {"", {2}},
      {"(deleted)", {3}},
  };
  for (const auto& [program, want] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(FindPIDs(dir_, program), want);
  }
}

// Only the daemon counts: its program run by the installer's user (root on
// a device) under any name but the command-line tool's.
TEST_F(FindPIDsTest, CountsTheDaemonNotTheToolNorOtherUsers) {
  const std::string prog = "/usr/sbin/varod";
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Name:\tvarod\nUid:\t0\t0\t0\t0\n", true},
      {"Name:\tvaro\nUid:\t0\t0\t0\t0\n", false},            // root's tool
      {"Name:\tvaro\nUid:\t65534\t65534\t65534\t65534\n", false},  // a user's tool
      {"Name:\tvarod\nUid:\t65534\t65534\t65534\t65534\n", false},  // the daemon's program, a user's run
      {"Name:\tvarod\nUid:\t65534\t0\t0\t0\n", false},      // made root by a set-user-ID file
      {"Name:\tvaro-worker\nUid:\t0\t0\t0\t0\n", true},       // a daemon that names itself
      {"Name:\tvaro \nUid:\t0\t0\t0\t0\n", true},
      {"Name:\tvarod\nUid:\t00\t0\t0\t0\n", false},
      {"Name:\tvarod\n", false},                                 // no user
      {"Uid:\t0\t0\t0\t0\n", false},                            // no name
      {std::nullopt, false},                                       // gone while it was read
  };
  for (const auto& [status, daemon] : cases) {
    SCOPED_TRACE(status.value_or("no status"));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    entry("7", prog, status.value_or(""));
    if (!status) fs::remove(dir_ + "/7/status");
    EXPECT_EQ(FindPIDs(dir_, prog, 0), daemon ? Pids{7} : Pids{});
  }
}

TEST_F(FindPIDsTest, NeverReportsItself) {
  std::string me = std::to_string(::getpid());
  entry(me, "/usr/sbin/varod");
  entry("+" + me, "/usr/sbin/varod");
  EXPECT_EQ(FindPIDs(dir_, "/usr/sbin/varod"), Pids{});

  // Nor in the real table, asked for its own program file (other runs of the
  // tests may be there).
  Pids found = FindPIDs("/proc", fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::count(found.begin(), found.end(), ::getpid()), 0);
}

// The kernel shows a program by its resolved path, so a prefix reached
// through a link shows another text: the daemon is known by its file, and
// once that is replaced or removed, by its path as it resolves.
TEST_F(FindPIDsTest, KnowsTheProgramHoweverItsPathIsReached) {
  fs::create_directories(dir_ + "/data/bin");
  fs::create_symlink(dir_ + "/data", dir_ + "/prefix");
  const std::string real = dir_ + "/data/bin/varod";
  const std::string program = dir_ + "/prefix/bin/varod";
  fs::copy_file("/bin/sleep", real);
  // Another copy elsewhere is another program, even when it shows the same
  // name and is the same bytes.
  fs::copy_file("/bin/sleep", dir_ + "/varod");

  auto launch = [](const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec is done the child runs the test's program.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == path) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  };
  const pid_t daemon = launch(real);
  const pid_t other = launch(dir_ + "/varod");

  const Pids found = {daemon};
  EXPECT_EQ(FindPIDs("/proc", program), found) << "as installed";
  fs::copy_file("/bin/sleep", real + ".new");
  fs::rename(real + ".new", real);
  EXPECT_EQ(FindPIDs("/proc", program), found) << "replaced";
  fs::remove(real);
  EXPECT_EQ(FindPIDs("/proc", program), found) << "removed";
  EXPECT_EQ(FindPIDs("/proc", dir_ + "/prefix/bin/other"), Pids{});

  for (pid_t pid : {daemon, other}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(FindPIDsTest, UnreadableTableFindsNothing) {
  EXPECT_EQ(FindPIDs(dir_ + "/missing", "/usr/sbin/varod"), Pids{});
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(FindPIDs(dir_ + "/file", "/usr/sbin/varod"), Pids{});
}

}  // namespace
}  // namespace varo::install
