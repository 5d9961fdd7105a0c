#include "internal/switchover/phases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/archive/unpack.h"
#include "internal/base/replace.h"
#include "internal/switchover/stage.h"
#include "tests/support/scratch_prefix.h"

namespace varo::switchover {
namespace {

namespace t = testing;
using Tree = std::map<std::string, std::string>;
using Op = std::function<Result<void>()>;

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
// steps sync before they go on); where failAt is given, the failAt-th call
// before it fails with an I/O error instead of being made. True when op ran
// to its end first; made counts the calls it entered.
bool runCut(const Op& op, int cut, int failAt = 0, int* made = nullptr) {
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
  bool inCall = false, failing = false;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run failed without a cut";
      if (made) *made = entered;
      return true;
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    if (!inCall && ++entered == cut) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
#if defined(__x86_64__)
    // No call is made at all (the kernel answers ENOSYS), and its answer is
    // made EIO on the way back. Neither the child's exit nor the break of
    // its heap (whose answer is an address, not an error) is a step to fail.
    if (!inCall && entered == failAt) failing = true;
    if (failing) {
      user_regs_struct regs;
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (regs.orig_rax == SYS_exit_group || regs.orig_rax == SYS_brk) {
        failing = false;
      } else {
        (inCall ? regs.rax : regs.orig_rax) = inCall ? static_cast<unsigned long long>(-EIO) : -1ULL;
        ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
        failing = !inCall;
      }
    }
#endif
    inCall = !inCall;
  }
}

// How an install ends when nothing cuts it.
enum class Way {
  Upgrade,    // switched in, the new daemon stays up
  Bad,        // switched in, the new daemon exits at once: put back
  OneByOne,   // both do not fit: replaced file by file
};

// A release on disk (a daemon, a file, a file only it has, the command-line
// link and a boot script) and a new one to install over it (the daemon and
// the file replaced, two new files, one in new directories). The daemon is
// a file that says what runs: "stopped", or "running" and the content of
// the daemon program it was started from.
class PhasesTest : public t::ScratchPrefix {
 protected:
  void SetUp() override {
    ScratchPrefix::SetUp();
    places = Places{{prefix}};
    daemon = root + "/daemon";
    for (const char* what : {"bad daemon", "new daemon"}) {
      writeBundle(t::dir("bin/") + t::file("bin/varod", what, 0755) + t::file("bin/a", "new a", 0600) +
                  t::file("new/dir/c", "c") + t::file("bin/d", "d"));
      ASSERT_EQ(::rename(bundle.c_str(), bundleOf(what).c_str()), 0);
    }
    hands = {
        .stop = [this] { said(daemon, "stopped"); },
        .start = [this]() -> Result<void> {
          const std::string program = this->program();
          if (program == "bad daemon") return fail("the daemon started and exited immediately");
          said(daemon, "running " + program);
          return {};
        },
        .running = [this] { return readFile(daemon).value_or("").starts_with("running"); },
        .wire = [this] { return wire(); },
        .changing = {},
    };
  }

  std::string bundleOf(const std::string& what) const { return root + "/" + what.substr(0, 3) + ".tar.gz"; }

  // Said again where a failed call kept it from being said: the daemon's
  // state is the fake's, never the install's to lose.
  static void said(const std::string& path, const std::string& text) {
    for (int tries = 0; tries < 3; ++tries) {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd && writeAll(fd.get(), text, path)) return;
    }
  }

  std::string program() const {
    for (int tries = 0;; ++tries) {
      auto data = readFile(at("bin/varod"));
      if (data || tries == 2) return data.value_or("");
    }
  }

  void oldRelease() {
    ASSERT_TRUE(removeAll(prefix));
    put("bin/varod", "old daemon", 0755);
    put("bin/a", "old a");
    put("share/only-old", "kept");
    put("boot/boot.sh", "boot old", 0755);
    ASSERT_EQ(::symlink("varod", at("bin/varo").c_str()), 0);
    said(daemon, "running old daemon");
  }

  // What the wiring does after the switch: the link made anew, the boot
  // script replaced, a file it had not made before.
  Result<void> wire() {
    const std::string temp = tempBeside(at("bin/varo"));
    if (::symlink("varod", temp.c_str()) != 0 || ::rename(temp.c_str(), at("bin/varo").c_str()) != 0) {
      return failSys("link", at("bin/varo"), errno);
    }
    if (auto ok = replaceFile(at("boot/boot.sh"), "boot new", 0755, Permissions::Exact); !ok) return ok;
    return replaceFile(at("bin/wired"), "wired", 0644, Permissions::Exact);
  }

