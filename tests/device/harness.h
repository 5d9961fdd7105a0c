// Whole runs of the installer on a throwaway device: signed releases made
// with varo-release, served over loopback HTTP, and a device built by the
// device-run script (a mount and pid namespace, an overlay of /, a chroot).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace varo::device {

namespace fs = std::filesystem;
// In the tests below, testing:: is the test framework's; the scratch
// directory and the digest come from the support library.
namespace testing = ::testing;
using ::varo::testing::sha256Hex;
using ::varo::testing::TempDir;

// A finished program: its exit status (-1 when it did not exit normally)
// and its standard output and error, mixed.
struct Finished {
  int status = -1;
  std::string output;
};

// Runs argv[0] with the arguments, waiting at most limitSeconds; a program
// still running then is killed. Its standard input is the null device.
Finished runProgram(const std::vector<std::string>& argv, int limitSeconds = 60);

// Why device runs cannot be made here (not root, no namespaces, no overlay,
// a program not built), or empty when they can. Probed once per process.
std::string unavailable();

// The installer's expected standard output: each line indented by three
// spaces, as the installer prints its progress.
std::string said(std::initializer_list<std::string_view> lines);

// The device line of the generic profile.
inline constexpr const char* kGeneric = "device: plain Linux: configuration in /etc/varo/config.json";

// The installers under test, by the keys they trust: the test key alone,
// the test key and the next one (a rotation's middle), or the next key
// alone. They are the programs built here, or, when the environment's
// VARO_DEVICE_INSTALLERS names a directory, its varo-install-testkey,
// varo-install-bothkeys and varo-install-nextkey: another build of the
// installer, such as the device's own under emulation (scripts/armv7-check).
enum class Trusts { testKey, bothKeys, nextKey };
std::string installerTrusting(Trusts keys);

// A varo-testhttpd started with flags (its fault switches) serving dir, or
// a directory of its own when dir is empty; killed when it goes, its own
// directory and its log removed.
struct TestServer {
  explicit TestServer(const std::vector<std::string>& flags = {}, const fs::path& dir = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The address of path below the served directory.
  std::string url(const std::string& path, const std::string& scheme = "http") const;

  TempDir scratch{"varo-httpd-"};
  pid_t pid = -1;
  fs::path root;
  fs::path log;
  bool owned = false;
  int port = 0;
  std::string problem;  // why it did not start, or empty
};

// An entry added to a bundle as it is, after the others: a file, or a
// directory when type is '5'. Nothing checks that the entries agree.
struct Entry {
  std::string name;
  std::string content{};
  char type = '0';
};

// What goes into a bundle.
struct Bundle {
  std::string version;          // the version the installed daemon reports
  std::string mode = "normal";  // the test daemon's behaviour
  bool withLink = false;        // adds a symbolic link bin/varoctl -> varod
  int64_t padding = 0;          // adds bin/varo-pad of this many zero bytes, first
  // Adds after the regular files an entry no bundle may hold: "fifo"
  // (bin/fifo), "device" (bin/null) or "pax-global" (pax_global_header).
  std::string odd{};
  bool cutInFile = false;  // the archive ends in the middle of sbin/varod
  // The daemon programs' ELF header names a processor no device has.
  bool foreignMachine = false;
  std::vector<Entry> extra{};  // added after everything else, in order
};

// Makes a signed release of the bundle in dir (created): varo-armv7.tar.gz,
// manifest.json and manifest.sig, the manifest naming releaseVersion.
void makeRelease(const fs::path& dir, const Bundle& bundle, const std::string& releaseVersion);
inline void makeRelease(const fs::path& dir, const Bundle& bundle) {
  makeRelease(dir, bundle, bundle.version);
}

// Makes a signed release of the bundle on the loopback HTTP server of this
// process (started on first use) and returns its release address.
std::string publish(const Bundle& bundle, const std::string& releaseVersion);
inline std::string publish(const Bundle& bundle) { return publish(bundle, bundle.version); }

// One installer run recorded by the steps' inst function.
struct Outcome {
  std::string out, err;
  int rc = -1;
  std::string left;  // download directories found after the run
};

// A throwaway device of one profile: generic, openwrt, openwrt-noinit or
// vendor. Its directory is removed when it goes.
class Device {
 public:
  explicit Device(std::string profile, std::string installer = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Before the run: puts a file on the device with the given mode.
  void seed(const std::string& path, const std::string& content, mode_t mode = 0644);
  // Before the run: an installed daemon reporting version, not running.
  void seedDaemon(const std::string& version, const std::string& mode = "normal");
  // The size of the device's /tmp, as mount takes it (default 64m).
  void tmpSize(const std::string& size) { tmpSize_ = size; }

  // Runs the steps (a bash script, see device-run) on the device; true when
  // the harness and the steps' last command succeeded. Adds a failure with
  // the harness's output otherwise.
  bool run(const std::string& steps);

  Outcome result(const std::string& name) const;
  // What `record NAME ...` printed on standard output.
  std::string recorded(const std::string& name) const;

  // After the run, the device's files as the overlay holds them; a file
  // the run did not change reads from the host, which device paths avoid.
  fs::path at(const std::string& path) const;
  bool has(const std::string& path) const;
  std::string read(const std::string& path) const;
  std::optional<struct stat> info(const std::string& path) const;

  // No download directory anywhere after any run: none in /tmp at the end,
  // none under /online/varo, and none left by any single installer run.
  void expectNoDownloadDirs() const;

 private:
  std::string profile_;
  std::string installer_;
  std::string tmpSize_ = "64m";
  TempDir scratch_{"varo-device-"};
  fs::path dir_ = scratch_.path();
};

// The daemon's path on a profile.
std::string daemonPath(const std::string& profile);

// Skips the test when device runs are unavailable here.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace varo::device
