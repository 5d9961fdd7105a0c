#include "cmd/varo-install/daemon.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "cmd/varo-install/output.h"
#include "cmd/varo-install/process.h"
#include "internal/base/text.h"
#include "internal/install/install.h"

namespace varo::cmd {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProcDir = "/proc";
// The polite part of stopping: this many looks, at most this far apart.
constexpr int kStopLooks = 50;
constexpr auto kStopStep = 200ms;
// How long signalled daemons may take to end (a killed one included, which
// may first have to leave a system call).
constexpr auto kExitLimit = 5s;
// How long a started daemon must stay up to count as running.
constexpr auto kStayUp = 2s;
// A daemon answers -version at once; one that has not exited by then never
// will, and must not hold up the check, the install or -force for ever.
constexpr auto kVersionLimit = 10s;
// The service script only hands the start to procd; one that has not
// finished by then is stuck, and the daemon is started directly instead.
constexpr auto kServiceLimit = 60s;

// The signal's name in lower case ("illegal instruction").
std::string signalText(int sig) {
  std::string text = ::strsignal(sig);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string installedVersion(const profile::Platform& p) {
  const std::string path = profile::DaemonPath(p);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  auto out = capture({path, {"-version"}}, kVersionLimit);
  if (!out) return "";
  return std::string(trimSpace(*out));
}

Result<void> tryDaemon(const std::string& path, const std::string& name, const std::string& release) {
  const std::string who = "the daemon of release " + shownText(release) + " (" + shownText(name) + ")";
  const std::string unchanged = ", so nothing was changed";
  const char* const otherProcessor = "; it may be built for another processor or ABI than this device's";
  Captured run = captureRun({path, {"-version"}}, kVersionLimit);
  if (run.startError) {
    const int err = run.startError->errnum;
    // The installer's own memory ran out while it started the program:
    // nothing is known of the daemon.
    if (err == ENOMEM) return failWrap(who + " could not be started to ask its version" + unchanged, outOfMemory());
    return fail(who + " cannot run on this device (" + (err != 0 ? errnoText(err) : run.startError->message) + ")" +
                unchanged + (err == ENOEXEC ? otherProcessor : ""));
  }
  if (run.ended == Ended::overTime) {
    return fail(who + " did not answer -version within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kVersionLimit).count()) +
                " seconds" + unchanged);
  }
  if (WIFSIGNALED(run.status)) {
    const int sig = WTERMSIG(run.status);
    return fail(who + " was ended by signal " + std::to_string(sig) + " (" + signalText(sig) +
                ") when asked for its version" + unchanged + (sig == SIGILL || sig == SIGBUS ? otherProcessor : ""));
  }
  if (run.ended != Ended::zero) {
    return fail(who + " exited with status " + std::to_string(WEXITSTATUS(run.status)) +
                " when asked for its version" + unchanged);
  }
  // The answer is what every later run compares with the release it finds:
  // only the release's own text makes that run say it is installed, so a
  // text that reads as a version only loosely ("v1.1.0", "1.1.0-rc1") is as
  // wrong as another version.
  const std::string said(trimSpace(run.out));
  if (said != trimSpace(release)) {
    return fail(who + (said.empty() ? std::string(" printed no version") : " says it is version " + shownText(said)) +
                unchanged + "; a release and its daemon have to agree");
  }
  return {};
}

void stop(const profile::Platform& p) {
  const std::string path = profile::DaemonPath(p);
  std::vector<int32_t> pids = install::FindPIDs(kProcDir, path);
  if (pids.empty()) return;
  say("stopping " + std::to_string(pids.size()) + " running daemon(s)");
  for (int32_t pid : pids) ::kill(pid, SIGTERM);

  for (int look = 0; look < kStopLooks; ++look) {
    std::vector<int32_t> left = install::FindPIDs(kProcDir, path);
    if (left.empty()) {
      // A process no longer shows its program while it is exiting, yet
      // until it is done its program file cannot be written.
      awaitExit(pids, kExitLimit);
      return;
    }
    // The pause between looks ends early once the daemons seen have ended,
    // so that a daemon that stops at once costs no full step.
    awaitExit(left, kStopStep);
  }
  say("a daemon did not stop in ten seconds; killing it");
  std::vector<int32_t> killed = install::FindPIDs(kProcDir, path);
  for (int32_t pid : killed) ::kill(pid, SIGKILL);
  awaitExit(killed, kExitLimit);
}

Result<void> start(const profile::Platform& p, const std::string& serviceScript) {
  const std::string path = profile::DaemonPath(p);
  // A daemon that would not stop is no sign that this start worked.
  const std::vector<int32_t> before = install::FindPIDs(kProcDir, path);
  bool throughService = false;
  if (p.Kind == profile::DeviceKind::OpenWrt) {
    // A script that is missing or fails leaves the start to us.
    Ended ended = runFor({serviceScript, {"start"}}, kServiceLimit);
    throughService = ended == Ended::zero;
    if (ended == Ended::overTime) {
      say(serviceScript + " start did not finish in a minute; starting the daemon directly");
    }
  }
  // Never waited for: it is meant to outlive the installer.
  if (!throughService) {
    if (auto pid = startDetached({path, {}}); !pid) return failWrap("start " + path, pid.error());
  }

  // A service script hands the start on and exits at once, whatever the
  // daemon then does: it is watched like one started here.
  std::this_thread::sleep_for(kStayUp);
  std::vector<int32_t> now = install::FindPIDs(kProcDir, path);
  std::erase_if(now, [&](int32_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
  if (now.empty()) {
    const std::string byHand = "; run " + path + " by hand to see what it says";
    if (throughService) return fail("the daemon started by " + serviceScript + " start did not stay up" + byHand);
    return fail("the daemon started and exited immediately" + byHand);
  }
  say(throughService ? "started through procd" : "daemon running");
  return {};
}

}  // namespace varo::cmd
