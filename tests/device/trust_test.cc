// Whoever shares the device cannot make the installer run what it did not
// check: not by rewriting a -from bundle they own while it is installed, not
// by putting endless or oversized files beside it, not by swapping the
// download directory in a shared TMPDIR. Their helpers run as nobody
// (uid 65534).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string readHost(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The owner of the bundle watches it, and the moment the installer has
// read it, rewrites it in place (the same inode) with their own bundle;
// when the installer lets go, they put the checked bytes back, ready for
// the next run.
const char kRewriter[] = R"(import ctypes, os, struct, sys, time
bundle, good, evil, ready = sys.argv[1:5]
IN_ACCESS, IN_CLOSE_NOWRITE = 0x1, 0x10
libc = ctypes.CDLL(None, use_errno=True)
good, evil = open(good, 'rb').read(), open(evil, 'rb').read()
fd = libc.inotify_init1(0)
libc.inotify_add_watch(fd, bundle.encode(), IN_ACCESS | IN_CLOSE_NOWRITE)
def put(data):
    f = os.open(bundle, os.O_WRONLY)
    os.pwrite(f, data, 0)
    os.ftruncate(f, len(data))
    os.close(f)
open(ready, 'w').close()
armed = False
while True:
    events = os.read(fd, 4096)
    at = 0
    while at < len(events):
        _, mask, _, size = struct.unpack_from('iIII', events, at)
        at += 16 + size
        if mask & IN_ACCESS and not armed:
            armed = True
            time.sleep(0.05)
            put(evil)
        elif mask & IN_CLOSE_NOWRITE and armed:
            put(good)
            armed = False
)";

// Another user exchanges every new download directory in the shared
// TMPDIR with one of their own, which holds a link into /etc in the
// bundle's place.
const char kSwapper[] = R"(import ctypes, os, sys
shared, stop, count = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
seen, swapped = set(), 0
def bait(n):
    d = '%s/theirs-%d' % (shared, n)
    os.mkdir(d, 0o755)
    os.symlink('/etc/varo-swapped', d + '/varo-armv7.tar.gz')
    return d
mine = bait(0)
while not os.path.exists(stop):
    for name in os.listdir(shared):
        if name.startswith('varo-release-') and name not in seen:
            seen.add(name)
            if libc.renameat2(AT_FDCWD, ('%s/%s' % (shared, name)).encode(), AT_FDCWD, mine.encode(),
                              RENAME_EXCHANGE) == 0:
                swapped += 1
                mine = bait(swapped)
open(count, 'w').write('%d\n' % swapped)
)";

// Runs a program and writes its peak resident memory in KiB to a file.
// Outside the sanitizers, which reserve vast address space, its address
// space is capped too, so a run that tried to hold a whole endless file
// fails instead of filling the machine.
const char kPeak[] = R"(import resource, subprocess, sys
out, argv = sys.argv[1], sys.argv[2:]
def cap():
    if b'__asan_init' not in open(argv[0], 'rb').read():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
rc = subprocess.run(argv, preexec_fn=cap).returncode
open(out, 'w').write('%d\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(rc if rc >= 0 else 128 - rc)
)";

// A bundle of the owner's: daemons that record who ran them.
void makeEvilBundle(const fs::path& path) {
  TempDir scratch("varo-evil-");
  const fs::path stage = scratch.path();
  for (std::string sub : {"bin", "sbin"}) {
    fs::create_directories(stage / sub);
    std::ofstream(stage / sub / "varod") << "#!/bin/sh\nid -u >/pwned\nexec sleep 30\n";
    fs::permissions(stage / sub / "varod", static_cast<fs::perms>(0755));
  }
  Finished packed = runProgram({"/bin/tar", "-czf", path.string(), "--owner=0", "--group=0", "-C", stage.string(),
                                "bin", "sbin"});
  ASSERT_EQ(packed.status, 0) << packed.output;
}

using Trust = DeviceTest;

