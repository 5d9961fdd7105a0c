// varo-release bundle, run as the publisher runs it; what it writes is read
// back with the installer's own gzip and tar readers and unpacked by its
// own unpacker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/archive/gzip.h"
#include "internal/archive/tar.h"
#include "internal/archive/unpack.h"
#include "internal/relsign/relsign.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varo::release {
namespace {

namespace fs = std::filesystem;
using varo::testing::RunResult;
using varo::testing::runProgram;

const std::string kProgram = VARO_BINARY_DIR "/varo-release";

// The whole file as bytes. A file that cannot be opened gives an empty string rather than a
// failure, so a missing file shows up in the comparison made with the result.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The start of a 32-bit little-endian ELF file for machine (ARM: 40) of
// type 2 (an executable): as much as the look at a program reads.
std::string elfHead(unsigned char cls, unsigned char machine) {
  // 52 bytes is the length of a 32-bit ELF header. cls is the class byte, 1 for 32-bit and 2 for
  // 64-bit, so the refusal cases can also make heads of 64-bit programs. The type at 16 and the
  // machine at 18 are two-byte fields with the low byte first; their high bytes stay zero.
  std::string h(52, '\0');
  // The literal is in two pieces because a hex escape takes in all the hex digits after it, and E
  // is one.
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = static_cast<char>(cls);
  h[5] = 1;  // little-endian
  h[6] = 1;  // version
  h[16] = 2;
  h[18] = static_cast<char>(machine);
  return h;
}
// 152 bytes in all: the header and a filler body, so that there is content beyond the header to
// compare after unpacking. It is never run.
const std::string kArmProgram = elfHead(1, 40) + std::string(100, 'x');

// One entry as the installer's readers report it. A directory's name ends in a slash and its
// content is empty.
struct Read {
  std::string name;
  char type;
  int64_t mode;
  std::string content;
};

// Each test gets a fresh fixture, and so its own temporary directory with the tree and the release
// side by side. The program runs as a separate process, so the tests see its exit status, both
// output streams and the files it leaves.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_);
    // The release directory stands beside the tree because an output inside the tree is refused.
    fs::create_directories(tmp_ + "/release");
  }

  // Puts a file in the tree with exactly mode.
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(tree_ + "/" + rel).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the mode changes.
    std::ofstream(tree_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
    // A mode given at creation would be cut by the umask; chmod is not, and it can set the set-id
    // bit too. The assertion returns from put alone, not from the test that called it.
    ASSERT_EQ(::chmod((tree_ + "/" + rel).c_str(), mode), 0);
  }

  // Options must come before DIR in args, since the program stops looking for options at its first
  // operand.
  RunResult bundle(std::vector<std::string> args) {
    args.insert(args.begin(), {kProgram, "bundle"});
    return runProgram(args);
  }

  // The entries of the bundle at path, through the installer's readers.
  std::vector<Read> readBack(const std::string& path) {
    std::vector<Read> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    {
      // The inner block destroys the readers before the descriptor they read from is closed.
      auto gz = archive::gzipOpen(fd, path);
      EXPECT_TRUE(gz.has_value()) << gz.error().message;
      archive::TarReader tar = archive::tarStart(**gz);
      for (;;) {
        auto e = archive::tarNext(tar);
        EXPECT_TRUE(e.has_value()) << e.error().message;
        // Ends the loop on an error as well as at the end of the archive: the check above records
        // a failure but does not leave the function, and there would be no entry to read.
        if (!e || !*e) break;
        Read r{(*e)->name, (*e)->type, (*e)->mode, ""};
        for (;;) {
          auto piece = archive::tarRead(tar);
          EXPECT_TRUE(piece.has_value());
          // Content comes in pieces of the reader's choosing, and an empty piece marks its end.
          if (!piece || piece->empty()) break;
          r.content.append(reinterpret_cast<const char*>(piece->data()), piece->size());
        }
        out.push_back(std::move(r));
      }
    }
    ::close(fd);
    return out;
  }

  // Declaration order matters here: members are initialised from top to bottom, and each path
  // below is built from one above it.
  testing::TempDir tmpDir_{"varo-bundle-test-"};
  const std::string tmp_ = tmpDir_.path();
  const std::string tree_ = tmp_ + "/tree";
  const std::string out_ = tmp_ + "/release/varo-armv7.tar.gz";
};

