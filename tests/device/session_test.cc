// Runs driven by a program over a session that may drop: the one JSON
// object of -json, the status file beside the lock, and signals that never
// leave the device without its daemon.
#include <nlohmann/json.hpp>

#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using nlohmann::json;

// signal_at NAME SIG TEXT ARGS...: runs the installer and sends it SIG as
// soon as a line holding TEXT appears on its output, then lets it finish.
const char* const kSignalAt = R"(signal_at() {
  local name=$1 sig=$2 text=$3 line pid
  shift 3
  : >"$R/$name.out"
  coproc RUN { exec "$VARO" "$@" 2>"$R/$name.err"; }
  pid=$RUN_PID
  while IFS= read -r line <&"${RUN[0]}"; do
    printf '%s\n' "$line" >>"$R/$name.out"
    if [[ $line == *"$text"* ]]; then kill -"$sig" "$pid"; break; fi
  done
  cat <&"${RUN[0]}" >>"$R/$name.out"
  wait "$pid"; echo $? >"$R/$name.rc"
  leftovers >"$R/$name.left"
}
)";

json parsed(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

using Session = DeviceTest;

TEST_F(Session, JsonIsOneObjectAndNothingElse) {
  std::string older = publish({"0.9.0"});
  std::string good = publish({"1.1.0"});
  std::string bad = publish({"1.2.0", "exitnow"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "inst check -json -check -base " + good + "\n"
                      "inst older -json -base " + older + "\n"
                      "inst install -json -base " + good + "\n"
                      "record status cat /var/run/varo-install/varo-install.json\n"
                      "inst same -json -base " + good + "\n"
                      "inst back -json -base " + bad + "\n"
                      "inst uninstall -json -uninstall\n"
                      "inst usage -json -bogus\n"));

  struct Case {
    const char* name;
    int rc;
    const char* outcome;
    json installed, release, running;
    bool rolledBack;
    bool error;
  };
  const Case cases[] = {
      {"check", 0, "available", "1.0.0", "1.1.0", "1.0.0", false, false},
      {"older", 1, "older", "1.0.0", "0.9.0", "1.0.0", false, true},
      {"install", 0, "installed", "1.0.0", "1.1.0", "1.1.0", false, false},
      {"same", 0, "up-to-date", "1.1.0", "1.1.0", "1.1.0", false, false},
      {"back", 1, "failed", "1.1.0", "1.2.0", "1.1.0", true, true},
      {"uninstall", 0, "uninstalled", "1.1.0", nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    json j = parsed(r.out);
    EXPECT_EQ(j["ok"], c.rc == 0);
    EXPECT_EQ(j["outcome"], c.outcome);
    EXPECT_EQ(j["device"], "generic");
    EXPECT_EQ(j["installed"], c.installed);
    EXPECT_EQ(j["release"], c.release);
    EXPECT_EQ(j["running"], c.running);
    EXPECT_EQ(j["rolled_back"], c.rolledBack);
    EXPECT_EQ(j["error"].is_null(), !c.error) << j.dump();
    if (c.error) {
      EXPECT_EQ(j["error"]["retry"], false);
    }
  }
  // The status file holds what the run printed.
  EXPECT_EQ(parsed(dev.recorded("status")), parsed(dev.result("install").out));
  json back = parsed(dev.result("back").out);
  EXPECT_NE(back["error"]["message"].get<std::string>().find("1.1.0 was put back"), std::string::npos) << back;
  // A bad command line is not a run.
  Outcome usage = dev.result("usage");
  EXPECT_EQ(usage.rc, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("flag provided but not defined: -bogus"), std::string::npos);
}

// The status file as docs/json.md reads it with nothing but a shell: a
// status that says "running" while no varo-install runs under its pid is a
// run that ended without a result.
const char* const kReadStatus = R"sh(read_status() {
  local s pid
  s=/var/run/varo-install/varo-install.json
  pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$s")
  if grep -q '"outcome":"running"' "$s" && [ "$(cat /proc/$pid/comm 2>/dev/null)" != varo-install ]; then
    echo "ended without a result"
  else
    sed -n 's/.*"outcome":"\([a-z-]*\)".*/\1/p' "$s"
  fi
}
)sh";

