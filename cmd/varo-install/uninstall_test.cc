/*
 * Runs remove on a device laid out in a temporary directory and compares the printed lines, the
 * files left and the mount calls with what is expected. Installed builds the full device that
 * three of the tests start from, and its two text methods give the output a removal ends with.
 * FakeMount records the remounts where a test can reach one. Covered are a full removal and its
 * repeat, the closing message, scripts that are passed over, and a script that cannot be written.
 */
#include "cmd/varo-install/uninstall.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "cmd/varo-install/device_testing.h"

extern char** environ;

namespace varo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace devtest;

const std::string kOwnLines = "#!/bin/sh\n# the device's own start-up lines\necho hello\n";

// A device with everything installed: the daemon, its link, a program that
// is a link to a file elsewhere, one that is an empty directory, the
// configuration and a boot script holding the start-up block.
struct Installed {
  // Members are initialised in this order: p is built from dir, and bin from p.
  TempDir dir;
  profile::Platform p = deviceIn(dir);
  std::string bin = profile::BinDir(p);

  Installed() {
    // A real program, so that a test can start it from the installed path as the daemon.
    fs::copy_file("/bin/sleep", bin + "/varod");
    fs::create_symlink("varod", bin + "/varo");
    spit(dir / "elsewhere", "not ours\n");
    fs::create_symlink(dir / "elsewhere", bin + "/fennet");
    // A directory takes the rmdir branch of removeEntry, which needs it to be empty.
    fs::create_directory(bin + "/lomart-gate");
    fs::create_directories(dirName(p.ConfigPath));
    spit(p.ConfigPath, "{}\n");
    spit(p.AutorunScript, kOwnLines + block(p));
  }

  std::string removedLines() const {
    std::string lines;
    // Same order as kPrograms, since the output is compared as one string.
    for (const char* name : {"varo", "varod", "fennet", "lomart-gate"}) {
      lines += "   removed " + bin + "/" + name + "\n";
    }
    return lines;
  }
  std::string lastLines() const {
    return "   \n   removed. The configuration is still at " + p.ConfigPath + "\n";
  }

 private:
  static std::string dirName(const std::string& path) { return fs::path(path).parent_path(); }
};

TEST(Remove, TakesEverythingOffAndKeepsTheConfiguration) {
  Installed device;
  FakeMount mount(device.dir);
  // A running daemon: stopped first, before its program goes.
  pid_t daemon;
  std::string daemonPath = device.bin + "/varod";
  char* argv[] = {daemonPath.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&daemon, daemonPath.c_str(), nullptr, nullptr, argv, environ), 0);

  ::testing::internal::CaptureStdout();
  auto ok = remove(device.p);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::kill(daemon, SIGKILL);  // in case it was not stopped
  int status = 0;
  ::waitpid(daemon, &status, 0);

  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(out, "   stopping 1 running daemon(s)\n   boot hook removed from " + device.p.AutorunScript +
                     "\n" + device.removedLines() + device.lastLines());
  // sleep dies of the SIGTERM that stops it; had remove left it running, the status would show the
  // SIGKILL from above instead.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(slurp(device.p.AutorunScript), kOwnLines);
  EXPECT_EQ(mount.calls(), "-o remount,rw " + device.p.RemountPath + "\n");
  EXPECT_TRUE(listDir(device.bin).empty());
  EXPECT_EQ(slurp(device.dir / "elsewhere"), "not ours\n");
  EXPECT_EQ(slurp(device.p.ConfigPath), "{}\n");

  // Once more: nothing left to remove, and the script is not touched.
  struct stat before = statOf(device.p.AutorunScript);
  ::testing::internal::CaptureStdout();
  ok = remove(device.p);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(out, device.lastLines());
  // A rewrite puts a new file in the script's place, so an unchanged inode number shows that
  // nothing was written.
  EXPECT_EQ(statOf(device.p.AutorunScript).st_ino, before.st_ino);
}

TEST(Remove, NamesWhereTheConfigurationStays) {
  for (bool uci : {false, true}) {
    SCOPED_TRACE(uci ? "UCI" : "file");
    TempDir dir;
    profile::Platform p = deviceIn(dir);
    // A kind other than OpenWrt keeps remove away from kKeepList, an absolute path outside the
    // temporary directory.
    p.Kind = profile::DeviceKind::Generic;
    p.UCI = uci;
    // Empty paths skip the boot script and the remount, so no fake mount is needed here.
    p.AutorunScript = "";
    p.RemountPath = "";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(remove(p));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "   \n   removed. The configuration is still at " +
                  (uci ? std::string("/etc/config/varo (UCI)") : p.ConfigPath) + "\n");
  }
}

TEST(Remove, LeavesAScriptWithoutTheBlockOrUnreadableAlone) {
  const struct {
    const char* name;
    void (*setup)(const std::string& script);
  } cases[] = {
      {"no block", [](const std::string& script) { spit(script, kOwnLines); }},
      {"missing", [](const std::string& script) { fs::remove(script); }},
      {"a directory", [](const std::string& script) {
         fs::remove(script);
         fs::create_directory(script);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed device;
    FakeMount mount(device.dir);
    c.setup(device.p.AutorunScript);
    struct stat before {};
    bool exists = ::lstat(device.p.AutorunScript.c_str(), &before) == 0;

    ::testing::internal::CaptureStdout();
    auto ok = remove(device.p);
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(out, device.removedLines() + device.lastLines());
    if (exists) {
      struct stat after = statOf(device.p.AutorunScript);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    } else {
      EXPECT_FALSE(fs::exists(device.p.AutorunScript));
    }
  }
}

TEST(Remove, AScriptThatCannotBeWrittenStopsTheRemoval) {
  Installed device;
  FakeMount mount(device.dir);
  std::vector<std::string> programs = listDir(device.bin);
  std::string script = slurp(device.p.AutorunScript);

  ::testing::internal::CaptureStdout();
  Result<void> ok;
  {
    // What gets written is the script without its block, which is kOwnLines: 55 bytes against a
    // limit of 27. Both attempts break off, while the 16-byte line in the fake mount's log still
    // fits.
    FileSizeLimit limit(kOwnLines.size() / 2);
    ok = remove(device.p);
  }
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().message.starts_with("write ")) << ok.error().message;
  EXPECT_TRUE(ok.error().message.ends_with(": file too large")) << ok.error().message;
  EXPECT_EQ(out, "");
  // The script is dealt with before the programs, so the early return leaves them in place.
  EXPECT_EQ(listDir(device.bin), programs);
  EXPECT_EQ(slurp(device.p.AutorunScript), script);
  // The one remount is the script's own, for "/"; the platform's never came.
  EXPECT_EQ(mount.calls(), "-o remount,rw /\n");
}

}  // namespace
}  // namespace varo::cmd
