// Installing a bundle that lies on the device (-from): nothing is fetched,
// and the release's three files stay exactly as they were.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const char* const kFiles[] = {"manifest.json", "manifest.sig", "varo-armv7.tar.gz"};

// The modification time is kept beside the contents so that a file rewritten with the same bytes
// still counts as changed.
struct Snapshot {
  std::string bytes;
  struct timespec mtime;
};

// A file that is missing gets no entry, so the size of the map tells whether all three were there.
std::map<std::string, Snapshot> snapshot(const Device& dev) {
  std::map<std::string, Snapshot> files;
  for (const char* f : kFiles) {
    std::string path = std::string("/root/release/") + f;
    auto st = dev.info(path);
    if (st) files[f] = {dev.read(path), st->st_mtim};
  }
  return files;
}

using FromLocalBundle = DeviceTest;

TEST_F(FromLocalBundle, InstallsWithoutFetchingAndLeavesTheReleaseAlone) {
  Device dev("generic");
  makeRelease(dev.at("/root/release"), {"1.0.0"});
  ASSERT_FALSE(HasFailure());
  auto before = snapshot(dev);
  // The release address is not contacted when -from is given.
  ASSERT_TRUE(dev.run("inst from -base http://127.0.0.1:1/nowhere/ -from /root/release/varo-armv7.tar.gz\n"
                      "record pids daemons\n"
                      "record listing ls -A /root/release\n"));

  Outcome r = dev.result("from");
  // Compared with an install from an address, the "checking" and "downloading" lines are absent,
  // while the signature and checksum are still verified.
  EXPECT_EQ(r.out, said({kGeneric, "release: 1.0.0 (varo-armv7.tar.gz)", "signature and checksum verified",
                         "unpacking into /usr/local", "command line tool at /usr/local/bin/varo", "daemon running", "",
                         "installed 1.0.0", "  configuration: /etc/varo/config.json"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(dev.recorded("pids"), "");
  // ls -A lists dot files too, so a temporary or hidden file left beside the release would show.
  EXPECT_EQ(dev.recorded("listing"), "manifest.json\nmanifest.sig\nvaro-armv7.tar.gz\n");
  auto after = snapshot(dev);
  // This has to come before the loop: operator[] would quietly create an empty entry for a file
  // that had vanished.
  ASSERT_EQ(after.size(), 3u);
  for (const char* f : kFiles) {
    SCOPED_TRACE(f);
    EXPECT_EQ(after[f].bytes, before[f].bytes);
    EXPECT_EQ(after[f].mtime.tv_sec, before[f].mtime.tv_sec);
    EXPECT_EQ(after[f].mtime.tv_nsec, before[f].mtime.tv_nsec);
  }
  dev.expectNoDownloadDirs();
}

TEST_F(FromLocalBundle, ThatDiffersFromItsManifestLeavesTheDaemonRunning) {
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  makeRelease(dev.at("/root/release"), {"1.1.0"});
  ASSERT_FALSE(HasFailure());
  // The size is taken before the extra byte is added, since it is the one the manifest states.
  uintmax_t size = fs::file_size(dev.at("/root/release/varo-armv7.tar.gz"));
  // The stream is a temporary, closed at the end of this statement, so the byte is in the file
  // before the installer runs.
  std::ofstream(dev.at("/root/release/varo-armv7.tar.gz"), std::ios::app | std::ios::binary) << 'x';
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "record pids-before daemons\n"
                      "inst from -from /root/release/varo-armv7.tar.gz\n"
                      "record pids-after daemons\n"
                      "record version $DAEMON -version\n"));

  Outcome r = dev.result("from");
  // The output ends before the "verified" and "stopping" lines: the bundle is refused before the
  // running daemon is touched.
  EXPECT_EQ(r.out, said({kGeneric, "release: 1.1.0 (varo-armv7.tar.gz)", "1.0.0 → 1.1.0"}));
  // A bundle of 2000 bytes, for example, would be reported as 2001 bytes where the release says
  // 2000.
  EXPECT_EQ(r.err, "\n!! varo-armv7.tar.gz is " + std::to_string(size + 1) + " bytes; the release says " +
                       std::to_string(size) + "\n");
  EXPECT_EQ(r.rc, 1);
  // Without this, the comparison below would also pass if no daemon had run at all, with both
  // lists empty.
  EXPECT_NE(dev.recorded("pids-before"), "");
  EXPECT_EQ(dev.recorded("pids-after"), dev.recorded("pids-before"));
  EXPECT_EQ(dev.recorded("version"), "1.0.0\n");
  dev.expectNoDownloadDirs();
}

}  // namespace
}  // namespace varo::device
