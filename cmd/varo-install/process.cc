#include "cmd/varo-install/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "internal/base/files.h"

extern char** environ;

namespace varo::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr const char* kNullDevice = "/dev/null";
// Waiting is done in fixed steps: short enough that a child that ends at
// once costs next to nothing, long enough to cost no noticeable processor.
constexpr auto kWaitStep = 5ms;
// How often a running child is looked at while its output is read.
constexpr auto kOutputPoll = 100ms;
// A process that a run left behind may hold the captured output open; once
// the run itself has exited, the output must end within this.
constexpr auto kDrainLimit = 5s;
// A killed child normally ends at once; one stuck in the kernel is left to
// be reaped by init after the installer, rather than waited for.
constexpr auto kReapLimit = 5s;
// What is kept of a captured output; the rest is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;
constexpr size_t kReadChunk = 4096;
// Enough of /proc/PID/stat to hold the process state: the id, the name of at
// most 15 bytes in parentheses, and the state letter.
constexpr size_t kStatPrefix = 64;

// How a started child is cut off from the installer: a process group of its
// own, so that it can be killed with everything it started, or a session.
enum class Detach { group, session };

// Moves fd above the three standard streams (close-on-exec), so that setting
// up a child's streams cannot overwrite it.
int aboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Starts the command; its standard output is stdoutFd when one is given.
Result<pid_t> spawn(const Command& c, int stdoutFd, Detach detach) {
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
  if (detach == Detach::session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = c.args;
  args.insert(args.begin(), c.program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = c.searchPath ? ::posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(), environ)
                         : ::posix_spawn(&pid, c.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return failSys("exec", c.program, err);
  return pid;
}

// Whether the child pid has exited, leaving it unreaped: while it is a
// zombie its id, and so its process group, cannot be taken by another.
// A child that cannot be waited for counts as exited.
bool exitedNow(pid_t pid) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;
  }
}

// Waits until the child pid has exited (unreaped), or until deadline.
bool exitedBy(pid_t pid, Clock::time_point deadline) {
  while (!exitedNow(pid)) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, deadline - now));
  }
  return true;
}

// Reaps the child pid. With kill, first kills its process group: the child
// and whatever it started there. A child that cannot be waited for cannot
// be known to have succeeded.
Ended finish(pid_t pid, bool kill, int* waitStatus = nullptr) {
  if (kill) {
    ::kill(-pid, SIGKILL);
    if (!exitedBy(pid, Clock::now() + kReapLimit)) return Ended::overTime;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Ended::otherwise;
  }
  if (waitStatus != nullptr) *waitStatus = status;
  if (kill) return Ended::overTime;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ended::zero : Ended::otherwise;
}

}  // namespace

Result<pid_t> startDetached(const Command& c) { return spawn(c, -1, Detach::session); }

Ended runFor(const Command& c, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pid = spawn(c, -1, Detach::group);
  if (!pid) return Ended::otherwise;
  // What a run that ended in time left running in its group (a service
  // started in the background) is not the installer's to end.
  return finish(*pid, !exitedBy(*pid, deadline));
}

std::optional<std::string> capture(const Command& c, milliseconds limit) {
  Captured run = captureRun(c, limit);
  if (run.ended != Ended::zero) return std::nullopt;
  return std::move(run.out);
}

Captured captureRun(const Command& c, milliseconds limit) {
  const auto runDeadline = Clock::now() + limit;
  Captured run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.startError = systemError("pipe", "", errno);
    return run;
  }
  UniqueFd readEnd(aboveStdio(fds[0]));
  UniqueFd writeEnd(aboveStdio(fds[1]));
  if (!readEnd || !writeEnd) {
    run.startError = systemError("pipe", "", errno);
    return run;
  }
  auto pid = spawn(c, writeEnd.get(), Detach::group);
  writeEnd.reset();  // the child's copy alone keeps the pipe open
  if (!pid) {
    run.startError = pid.error();
    return run;
  }

  std::string out;
  bool exited = false;
  bool atEnd = false;
  auto deadline = runDeadline;
  while (!atEnd) {
    if (!exited && exitedNow(*pid)) {
      exited = true;
      deadline = Clock::now() + kDrainLimit;
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd pfd{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<milliseconds>(kOutputPoll, left).count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[kReadChunk];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      atEnd = n == 0;
      break;
    }
    out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - out.size()));
  }
  // A run that closed its output early still has to exit within its limit.
  if (!exited) exited = exitedBy(*pid, runDeadline);
  run.ended = finish(*pid, !exited || !atEnd, &run.status);
  run.out = std::move(out);
  return run;
}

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

void awaitExit(const std::vector<int32_t>& pids, milliseconds limit) {
  constexpr const char* kProcDir = "/proc";
  const auto deadline = Clock::now() + limit;
  for (int32_t pid : pids) {
    while (!hasExited(kProcDir, pid)) {
      const auto now = Clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, deadline - now));
    }
  }
}

}  // namespace varo::cmd
