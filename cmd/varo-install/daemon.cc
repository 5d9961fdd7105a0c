#include "cmd/varo-install/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/varo-install/output.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/install/install.h"

extern char** environ;

namespace varo::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProcDir = "/proc";
constexpr const char* kNullDevice = "/dev/null";
// The polite part of stopping: this many looks, this far apart.
constexpr int kStopLooks = 50;
constexpr auto kStopStep = 200ms;
// How long signalled daemons may take to end (a killed one included, which
// may first have to leave a system call), looked at this often.
constexpr auto kExitLimit = 5s;
constexpr auto kExitStep = 5ms;
// Enough of /proc/PID/stat to hold the process state: the id, the name of at
// most 15 bytes in parentheses, and the state letter.
constexpr size_t kStatPrefix = 64;
// How long a started daemon must stay up to count as running.
constexpr auto kStayUp = 2s;
// How long the version output may take to end once the process exited.
constexpr auto kDrainLimit = 5s;
// How often a running -version process is checked on while it prints.
constexpr auto kExitPoll = 100ms;
// What is kept of the version output; the rest is read and dropped.
constexpr size_t kMaxVersionOutput = 64 * 1024;
constexpr size_t kReadChunk = 4096;

// Moves fd above the three standard streams (close-on-exec), so that setting
// up a child's streams cannot overwrite it.
int aboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Starts path with args. Its standard streams are the null device, except
// standard output when stdoutFd is given. It gets the installer's
// environment and working directory, default signal handling, none of the
// installer's other open files, and with newSession a session of its own.
Result<pid_t> spawn(const std::string& path, std::vector<std::string> args, int stdoutFd,
                    bool newSession) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return failSys("exec", path, err);
  return pid;
}

enum class Ended { notYet, zero, otherwise };

// Reaps pid, waiting for it when block is set. A child that cannot be waited
// for cannot be known to have succeeded.
Ended reap(pid_t pid, bool block) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == 0) return Ended::notYet;
    if (r == pid) break;
    if (errno != EINTR) return Ended::otherwise;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::zero : Ended::otherwise;
}

// Reads the pipe until its end while pid runs, keeping the first
// kMaxVersionOutput bytes. Once pid has exited the end must come within
// kDrainLimit. Reaps pid. The output when pid exited 0 and the pipe ended.
std::optional<std::string> collect(pid_t pid, int fd) {
  std::string out;
  Ended ended = Ended::notYet;
  Clock::time_point deadline;
  bool atEnd = false;
  while (!atEnd) {
    if (ended == Ended::notYet) {
      ended = reap(pid, false);
      if (ended != Ended::notYet) deadline = Clock::now() + kDrainLimit;
    }
    auto wait = kExitPoll;
    if (ended != Ended::notYet) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      wait = std::min(wait, left);
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[kReadChunk];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      atEnd = n == 0;
      break;
    }
    out.append(buf, std::min(static_cast<size_t>(n), kMaxVersionOutput - out.size()));
  }
  // The run itself has no time limit: a process that closed its output
  // early is waited for to the end.
  if (ended == Ended::notYet) ended = reap(pid, true);
  if (!atEnd || ended != Ended::zero) return std::nullopt;
  return out;
}

// Waits, within kExitLimit, until every process in pids has finished
// exiting. A process no longer shows its program while it is exiting, yet
// until it is done its program file cannot be written.
void awaitExit(const std::vector<int32_t>& pids) {
  const auto deadline = Clock::now() + kExitLimit;
  for (int32_t pid : pids) {
    while (!hasExited(kProcDir, pid) && Clock::now() < deadline) std::this_thread::sleep_for(kExitStep);
  }
}

}  // namespace

bool hasExited(const std::string& procDir, int32_t pid) {
  const std::string path = procDir + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;  // gone, or nothing to wait for that can be seen
  char buf[kStatPrefix];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  // The name may hold any byte, ")" included; the state follows the last ")".
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

std::string installedVersion(const platform::Platform& p) {
  const std::string path = platform::DaemonPath(p);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  UniqueFd readEnd(aboveStdio(fds[0]));
  UniqueFd writeEnd(aboveStdio(fds[1]));
  if (!readEnd || !writeEnd) return "";
  auto pid = spawn(path, {"-version"}, writeEnd.get(), false);
  writeEnd.reset();  // the child's copy alone keeps the pipe open
  if (!pid) return "";
  auto out = collect(*pid, readEnd.get());
  if (!out) return "";
  return std::string(trimSpace(*out));
}

void stop(const platform::Platform& p) {
  const std::string path = platform::DaemonPath(p);
  std::vector<int32_t> pids = install::FindPIDs(kProcDir, path);
  if (pids.empty()) return;
  say("stopping " + std::to_string(pids.size()) + " running daemon(s)");
  for (int32_t pid : pids) ::kill(pid, SIGTERM);

  for (int look = 0; look < kStopLooks; ++look) {
    if (install::FindPIDs(kProcDir, path).empty()) {
      awaitExit(pids);
      return;
    }
    std::this_thread::sleep_for(kStopStep);
  }
  say("a daemon did not stop in ten seconds; killing it");
  std::vector<int32_t> killed = install::FindPIDs(kProcDir, path);
  for (int32_t pid : killed) ::kill(pid, SIGKILL);
  awaitExit(killed);
}

Result<void> start(const platform::Platform& p, const std::string& serviceScript) {
  if (p.Kind == "openwrt") {
    // A script that is missing or fails leaves the start to us.
    auto pid = spawn(serviceScript, {"start"}, -1, false);
    if (pid && reap(*pid, true) == Ended::zero) {
      say("started through procd");
      return {};
    }
  }

  const std::string path = platform::DaemonPath(p);
  // Never waited for: it is meant to outlive the installer.
  if (auto pid = spawn(path, {}, -1, true); !pid) {
    return failWrap("start " + path, pid.error());
  }
  std::this_thread::sleep_for(kStayUp);
  if (install::FindPIDs(kProcDir, path).empty()) {
    return fail("the daemon started and exited immediately; run " + path +
                " by hand to see what it says");
  }
  say("daemon running");
  return {};
}

}  // namespace varo::cmd