TEST_F(Trust, ABundleRewrittenByItsOwnerDuringTheRunIsNeverInstalled) {
  Device dev("generic");
  // A daemon slow to stop holds the first run for ten seconds between the
  // check and the unpack: time enough for any rewrite.
  dev.seedDaemon("1.0.0", "ignoreterm");
  makeRelease(dev.at("/srv/rel"), {"1.1.0"});
  ASSERT_FALSE(HasFailure());
  fs::copy_file(dev.at("/srv/rel/varo-armv7.tar.gz"), dev.at("/srv/rel/.good"));
  makeEvilBundle(dev.at("/srv/rel/.evil"));
  ASSERT_FALSE(HasFailure());
  dev.seed("/srv/rewrite.py", kRewriter);
  ASSERT_TRUE(dev.run("chown -R 65534:65534 /srv/rel\n"
                      "start_daemon\n" +
                      kNobody +
                      "python3 /srv/rewrite.py /srv/rel/varo-armv7.tar.gz /srv/rel/.good /srv/rel/.evil "
                      "/srv/rel/.ready & owner=$!\n"
                      "for i in $(seq 100); do [ -e /srv/rel/.ready ] && break; sleep 0.1; done\n"
                      "for i in 1 2 3; do inst from$i -force -from /srv/rel/varo-armv7.tar.gz; done\n"
                      "kill $owner\n"
                      "record listing ls -A /srv/rel\n"));

  for (std::string run : {"from1", "from2", "from3"}) {
    SCOPED_TRACE(run);
    Outcome r = dev.result(run);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(said({"installed 1.1.0", "  configuration: /etc/varo/config.json"}))) << r.out;
  }
  EXPECT_FALSE(dev.has("/pwned")) << "the owner's daemon ran as root";
  EXPECT_TRUE(dev.read("/usr/local/bin/varod").starts_with(readHost(DEVICE_DAEMON)))
      << "the installed daemon is not the release's";
  EXPECT_EQ(dev.recorded("listing"), ".evil\n.good\n.ready\nmanifest.json\nmanifest.sig\nvaro-armv7.tar.gz\n");
  dev.expectNoDownloadDirs();
}

// Oversized and endless files beside a -from bundle, and a FIFO in its
// place: each is refused at once with a short error, within little memory,
// and the running daemon is not touched.
TEST_F(Trust, EndlessAndOversizedLocalFilesAreRefusedAtOnce) {
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  makeRelease(dev.at("/root/rel"), {"1.1.0"});
  ASSERT_FALSE(HasFailure());
  dev.seed("/srv/peak.py", kPeak);
  struct Case {
    std::string name, spoil, restore, err;
  } cases[] = {
      {"huge", "cp manifest.json .m; truncate -s 1G manifest.json", "mv .m manifest.json",
       "manifest.json has to be beside the bundle: read /root/rel/manifest.json: file too large"},
      {"zero", "mv manifest.json .m; ln -s /dev/zero manifest.json", "rm manifest.json; mv .m manifest.json",
       "manifest.json has to be beside the bundle: read /root/rel/manifest.json: not a regular file"},
      {"fifo", "mv manifest.sig .s; mkfifo manifest.sig", "rm manifest.sig; mv .s manifest.sig",
       "manifest.sig has to be beside the bundle: read /root/rel/manifest.sig: not a regular file"},
      {"bundle", "mv varo-armv7.tar.gz .b; mkfifo varo-armv7.tar.gz", "rm varo-armv7.tar.gz; mv .b varo-armv7.tar.gz",
       "read /root/rel/varo-armv7.tar.gz: not a regular file"},
  };
  std::string steps = "start_daemon\nrecord before daemons\ncd /root/rel\n";
  for (const Case& c : cases) {
    steps += c.spoil + "\nrecord " + c.name + " timeout 60 python3 /srv/peak.py $R/" + c.name +
             "-peak.out $VARO -from /root/rel/varo-armv7.tar.gz\n" + c.restore + "\n";
  }
  ASSERT_TRUE(dev.run(steps + "cd /\nrecord after daemons\n"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.err, "\n!! " + c.err + "\n");
    EXPECT_EQ(r.rc, 1) << "124: it hung; 134: it ran out of memory";
    long peakKiB = std::atol(dev.recorded(c.name + "-peak").c_str());
    std::cout << "   peak memory of the run with " << c.name << ": " << peakKiB << " KiB\n";
    EXPECT_LT(peakKiB, 200 * 1024);
  }
  EXPECT_NE(dev.recorded("before"), "");
  EXPECT_EQ(dev.recorded("after"), dev.recorded("before"));
}