  // An install as the run takes it: the staging (in the journal of an
  // install that never finished, when there is one), then the switch, or
  // the replacement file by file.
  Result<void> install(Way way) {
    auto cut = FindCut(journal, places);
    if (!cut) return fail(cut.error());
    const bool over = *cut && (*cut)->phase == Phase::Replacing;
    auto w = over ? JournalWriter::reopen(journal, places)
                  : JournalWriter::create(journal, {"00000000000000bb", "1.0.0", "1.1.0"}, places);
    if (!w) return fail(w.error());
    if (over) {
      if (auto ok = w->enter(Phase::Staging); !ok) return ok;
    }
    for (const char* kept : {"bin/varo", "boot/boot.sh", "bin/wired"}) {
      if (auto ok = KeepForRollback(*w, at(kept)); !ok) return ok;
    }
    const std::string from = bundleOf(way == Way::Bad ? "bad daemon" : "new daemon");
    UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    auto staged = Stage(fd.get(), {.bundlePath = from, .prefix = prefix, .daemon = at("bin/varod"), .config = {}}, *w);
    if (!staged) return fail(staged.error());
    if (way != Way::OneByOne && !over) {
      const Ended ended = SwitchOver(journal, places, hands, true);
      // The bad release's switch is meant to fail.
      return way == Way::Bad ? Result<void>() : ended.result;
    }
    if (auto back = PutBack(journal, places); !back) return fail(back.error());
    return ReplaceOneByOne(journal, places, hands, [&] {
             if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Result<void>(fail("lseek"));
             return archive::UnpackOpen(fd.get(), from, prefix);
           })
        .result;
  }

  // What the next run does first, with the production dispatch.
  Result<void> recover() {
    auto cut = FindCut(journal, places);
    if (!cut) return fail(cut.error());
    if (!*cut) return {};
    const Recovered r = Recover(**cut, hands);
    if (!r.files) return fail(r.files.error());
    if (*r.files) return fail(**r.files);
    return r.daemon;
  }

  // The prefix and the daemon, which has to run the program in place.
  Tree state() {
    Tree all = tree();
    all["daemon"] = readFile(daemon).value_or("?");
    return all;
  }

  // The old release with its daemon, and the new one with its daemon.
  Tree before() {
    oldRelease();
    return state();
  }
  Tree after() {
    oldRelease();
    EXPECT_TRUE(install(Way::Upgrade));
    return state();
  }

  Places places;
  std::string daemon;
  Hands hands;
};

struct WayCase {
  const char* name;
  Way way;
  size_t phases;  // the phases a cut may find
  bool again;     // the next run is cut too
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

// Under the sanitizers a system call costs many times what it does in the
// plain build, where every one is cut: there the cuts step over some, to
// keep each test inside its time limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCutStep = 2;
#else
constexpr int kCutStep = 1;
#endif

class EveryCut : public PhasesTest, public ::testing::WithParamInterface<WayCase> {
 protected:
  // The next run, and where the files were replaced one by one, the
  // install it then makes.
  Result<void> nextRun() {
    if (auto ok = recover(); !ok) return ok;
    // Before any install: on a flash too full for a second release, what
    // the cut left would keep the next one from fitting.
    for (const auto& [path, what] : tree()) {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (isReplaceTemp(name) || name.find(".varo-old-") != std::string::npos) {
        return fail(path + " outlived the recovery");
      }
    }
    auto cut = FindCut(journal, places);
    if (cut && *cut && (*cut)->phase == Phase::Replacing) return install(Way::OneByOne);
    return {};
  }

  // The install cut at its cut-th system call, its failAt-th failing when
  // given; the phase its journal is left in, if any.
  std::optional<Phase> cutInstall(int cut, bool& ran, int failAt = 0) {
    oldRelease();
    ran = runCut(
        [&] {
          auto ok = install(GetParam().way);
          // An install may fail where a call did.
          return failAt > 0 ? Result<void>() : ok;
        },
        cut, failAt);
    auto found = FindCut(journal, places);
    EXPECT_TRUE(found) << found.error().message;
    if (!found || !*found) return std::nullopt;
    return (*found)->phase;
  }