// A run killed outright leaves its status as running, with its pid: read
// while it runs, that is so; once it is gone, both a reader and the next
// run take it as ended without a result, and the next run's status
// replaces it.
TEST_F(Session, AKilledRunIsReadAsEnded) {
  std::string release = publish({.version = "1.1.0", .padding = 16 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  ASSERT_TRUE(dev.run(std::string(kReadStatus) +
                      "start_daemon\n"
                      "coproc RUN { exec \"$VARO\" -base " + release + " 2>/dev/null; }\n"
                      "run=$RUN_PID\n"
                      "while IFS= read -r line <&\"${RUN[0]}\"; do\n"
                      "  case $line in *downloading*) break ;; esac\n"
                      "done\n"
                      "kill -STOP $run\n"
                      "record while read_status\n"
                      "kill -KILL $run\n"
                      "wait $run || true\n"
                      "record status cat /var/run/varo-install/varo-install.json\n"
                      "record after read_status\n"
                      "inst next -base " + release + "\n"
                      "record next-status cat /var/run/varo-install/varo-install.json\n"));
  json j = parsed(dev.recorded("status"));
  EXPECT_EQ(j["outcome"], "running");
  EXPECT_GT(j["pid"].get<int>(), 0);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(dev.recorded("while"), "running\n") << "read while the run was there";
  EXPECT_EQ(dev.recorded("after"), "ended without a result\n");

  Outcome next = dev.result("next");
  EXPECT_EQ(next.rc, 0) << next.out << next.err;
  EXPECT_TRUE(next.out.starts_with(said({kGeneric, "the run before this one (process " +
                                                       std::to_string(j["pid"].get<int>()) +
                                                       ") ended without a result"})))
      << next.out;
  json after = parsed(dev.recorded("next-status"));
  EXPECT_EQ(after["outcome"], "installed");
  EXPECT_NE(after["pid"], j["pid"]);
}

// What the run knows of the device is in its JSON whatever ends it: the
// installed daemon's version and whose daemon runs, after a release that
// cannot be found and when another run holds the lock.
TEST_F(Session, TheJsonSaysWhatIsKnown) {
  std::string missing = publish({"1.1.0"}) + "nothing-here/";
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "inst lookup -json -base " + missing + "\n"
                      "mkdir -p /var/run/varo-install\n"
                      "exec 9>/var/run/varo-install/varo-install.lock\n"
                      "flock -n 9\n"
                      "inst locked -json -base " + missing + "\n"
                      "inst locked-uninstall -json -uninstall\n"
                      "exec 9>&-\n"));
  struct Case {
    const char* name;
    const char* error;  // the start of the message
    bool retry;
  };
  const Case cases[] = {
      {"lookup", "", false},
      {"locked", "another varo-install run is in progress", true},
      {"locked-uninstall", "another varo-install run is in progress", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.rc, 1);
    json j = parsed(r.out);
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["installed"], "1.0.0") << j;
    EXPECT_EQ(j["running"], "1.0.0") << j;
    EXPECT_EQ(j["release"], nullptr);
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.error)) << j;
    EXPECT_EQ(j["error"]["retry"], c.retry) << j;
  }
}

// Ctrl-C or SIGTERM before the stop ends the run with the daemon untouched;
// between the stop and the start it waits until the daemon runs again.
TEST_F(Session, SignalsNeverLeaveTheDeviceWithoutItsDaemon) {
  std::string release = publish({.version = "1.1.0", .padding = 16 << 20});
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* sig;
    const char* at;
    bool installed;
    const char* err;
  };
  const Case cases[] = {
      {"INT", "downloading", false, "\n!! interrupted\n"},
      {"TERM", "signature and checksum verified", false, "\n!! interrupted\n"},
      {"TERM", "unpacking into", true, "\n!! interrupted once 1.1.0 was installed and its daemon started\n"},
      {"INT", "stopping 1 running daemon(s)", true, "\n!! interrupted once 1.1.0 was installed and its daemon started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sig) + " at " + c.at);
    Device dev("generic");
    dev.seedDaemon("1.0.0");
    ASSERT_TRUE(dev.run(std::string(kSignalAt) +
                        "start_daemon\n"
                        "record before daemons\n"
                        "signal_at run " + c.sig + " '" + c.at + "' -base " + release + "\n"
                        "record after daemons\n"
                        "record version $DAEMON -version\n"
                        "record staged sh -c 'ls -a /usr/local/bin | grep -e varo-new -e varo-old || true'\n"));
    Outcome r = dev.result("run");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.left, "");
    EXPECT_NE(dev.recorded("after"), "") << "no daemon runs";
    EXPECT_EQ(dev.recorded("after") == dev.recorded("before"), !c.installed);
    EXPECT_EQ(dev.recorded("version"), c.installed ? "1.1.0\n" : "1.0.0\n");
    EXPECT_EQ(dev.recorded("staged"), "");
  }
}

// A reader that goes away, or a terminal that closes, ends nothing.
TEST_F(Session, AClosedPipeOrTerminalEndsNothing) {
  std::string release = publish({.version = "1.1.0", .padding = 16 << 20});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  // The terminal: a pseudo-terminal whose far end closes once the daemon
  // is being stopped, which hangs up the installer's session.
  const std::string pty =
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[1], sys.argv[1:])\n"
      "seen = b''\n"
      "while b'stopping' not in seen:\n"
      "    seen += os.read(fd, 4096)\n"
      "os.close(fd)\n"
      "print(os.waitpid(pid, 0)[1] >> 8)\n";
  dev.seed("/root/hangup.py", pty);
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "set +e; $VARO -base " + release + " | head -n 1 >/dev/null; echo ${PIPESTATUS[0]} >$R/piperc.out; set -e\n"
                      "record pipe-version $DAEMON -version\n"
                      "record pipe-status cat /var/run/varo-install/varo-install.json\n"
                      "record pty python3 /root/hangup.py $VARO -force -base " + release + "\n"
                      "record pty-pids daemons\n"
                      "record pty-status cat /var/run/varo-install/varo-install.json\n"));
  EXPECT_EQ(dev.recorded("piperc"), "0\n");
  EXPECT_EQ(dev.recorded("pipe-version"), "1.1.0\n");
  EXPECT_EQ(parsed(dev.recorded("pipe-status"))["outcome"], "installed");
  EXPECT_EQ(dev.recorded("pty"), "0\n");
  EXPECT_NE(dev.recorded("pty-pids"), "");
  EXPECT_EQ(parsed(dev.recorded("pty-status"))["outcome"], "installed");
}

}  // namespace
}  // namespace varo::device