// A FIFO in the boot script's place never stalls a run: an install fails
// with an error line, and an uninstall passes over the script it cannot
// read, as it does over any such script.
TEST_F(Trust, AFifoBootScriptStallsNothing) {
  Device dev("vendor");
  makeRelease(dev.at("/root/rel"), {"1.1.0"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("rm /system/etc/autorun.sh; mkfifo /system/etc/autorun.sh\n"
                      "record install timeout 60 $VARO -from /root/rel/varo-armv7.tar.gz\n"
                      "record uninstall timeout 60 $VARO -uninstall\n"));

  Outcome in = dev.result("install");
  EXPECT_EQ(in.rc, 1) << in.out << in.err;
  EXPECT_TRUE(in.err.starts_with("\n!! ") && in.err.ends_with("/system/etc/autorun.sh: not a regular file\n") &&
              in.err.find('\n', 1) == in.err.size() - 1)
      << in.err;
  Outcome un = dev.result("uninstall");
  EXPECT_EQ(un.rc, 0) << un.out << un.err;
  EXPECT_FALSE(dev.has("/online/varo/bin/varod"));
}

// TMPDIR is a world-writable directory without the sticky bit, and another
// user exchanges the run's fresh download directory for their own.
TEST_F(Trust, ADownloadDirectorySwappedByAnotherUserChangesNothing) {
  std::string release = publish({"1.1.0"});
  ASSERT_FALSE(HasFailure());
  Device dev("generic");
  dev.seedDaemon("1.0.0");
  dev.seed("/srv/swap.py", kSwapper);
  ASSERT_TRUE(dev.run("mkdir -m 0777 /srv/shared\nmkdir /srv/nobody; chown 65534 /srv/nobody\n"
                      "start_daemon\n" +
                      kNobody + "python3 /srv/swap.py /srv/shared /srv/nobody/stop /srv/nobody/count & other=$!\n"
                      "sleep 0.5\n"
                      "TMPDIR=/srv/shared inst swap -force -base " + release + "\n"
                      "touch /srv/nobody/stop; wait $other\n"
                      "record shared find /srv/shared -printf '%u %P %l\\n'\n"));

  Outcome r = dev.result("swap");
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(said({"installed 1.1.0", "  configuration: /etc/varo/config.json"}))) << r.out;
  EXPECT_EQ(dev.read("/srv/nobody/count"), "1\n") << "the other user never got to swap the directory";
  EXPECT_FALSE(dev.has("/etc/varo-swapped")) << "the bundle was written through the other user's link";
  EXPECT_TRUE(dev.read("/usr/local/bin/varod").starts_with(readHost(DEVICE_DAEMON)));
  // Their directories hold what they put there, nothing more; the run's
  // own, swapped away, is left empty.
  std::string shared = dev.recorded("shared");
  EXPECT_NE(shared.find("nobody varo-release-"), std::string::npos) << shared;
  for (size_t at = 0; (at = shared.find("varo-armv7.tar.gz", at)) != std::string::npos; ++at) {
    EXPECT_EQ(shared.compare(at, 36, "varo-armv7.tar.gz /etc/varo-swapped\n"), 0) << shared;
  }
  EXPECT_EQ(shared.find("root theirs-0/"), std::string::npos) << shared;
}

}  // namespace
}  // namespace varo::device