// Follows one tree the whole way: bundled, read back entry by entry, bundled again for identical
// bytes, unpacked by the installer's code, then signed and verified as a release. The names are
// picked to reach the three ways tarHeader can store one.
TEST_F(Bundle, WritesTheTreeInOrderTheSameEveryTime) {
  const std::string longDir = std::string(90, 'd');
  // With "share/" before it the path is 126 bytes, and its one slash leaves 120 after it, over the
  // 100 of the name field, so ustarSplit finds no place to cut. The pax record is then "136
  // path=...": 133 bytes besides the length, plus the three digits of 136 itself.
  const std::string longName = std::string(120, 'n');  // fits no ustar field: a pax header
  put("bin/varod", kArmProgram, 0755);
  put("bin/varod.conf", "version=1\n", 0640);
  // The set-user-ID bit must not reach the bundle: tarHeader keeps the low nine bits, so 04755 is
  // read back as 0755.
  put("bin/suid", "#!/bin/sh\n", 04755);
  put("a-b", "dash");  // '-' sorts before '/': byte order of the whole paths
  put("a/b", "slash");
  // 183 bytes, too long for the name field alone. The cut falls at the first slash, leaving 90
  // bytes for the prefix field and 92 for the name field, so no pax header is needed.
  put(longDir + "/" + longDir + "/f", "split between the prefix and name fields");
  put("share/" + longName, "long");
  fs::create_directories(tree_ + "/var/empty");
  ASSERT_EQ(::chmod((tree_ + "/var/empty").c_str(), 0700), 0);

  RunResult r = bundle({"-o", out_, tree_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = slurp(out_);
  // Size and digest are worked out here from the finished file, while the program counts and
  // hashes as it writes, so a difference between the two would show. Only bin/varod is filled,
  // hence the remark about OpenWrt devices.
  EXPECT_EQ(r.out, "for generic and vendor devices; not for OpenWrt devices, which run it from sbin/varod\n"
                   "daemon bin/varod: a 32-bit ARM ELF executable\n"
                   "wrote " + out_ + ": 14 entries, " + std::to_string(bytes.size()) + " bytes\n"
                   "sha256 " + *relsign::SumFile(out_) + "\n");
  EXPECT_EQ(r.err, "");

  struct Want {
    std::string name;
    char type;
    int64_t mode;
    std::string content;
  };
  // Seven directories and seven files, the 14 entries reported above. The pax header is not an
  // entry of its own: its long name comes back on the file it belongs to. var/empty has its mode
  // set by hand; the 0755 of the other directories is what a umask of 022 leaves.
  const std::vector<Want> want = {
      {"a/", '5', 0755, ""},
      {"a-b", '0', 0644, "dash"},
      {"a/b", '0', 0644, "slash"},
      {"bin/", '5', 0755, ""},
      {"bin/suid", '0', 0755, "#!/bin/sh\n"},
      {"bin/varod", '0', 0755, kArmProgram},
      {"bin/varod.conf", '0', 0640, "version=1\n"},
      {longDir + "/", '5', 0755, ""},
      {longDir + "/" + longDir + "/", '5', 0755, ""},
      {longDir + "/" + longDir + "/f", '0', 0644, "split between the prefix and name fields"},
      {"share/", '5', 0755, ""},
      {"share/" + longName, '0', 0644, "long"},
      {"var/", '5', 0755, ""},
      {"var/empty/", '5', 0700, ""},
  };
  std::vector<Read> got = readBack(out_);
  // Fatal, unlike the checks in the loop, because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].mode, want[i].mode);
    EXPECT_EQ(got[i].content, want[i].content);
  }

  // The gzip header names no file and no time.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  // Owner, group, time and user names of every header are fixed.
  int fd = ::open(out_.c_str(), O_RDONLY | O_CLOEXEC);
  auto gz = archive::gzipOpen(fd, out_);
  ASSERT_TRUE(gz.has_value());
  // The headers are checked in the raw tar bytes, since readBack does not pass on owner, time or
  // user name. One MiB is ample for this small tree, of which only the first block is looked at.
  std::string tar(1 << 20, '\0');
  auto n = archive::gzipRead(**gz, reinterpret_cast<unsigned char*>(tar.data()), tar.size());
  // The reader is destroyed before the close below takes its descriptor away.
  gz->reset();
  ::close(fd);
  ASSERT_TRUE(n.has_value());
  std::string header = tar.substr(0, 512);
  // The first block belongs to "a/", the lowest path in byte order. The lengths are given to
  // std::string because a string built from a plain literal would stop at the first NUL.
  EXPECT_EQ(header.substr(0, 3), std::string("a/\0", 3));
  // User and group numbers, seven octal digits and a NUL each. The literal is split because "\0"
  // followed by more octal digits would be read as one longer escape.
  EXPECT_EQ(header.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(header.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(header.substr(265, 5), std::string("root\0", 5));

  // The same tree with other times and another output name: the same bytes.
  struct utimbuf times{1000, 2000};
  ASSERT_EQ(::utime((tree_ + "/bin/varod").c_str(), &times), 0);
  // Written beside the release directory, not into it, so that the directory signed below holds
  // just the one bundle.
  RunResult again = bundle({"-o", tmp_ + "/again.tar.gz", tree_});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(tmp_ + "/again.tar.gz"), bytes);

  // The installer unpacks it into the tree it was made from.
  ASSERT_TRUE(archive::Unpack(out_, tmp_ + "/prefix").has_value());
  EXPECT_EQ(slurp(tmp_ + "/prefix/bin/varod"), kArmProgram);
  // The mode survives the round trip too: 0640 is neither the default of put nor the daemon's
  // mode.
  EXPECT_EQ(fs::status(tmp_ + "/prefix/bin/varod.conf").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(slurp(tmp_ + "/prefix/share/" + longName), "long");

  // And varo-release signs and verifies the release it goes into.
  RunResult s = runProgram({kProgram, "sign", "-key", VARO_SOURCE_DIR "/tests/testdata/release.key",
                            "-version", "1.0.0", tmp_ + "/release"});
  ASSERT_EQ(s.status, 0) << s.err;
  // Verifying prints the version that was given to sign, so this also shows that the version was
  // carried through.
  EXPECT_EQ(runProgram({kProgram, "verify", "-pub", VARO_TEST_KEY, tmp_ + "/release"}).out, "ok 1.0.0\n");
}

// Without -profile the filled daemon places decide which devices are served, and the others are
// named as left out. With -profile only the kinds asked for are mentioned, even when the tree
// could serve more.
TEST_F(Bundle, ServesTheDevicesWhoseDaemonPlaceIsFilled) {
  // Class 2 and machine 62 make a 64-bit x86-64 head, which is accepted here only because its case
  // passes -any-arch.
  const std::string x86 = elfHead(2, 62);
  struct Case {
    std::string trace;
    std::vector<std::string> places;  // where the tree has a daemon
    std::string daemon;
    std::vector<std::string> flags;
    std::string out;  // what is said before "wrote"
  };
  // The asked-for-two case names vendor before generic, yet the answer says "generic and vendor":
  // the order in the output does not follow the option. It also covers the -name=value form, where
  // the other cases give the value as a separate argument.
  for (const Case& c : std::vector<Case>{
           {"both places", {"bin/varod", "sbin/varod"}, kArmProgram, {},
            "for generic, vendor and OpenWrt devices\n"
            "daemon bin/varod: a 32-bit ARM ELF executable\n"
            "daemon sbin/varod: a 32-bit ARM ELF executable\n"},
           {"openwrt only", {"sbin/varod"}, kArmProgram, {},
            "for OpenWrt devices; not for generic and vendor devices, which run it from bin/varod\n"
            "daemon sbin/varod: a 32-bit ARM ELF executable\n"},
           {"asked for", {"bin/varod", "sbin/varod"}, kArmProgram, {"-profile", "openwrt"},
            "for OpenWrt devices\ndaemon sbin/varod: a 32-bit ARM ELF executable\n"},
           {"asked for two", {"bin/varod"}, kArmProgram, {"-profile=vendor,generic"},
            "for generic and vendor devices\ndaemon bin/varod: a 32-bit ARM ELF executable\n"},
           {"any processor", {"bin/varod"}, x86, {"-any-arch", "-profile", "generic"},
            "for generic devices\n"
            "daemon bin/varod: a 64-bit x86-64 ELF executable, not an ARM one (kept by -any-arch)\n"},
       }) {
    SCOPED_TRACE(c.trace);
    // Clears what the last case left, since a leftover daemon would change which devices are
    // served. put makes the directories again.
    fs::remove_all(tree_);
    for (const std::string& place : c.places) put(place, c.daemon, 0755);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", out_, tree_});
    RunResult r = bundle(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares what comes before the "wrote" line, whose size and digest depend on the content. If
    // that line were missing, find would give npos and the whole output would be compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("wrote ")), c.out);
  }
}

// Each case starts from a tree that would be accepted and makes one change to it, or passes one
// unsuitable option, so the message can come from nothing else. The full text is compared, since
// it has to tell the publisher which path to mend and how.
TEST_F(Bundle, RefusesWhatTheInstallerWouldRefuse) {
  // The end of the unpacker's own message, which judge passes on after its explanation. Rewording
  // it in the unpacker changes what these cases expect.
  const std::string refusal = "which is a link or a device node; a bundle is files and directories and nothing else\n";
  struct Case {
    std::string trace;
    std::function<bool()> make;  // false: cannot be made here
    std::vector<std::string> flags;
    std::string err;  // after "varo-release: "
  };
  const std::string t = tree_;
  // to is stored in the link as plain text and is not looked up, so it may point nowhere; at is
  // relative to the tree.
  auto link = [&](const std::string& to, const std::string& at) { return ::symlink(to.c_str(), (t + "/" + at).c_str()) == 0; };
  // In the hard link case bin/varo sorts before bin/varod, so judge meets it first and reports
  // bin/varod as the second name. In the backslash cases the file lies at the top of the tree with
  // the backslash in its name; the message shows it doubled because quote escapes it.
  for (const Case& c : std::vector<Case>{
           {"symbolic link", [&] { return link("varod", "bin/varoctl"); }, {},
            t + "/bin/varoctl is a symbolic link, and the installer would refuse it: varo-armv7.tar.gz contains "
                "\"bin/varoctl\", " + refusal},
           {"dangling link", [&] { return link("/nowhere", "a"); }, {},
            t + "/a is a symbolic link, and the installer would refuse it: varo-armv7.tar.gz contains \"a\", " + refusal},
           {"daemon as a link", [&] { return fs::remove(t + "/bin/varod") && link("/bin/sh", "bin/varod"); }, {},
            t + "/bin/varod is a symbolic link, and the installer would refuse it: varo-armv7.tar.gz contains "
                "\"bin/varod\", " + refusal},
           {"fifo", [&] { return ::mkfifo((t + "/bin/fifo").c_str(), 0644) == 0; }, {},
            t + "/bin/fifo is a FIFO, and the installer would refuse it: varo-armv7.tar.gz contains \"bin/fifo\", " +
                refusal},
           {"socket",
            [&] {
              int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
              // Zeroed first, so that copying at most one byte less than the field leaves a NUL at
              // the end of the path.
              sockaddr_un a{};
              a.sun_family = AF_UNIX;
              std::string p = t + "/run.sock";
              std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
              bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
              ::close(s);
              // Closing the socket does not remove the node that bind made, so the tree still
              // holds it when the program runs.
              return ok;
            },
            {},
            t + "/run.sock is a socket, and the installer would refuse it: varo-armv7.tar.gz contains \"run.sock\", " +
                refusal},
           {"device", [&] { return ::mknod((t + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, {},
            t + "/null is a character device, and the installer would refuse it: varo-armv7.tar.gz contains "
                "\"null\", " + refusal},
           {"hard link in the tree", [&] { return ::link((t + "/bin/varod").c_str(), (t + "/bin/varo").c_str()) == 0; }, {},
            t + "/bin/varod is a hard link to bin/varo, and the installer would refuse it: varo-armv7.tar.gz "
                "contains \"bin/varod\", " + refusal},
           {"backslash", [&] { return (std::ofstream(t + "/bin\\x") << "x").good(); }, {},
            "the installer would unpack \"bin\\\\x\" as \"bin/x\", since it reads a backslash as a slash; rename it\n"},
           {"a file and a directory by a backslash", [&] { return (std::ofstream(t + "/bin\\varod") << "x").good(); }, {},
            "the installer would unpack \"bin\\\\varod\" as \"bin/varod\", since it reads a backslash as a slash; "
            "rename it\n"},
           {"no daemon", [&] { return fs::remove(t + "/bin/varod"); }, {},
            t + " has no daemon program: put it at bin/varod for generic and vendor devices, at sbin/varod for "
                "OpenWrt devices, or at both\n"},
           {"openwrt from bin", [] { return true; }, {"-profile", "openwrt"},
            t + " has no sbin/varod: on OpenWrt devices the bundle is unpacked into /usr and the daemon runs as "
                "/usr/sbin/varod; bin/varod is where generic and vendor devices run it\n"},
           {"generic from sbin",
            [&] { fs::create_directory(t + "/sbin"); fs::rename(t + "/bin/varod", t + "/sbin/varod"); return true; },
            {"-profile", "generic"},
            t + " has no bin/varod: on generic devices the bundle is unpacked into /usr/local and the daemon runs as "
                "/usr/local/bin/varod; sbin/varod is where OpenWrt devices run it\n"},
           {"not executable", [&] { return ::chmod((t + "/bin/varod").c_str(), 0644) == 0; }, {},
            t + "/bin/varod is not executable (mode 0644); make it so with chmod 755\n"},
           {"a directory", [&] { return fs::remove(t + "/bin/varod") && fs::create_directory(t + "/bin/varod"); }, {},
            t + "/bin/varod is a directory, not the daemon program\n"},
           {"a script", [&] { put("bin/varod", "#!/bin/sh\nexec /opt/varod\n", 0755); return true; }, {},
            t + "/bin/varod is a script (#!/bin/sh), not a program for the devices' 32-bit ARM (ARMv7) processor\n"},
           {"x86", [&] { put("bin/varod", elfHead(2, 62), 0755); return true; }, {},
            t + "/bin/varod is a 64-bit x86-64 ELF executable, not a program for the devices' 32-bit ARM (ARMv7) "
                "processor\n"},
           {"ARM64", [&] { put("bin/varod", elfHead(2, 183), 0755); return true; }, {},
            t + "/bin/varod is a 64-bit ARM64 (AArch64) ELF executable, not a program for the devices' 32-bit ARM "
                "(ARMv7) processor\n"},
           {"empty", [&] { put("bin/varod", "", 0755); return true; }, {},
            t + "/bin/varod is an empty file, not a program for the devices' 32-bit ARM (ARMv7) processor\n"},
           {"output in the tree", [] { return true; }, {"-o", t + "/bin/out.tar.gz"},
            "the bundle " + t + "/bin/out.tar.gz would be written inside " + t +
                ", the tree it is made from; write it elsewhere with -o\n"},
           {"tree missing", [&] { return fs::remove_all(t) > 0; }, {},
            "cannot read the bundle's directory: open " + t + ": no such file or directory\n"},
       }) {
    SCOPED_TRACE(c.trace);
    fs::remove_all(tree_);
    // An output left from an earlier run would spoil the check below that this one wrote nothing.
    fs::remove(out_);
    put("bin/varod", kArmProgram, 0755);
    // Making a device node usually needs privileges that a test run lacks. Such a case is passed
    // over with a note, not counted as a failure.
    if (!c.make()) {
      std::cout << "skipped, cannot be made here: " << c.trace << "\n";
      continue;
    }
    std::vector<std::string> args = c.flags;
    // The case that puts its output inside the tree brings its own -o; the rest get the usual
    // place.
    if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", out_});
    args.push_back(tree_);
    RunResult r = bundle(args);
    // Status 1 is for a tree or request that is refused, 2 for a command line that cannot be
    // understood.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varo-release: " + c.err);
    EXPECT_EQ(r.out, "");
    // bundleTree makes these refusals before it calls GzipFile::create, so no output has been
    // started.
    EXPECT_FALSE(fs::exists(out_));
  }
}

// Shows that the length limit is applied to the path on the device, with its prefix in front, and
// not to the path within the tree.
TEST_F(Bundle, RefusesANameTooLongForTheDevice) {
  put("bin/varod", kArmProgram, 0755);
  // Directories one inside the other, each made from the one above, to a
  // path that fits this machine's limit but not below /usr/local.
  int fd = ::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string part(250, 'p');
  std::string rel;
  // Working from a descriptor of the directory above means each call is given a single name, not a
  // path that grows by 251 bytes a level. 250 bytes also stays within the usual limit of 255 for
  // one name.
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // Steps down a level: the directory above is closed once the one below has been opened from
    // it. The macro evaluates the assignment just once.
    ASSERT_GE(fd = next, 0);
    rel += part + "/";
  }
  // 16 levels of 251 bytes make 4016, and these 70 bring rel to 4086, below the 4096 of PATH_MAX
  // on Linux. The 11 bytes of "/usr/local/" make it 4097, which is too long.
  const std::string name(70, 'f');
  rel += name;
  ASSERT_LT(rel.size(), size_t{PATH_MAX});
  ASSERT_GE(::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
  ::close(fd);

  RunResult r = bundle({"-o", out_, tree_});
  EXPECT_EQ(r.status, 1);
  // Only bin/varod is filled, so generic devices are served, and theirs is the prefix /usr/local
  // in the message.
  EXPECT_EQ(r.err, "varo-release: the installer would refuse this bundle: open " + shownText("/usr/local/" + rel) +
                       ": file name too long\n");
  EXPECT_FALSE(fs::exists(out_));
}

// judge knows a hard link by meeting the same device and inode twice among the tree's entries, not
// by the file's link count. This file has a count of 2 but one name in the tree, so it is bundled
// as an ordinary file.
TEST_F(Bundle, TakesAFileThatHasAnotherNameOutsideTheTree) {
  put("bin/varod", kArmProgram, 0755);
  ASSERT_EQ(::link((tree_ + "/bin/varod").c_str(), (tmp_ + "/elsewhere").c_str()), 0);
  RunResult r = bundle({"-o", out_, tree_});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A configuration in the tree where the vendor firmware keeps its own is
// bundled, with a warning that a device keeps the one it has.
TEST_F(Bundle, WarnsOfAConfigurationWhereADeviceKeepsItsOwn) {
  const std::string warning =
      "varo-release: warning: etc/config.json is where vendor devices keep their configuration "
      "(/online/varo/etc/config.json): a device that has one keeps it, and the release's copy is left beside it as "
      "config.json.new\n";
  struct Case {
    std::string trace;
    std::vector<std::string> flags;
    std::string config;  // where the tree has a configuration
    std::string err;
  };
  // The warning needs both things: vendor devices among those served, whether by -profile or by
  // default, and a file at exactly etc/config.json. The last three cases each take one of these
  // away and expect silence.
  for (const Case& c : std::vector<Case>{
           {"vendor", {"-profile", "vendor"}, "etc/config.json", warning},
           {"vendor among others", {"-profile", "generic,vendor,openwrt"}, "etc/config.json", warning},
           {"vendor served by default", {}, "etc/config.json", warning},
           {"generic only", {"-profile", "generic"}, "etc/config.json", ""},
           {"another name", {"-profile", "vendor"}, "etc/config.json.sample", ""},
           {"another place", {"-profile", "vendor"}, "share/config.json", ""},
       }) {
    SCOPED_TRACE(c.trace);
    fs::remove_all(tree_);
    put("bin/varod", kArmProgram, 0755);
    // Both daemon places are filled so that any of the profile lists above can be served, the one
    // with openwrt included.
    put("sbin/varod", kArmProgram, 0755);
    put(c.config, "{}\n");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", out_, tree_});
    RunResult r = bundle(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so a second or repeated warning would fail too. The
    // status stays 0 and the usual report still goes to standard output.
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.starts_with("for ")) << r.out;
    EXPECT_NE(r.out.find("\nwrote " + out_ + ": "), std::string::npos) << r.out;
  }
}

TEST_F(Bundle, ExplainsABadCommandLine) {
  put("bin/varod", kArmProgram, 0755);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  // Profile names are matched by case, so "OpenWrt" is unknown. The comma ending "openwrt," starts
  // another name, which is empty. In the last case the tree comes first, so parsing stops there
  // and "-o" and its value count as operands, three in all.
  for (const Case& c : std::vector<Case>{
           {{"-profile", "OpenWrt", tree_},
            "varo-release: unknown profile \"OpenWrt\"; the profiles are openwrt, vendor and generic\nusage:"},
           {{"-profile", "openwrt,", tree_}, "varo-release: unknown profile \"\";"},
           {{"-any-arch=yes", tree_}, "varo-release: option -any-arch takes no value\n"},
           {{"-o", "", tree_}, "varo-release: option -o needs a file name\n"},
           {{"-o", out_}, "varo-release: bundle takes one DIR, after its options\n"},
           {{tree_, "-o", out_}, "varo-release: bundle takes one DIR, after its options\n"},
       }) {
    SCOPED_TRACE(c.args.front());
    RunResult r = bundle(c.args);
    EXPECT_EQ(r.status, 2);
    // Only the start is compared, as usage text can follow the message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_FALSE(fs::exists(out_));
  }
}

}  // namespace
}  // namespace varo::release