  // Whole: the release from before until the switch is done, the one
  // installed after; without a journal, either.
  void expectWhole(const std::optional<Phase>& in, const Tree& old, const Tree& ended) {
    const Tree got = state();
    if (!in) {
      if (got != old) {
        EXPECT_EQ(got, ended);
      }
      return;
    }
    const bool forward = *in == Phase::Done || *in == Phase::Replacing;
    EXPECT_EQ(got, forward ? ended : old) << "cut in " << phaseWord(*in);
  }
};

// Each way of an install, cut at each of its system calls and then taken
// up by the next run, ends with one release whole (the old one before the
// switch is done, the new one after), its daemon running, and nothing of
// the install left (the prefix holds no other name); the same when the
// next run too is cut anywhere, after a cut in the middle of each phase,
// and the one after it goes on. Where the files were replaced one by one,
// the next run installs again.
TEST_P(EveryCut, EndsWhole) {
  if (!canTrace()) GTEST_SKIP() << "a child process cannot be traced here";
  const Tree old = before(), upgraded = after();
  ASSERT_EQ(upgraded.at("daemon"), "running new daemon");
  ASSERT_FALSE(upgraded.contains(".journal"));
  const WayCase& w = GetParam();
  const Tree ended = w.way == Way::Bad ? old : upgraded;
  std::map<Phase, std::vector<int>> byPhase;
  int cut = 1;
  for (bool ran = false; !ran; cut += kCutStep) {
    SCOPED_TRACE("cut at system call " + std::to_string(cut));
    const std::optional<Phase> in = cutInstall(cut, ran);
    if (ran) break;
    if (in) byPhase[*in].push_back(cut);
    if (w.again) continue;
    auto next = nextRun();
    ASSERT_TRUE(next) << next.error().message;
    expectWhole(in, old, ended);
    if (HasFailure()) return;
  }
  EXPECT_GT(cut, 50) << "the install made system calls";
  EXPECT_EQ(byPhase.size(), w.phases) << "phases cut in";
  if (!w.again) return;

  for (const auto& [phase, cuts] : byPhase) {
    const int first = cuts[cuts.size() / 2];
    for (int second = 1;; second += kCutStep) {
      SCOPED_TRACE("cut at " + std::to_string(first) + " in " + std::string(phaseWord(phase)) +
                   ", then the next run at " + std::to_string(second));
      bool ran = false;
      // The phase found again: under the sanitizers the same cut may fall
      // a call or two apart.
      const std::optional<Phase> in = cutInstall(first, ran);
      ASSERT_FALSE(ran);
      const bool done = runCut([&] { return nextRun(); }, second);
      auto next = nextRun();
      ASSERT_TRUE(next) << next.error().message;
      expectWhole(in, old, ended);
      if (HasFailure() || done) break;
    }
  }
}

// An I/O error at any system call of each way of an install, and a cut a
// few calls after it, leave the next run the same to do: one release whole,
// its daemon running, nothing of the install left.
class FailedCall : public EveryCut {};

TEST_P(FailedCall, ThenACutEndsWhole) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "calls are made to fail on x86-64 only";
#endif
  if (!canTrace()) GTEST_SKIP() << "a child process cannot be traced here";
  const Tree old = before(), upgraded = after();
  const Tree ended = GetParam().way == Way::Bad ? old : upgraded;
  int calls = 0;
  oldRelease();
  ASSERT_TRUE(runCut([&] { return install(GetParam().way); }, INT_MAX, 0, &calls));
  for (int failAt = 1; failAt <= calls; failAt += kCutStep) {
    const int later = 3 + (failAt % 4) * 12;
    SCOPED_TRACE("call " + std::to_string(failAt) + " failed, cut " + std::to_string(later) + " calls later");
    bool ran = false;
    const std::optional<Phase> in = cutInstall(failAt + later, ran, failAt);
    auto next = nextRun();
    ASSERT_TRUE(next) << next.error().message;
    expectWhole(in, old, ended);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryCut,
                         ::testing::Values(WayCase{"Upgrade", Way::Upgrade, 4, false},
                                           WayCase{"UpgradeCutAgain", Way::Upgrade, 4, true},
                                           WayCase{"DaemonExitsAtOnce", Way::Bad, 3, false},
                                           WayCase{"DaemonExitsAtOnceCutAgain", Way::Bad, 3, true},
                                           WayCase{"FileByFile", Way::OneByOne, 2, false},
                                           WayCase{"FileByFileCutAgain", Way::OneByOne, 2, true}),
                         [](const ::testing::TestParamInfo<WayCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Ways, FailedCall,
                         ::testing::Values(WayCase{"Upgrade", Way::Upgrade, 4, false},
                                           WayCase{"DaemonExitsAtOnce", Way::Bad, 3, false},
                                           WayCase{"FileByFile", Way::OneByOne, 2, false}),
                         [](const ::testing::TestParamInfo<WayCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varo::switchover
