/*
 * Builds signed installer bundles, serves them over loopback HTTP, runs scripted installs on a
 * throwaway device and lets a test inspect what they left. A test checks unavailable, makes a
 * release with publish or makeRelease, seeds a Device, calls run and then reads results and device
 * files out of that Device's directory. Short-lived tools go through runProgram, which collects
 * their output under a time limit, while the HTTP server is started through spawn and stays alive
 * beside the test. Seeding has to come before run, and the result and file checks mean something
 * only after it.
 */
#include "tests/device/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varo::device {

namespace {

// Limits each run of tar and gzip as well as the signing tool.
constexpr int kReleaseToolSeconds = 60;
constexpr int kDeviceRunSeconds = 180;
constexpr int kServerStartSeconds = 10;
constexpr useconds_t kServerPollMicros = 20000;
constexpr size_t kReadChunk = 4096;

// These paths are fixed at compile time; at run time just the installers can be swapped, through
// installerTrusting.
const char* const kDeviceRun = DEVICE_RUN;
const char* const kReleaseTool = DEVICE_RELEASE_TOOL;
const char* const kHttpd = DEVICE_HTTPD;
const char* const kDaemon = DEVICE_DAEMON;
const char* const kSigningKey = DEVICE_SIGNING_KEY;

// Creates missing parent directories, replaces existing content and throws if the data cannot be
// flushed. The mode is set explicitly afterwards, so the umask does not narrow it.
void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f.flush()) throw std::runtime_error("write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The port
// wait in TestServer and the rc handling in Device::result rely on this.
std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Fork and exec with standard output and error on outFd; the child dies
// with this process.
pid_t spawn(const std::vector<std::string>& argv, int outFd) {
  // The pointers refer into argv's own strings, and the list is built before the fork so that the
  // child allocates nothing between fork and exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A negative pid means that the fork failed. A program that cannot be executed still yields a
  // valid pid, and its child exits with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(outFd, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Started by the first publish and shared by later ones in this process; the static's destructor
// stops it at normal exit.
TestServer& server() {
  static TestServer s;
  return s;
}

}  // namespace

TestServer::TestServer(const std::vector<std::string>& flags, const fs::path& dir) {
  owned = dir.empty();
  root = owned ? fs::path(scratch / "served") : dir;
  if (owned) fs::create_directory(root);
  log = scratch / "log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {kHttpd};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(root.string());
  // A log that cannot be opened takes the same path as a failed fork: pid stays negative and the
  // destructor has nothing to kill.
  pid = fd < 0 ? -1 : spawn(argv, fd);
  if (fd >= 0) ::close(fd);
  if (pid < 0) {
    problem = "cannot start " + std::string(kHttpd);
    return;
  }
  // The first line of its output is the port.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kServerStartSeconds);
  std::string text;
  // Waits for the newline and not just for some text, since a half-written line could give a wrong
  // port: "80" of "8080". If the program could not be executed, the log stays empty and the wait
  // runs to its deadline.
  while ((text = readFile(log)).find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) break;
    ::usleep(kServerPollMicros);
  }
  // Text that does not start with a number converts to 0, so an empty log and an error message
  // both end up in problem.
  port = std::atoi(text.c_str());
  if (port <= 0) problem = std::string(kHttpd) + " printed no port: " + text;
}

// The server is killed and reaped here, before the scratch member is destroyed and its directory
// removed.
TestServer::~TestServer() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string TestServer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + path;
}

Finished runProgram(const std::vector<std::string>& argv, int limitSeconds) {
  Finished done;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    done.output = "pipe: " + std::string(std::strerror(errno));
    return done;
  }
  // The parent must close its own write end right after this, or the read loop below would never
  // see end of file. End of file also waits for descendants of the child that still hold the pipe.
  pid_t pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  int fd = fds[0];
  if (pid < 0) {
    ::close(fd);
    done.output = "cannot start " + argv.at(0);
    return done;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  char buf[kReadChunk];
  for (;;) {
    // Recomputed on each pass from one fixed deadline, so a program that keeps printing cannot
    // stretch its limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      done.output += "\n[killed after " + std::to_string(limitSeconds) + " seconds]\n";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out returns 0 and goes round again, which lets the check at the top of the
    // loop do the killing.
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal, including the kill at the deadline, reports -1, so comparing
  // with 0 catches it too.
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

std::string unavailable() {
  // The lambda runs once and its answer is kept, whether empty or a reason. The cheap checks come
  // first, and the last one is a real device run whose single step is "true".
  static const std::string why = [] () -> std::string {
    if (::geteuid() != 0) return "a throwaway device needs root";
    for (const std::string& program : {installerTrusting(Trusts::testKey), std::string(kReleaseTool),
                                       std::string(kHttpd), std::string(kDaemon)})
      if (::access(program.c_str(), X_OK) != 0) return program + " is not built";
    TempDir dir("varo-device-");
    writeFile(dir / "steps", "true\n", 0644);
    Finished probe = runProgram({kDeviceRun, dir / "d", dir / "steps"}, 30);
    if (probe.status != 0) return "no throwaway device here (mount and pid namespaces, overlay of /): " + probe.output;
    return {};
  }();
  return why;
}

std::string installerTrusting(Trusts keys) {
  // Both arrays are indexed by the value of Trusts and must keep its order: testKey, bothKeys,
  // nextKey.
  const char* const names[] = {"varo-install-testkey", "varo-install-bothkeys", "varo-install-nextkey"};
  const char* const built[] = {DEVICE_INSTALLER, DEVICE_BOTHKEYS_INSTALLER, DEVICE_NEXTKEY_INSTALLER};
  const auto at = static_cast<size_t>(keys);
  const char* other = std::getenv("VARO_DEVICE_INSTALLERS");
  // An empty variable counts as unset. With /opt/build in it, nextKey gives
  // /opt/build/varo-install-nextkey.
  if (other != nullptr && *other != '\0') return (fs::path(other) / names[at]).string();
  return built[at];
}

std::string said(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view l : lines) {
    text += "   ";
    text += l;
    text += '\n';
  }
  return text;
}

namespace {

// One entry of a tar archive, its content padded to whole blocks.
std::string tarEntry(const std::string& name, char type, const std::string& content, const char* mode = "0000644") {
  // The header is one block of 512 zero bytes with text fields put at fixed offsets. A name must
  // fit the 100 bytes before the mode field, because put does not truncate.
  std::string h(512, '\0');
  auto put = [&h](size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  put(0, name);
  put(100, mode);
  put(108, "0000000");
  put(116, "0000000");
  // The size is eleven octal digits, so 16 bytes of content become "00000000020".
  char field[16];
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(content.size()));
  put(124, field);
  put(136, "14500000000");
  h[156] = type;
  // The length is explicit because the text holds a NUL, and the literal is split so that the
  // digits are not read as part of the octal escape.
  put(257, std::string("ustar\0" "00", 8));
  // The checksum is defined over the header with its own field filled with spaces, so they must be
  // in place before the sum is taken.
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six octal digits and a NUL overwrite seven of the eight spaces and leave the last one: a sum
  // of 5000 becomes "011610", NUL, space.
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, field, 7);
  std::string padded = content;
  // Rounds up to whole blocks: 16 bytes become 512, and empty content adds no block at all.
  padded.resize((content.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

// A pax global header, as a tar writer puts one wherever it likes.
std::string paxGlobalHeader() { return tarEntry("pax_global_header", 'g', "16 comment=varo\n"); }

// Where the content of member ends in the uncompressed archive at tar.
size_t contentStart(const fs::path& tar, const std::string& member) {
  // Returns the offset where the member's content begins. With -R, tar names the block of each
  // header, and the content follows one block later: "block 3: sbin/varod" gives (3 + 1) * 512 =
  // 2048.
  Finished listed = runProgram({"/bin/tar", "-R", "-tf", tar.string()}, kReleaseToolSeconds);
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    // "block N: name"
    if (line.ends_with(": " + member)) return (std::stoul(line.substr(6)) + 1) * 512;
  }
  ADD_FAILURE() << member << " not in " << listed.output;
  return 0;
}

}  // namespace

void makeRelease(const fs::path& dir, const Bundle& bundle, const std::string& releaseVersion) {
  // The staging tree lies beside dir, not in it, and leftovers of an earlier call are cleared
  // first so they cannot get into the bundle.
  fs::path stage = dir.string() + ".stage";
  fs::remove_all(stage);
  fs::create_directories(dir);
  const fs::path tarFile = dir / "varo-armv7.tar";
  // A bundle carries its programs twice: under bin/ for the devices whose
  // programs live in <prefix>/bin, and under sbin/ for OpenWrt, whose prefix
  // is /usr and whose programs live in /usr/sbin. Blocks of one record, so
  // that the archive ends right after its two blocks of zeros.
  std::vector<std::string> tar = {"/bin/tar", "-cf", tarFile.string(), "-b", "1", "--owner=0",
                                  "--group=0", "--numeric-owner", "--no-recursion", "-C", stage.string()};
  if (bundle.padding > 0) {
    // First in the archive, so that the unpack spends its first moments on it.
    fs::create_directories(stage / "bin");
    writeFile(stage / "bin/varo-pad", "", 0644);
    fs::resize_file(stage / "bin/varo-pad", static_cast<uintmax_t>(bundle.padding));
    tar.insert(tar.end(), {"bin", "bin/varo-pad"});
  }
  for (std::string sub : {"bin", "sbin"}) {
    fs::create_directories(stage / sub);
    fs::copy_file(kDaemon, stage / sub / "varod", fs::copy_options::overwrite_existing);
    {
      // Its settings built in too, as a real daemon has its version.
      std::ofstream program(stage / sub / "varod", std::ios::app | std::ios::binary);
      program << "\n#varo-testdaemon\nversion=" << bundle.version << "\nmode=" << bundle.mode << "\n";
    }
    if (bundle.foreignMachine) {
      // e_machine, little-endian: no processor has this number.
      std::fstream program(stage / sub / "varod", std::ios::in | std::ios::out | std::ios::binary);
      program.seekp(18);
      // Replaces two bytes in place, giving 0xbeef as the machine number. The stream is opened for
      // reading and writing because opening it for output alone would empty the file.
      program.write("\xef\xbe", 2);
    }
    fs::permissions(stage / sub / "varod", static_cast<fs::perms>(0755));
    writeFile(stage / sub / "varod.conf", "version=" + bundle.version + "\nmode=" + bundle.mode + "\n", 0644);
    writeFile(stage / sub / "fennet", "#!/bin/sh\necho fennet\n", 0755);
    writeFile(stage / sub / "lomart-gate", "#!/bin/sh\necho lomart-gate\n", 0750);
    // The directory itself comes first, then its files. tar runs with --no-recursion, so what is
    // listed here is what gets packed, in this order; bin is skipped when the padding has already
    // listed it.
    for (std::string name : {"", "/varod", "/varod.conf", "/fennet", "/lomart-gate"})
      if (!(name.empty() && sub == "bin" && bundle.padding > 0)) tar.push_back(sub + name);
  }
  if (bundle.withLink) {
    fs::create_symlink("varod", stage / "bin/varoctl");
    tar.push_back("bin/varoctl");
  }
  // tar packs these two from real nodes in the staging tree, whereas "pax-global" is spliced into
  // the finished archive below.
  if (bundle.odd == "fifo") {
    ASSERT_EQ(::mkfifo((stage / "bin/fifo").c_str(), 0644), 0);
    tar.push_back("bin/fifo");
  } else if (bundle.odd == "device") {
    ASSERT_EQ(::mknod((stage / "bin/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    tar.push_back("bin/null");
  }
  Finished packed = runProgram(tar, kReleaseToolSeconds);
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::remove_all(stage);
  // These changes edit the archive's bytes before it is compressed and signed, so the signing tool
  // sees the altered archive. Insertions go 1024 bytes before the end, ahead of the two closing
  // zero blocks, which puts the extra entries after a pax header.
  if (bundle.odd == "pax-global" || bundle.cutInFile || !bundle.extra.empty()) {
    std::string data = readFile(tarFile);
    ASSERT_GE(data.size(), 1024u);
    if (bundle.odd == "pax-global") data.insert(data.size() - 1024, paxGlobalHeader());
    std::string extra;
    for (const Entry& e : bundle.extra) extra += tarEntry(e.name, e.type, e.content, e.type == '5' ? "0000755" : "0000644");
    data.insert(data.size() - 1024, extra);
    // The offset is looked up in the unchanged file on disk, and it still fits because the
    // insertions lie behind sbin/varod. Content starting at 2048 is cut at 3048, and the closing
    // zero blocks go with the rest.
    if (bundle.cutInFile) data.resize(contentStart(tarFile, "sbin/varod") + 1000);
    writeFile(tarFile, data, 0644);
  }
  // gzip replaces the .tar with a .tar.gz; -f lets it overwrite one from an earlier call, and -n
  // leaves out the file name and time.
  Finished zipped = runProgram({"/bin/gzip", "-n", "-f", tarFile.string()}, kReleaseToolSeconds);
  ASSERT_EQ(zipped.status, 0) << zipped.output;
  Finished signed_ = runProgram(
      {kReleaseTool, "sign", "-key", kSigningKey, "-version", releaseVersion, dir.string()}, kReleaseToolSeconds);
  ASSERT_EQ(signed_.status, 0) << signed_.output;
}

std::string publish(const Bundle& bundle, const std::string& releaseVersion) {
  TestServer& s = server();
  // The failure is recorded and a well-formed address still returned, so the caller needs no check
  // of its own.
  if (!s.problem.empty()) {
    ADD_FAILURE() << s.problem;
    return "http://127.0.0.1:1/unserved/";
  }
  // Each release under a name of its own: the test's name and a count.
  static int count = 0;
  // Must be called while a test is running, since gtest has no current test info outside one.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name() + "." + std::to_string(++count);
  // Parameterized tests have slashes in their names, which would make nested directories:
  // Profiles/Upgrade.Works/0 as the third release becomes Profiles_Upgrade.Works_0.3.
  for (char& c : name)
    if (c == '/') c = '_';
  makeRelease(s.root / name, bundle, releaseVersion);
  return "http://127.0.0.1:" + std::to_string(s.port) + "/" + name + "/";
}

// Both openwrt profiles share one path, and a name not matched here gets the generic one.
std::string daemonPath(const std::string& profile) {
  if (profile == "vendor") return "/online/varo/bin/varod";
  if (profile.starts_with("openwrt")) return "/usr/sbin/varod";
  return "/usr/local/bin/varod";
}

Device::Device(std::string profile, std::string installer)
    : profile_(std::move(profile)),
      installer_(installer.empty() ? installerTrusting(Trusts::testKey) : std::move(installer)) {
  fs::create_directories(dir_ / "upper");
}

Device::~Device() = default;

void Device::seed(const std::string& path, const std::string& content, mode_t mode) {
  writeFile(at(path), content, mode);
}

void Device::seedDaemon(const std::string& version, const std::string& mode) {
  std::string daemon = daemonPath(profile_);
  fs::create_directories(at(daemon).parent_path());
  // Unlike the copies in a bundle, this one has no settings appended; they are just in the .conf
  // beside it.
  fs::copy_file(kDaemon, at(daemon), fs::copy_options::overwrite_existing);
  fs::permissions(at(daemon), static_cast<fs::perms>(0755));
  seed(daemon + ".conf", "version=" + version + "\nmode=" + mode + "\n");
}

bool Device::run(const std::string& steps) {
  writeFile(dir_ / "steps.sh", steps, 0644);
  Finished done = runProgram({kDeviceRun, "--profile", profile_, "--installer", installer_, "--tmp-size", tmpSize_,
                              dir_.string(), (dir_ / "steps.sh").string()},
                             kDeviceRunSeconds);
  if (done.status != 0) {
    ADD_FAILURE() << "the device run failed (" << done.status << "):\n" << done.output;
    return false;
  }
  return true;
}

Outcome Device::result(const std::string& name) const {
  fs::path out = dir_ / "out";
  Outcome r;
  r.out = readFile(out / (name + ".out"));
  r.err = readFile(out / (name + ".err"));
  std::string rc = readFile(out / (name + ".rc"));
  // Without this test a missing .rc file would convert to 0 and look like a successful run.
  r.rc = rc.empty() ? -1 : std::atoi(rc.c_str());
  r.left = readFile(out / (name + ".left"));
  return r;
}

// A name that was not recorded gives an empty string, so check for that before comparing two
// recordings.
std::string Device::recorded(const std::string& name) const { return readFile(dir_ / "out" / (name + ".out")); }

// relative_path drops the leading slash; joining an absolute path would discard the left side and
// point at the host's own file. /etc/x becomes upper/etc/x under dir_.
fs::path Device::at(const std::string& path) const { return dir_ / "upper" / fs::path(path).relative_path(); }

// lstat reports a symbolic link itself and does not follow its target, which would be resolved on
// the host.
std::optional<struct stat> Device::info(const std::string& path) const {
  struct stat st;
  if (::lstat(at(path).c_str(), &st) != 0) return std::nullopt;
  // The overlay marks a removed file of the host with a 0/0 character device.
  if (S_ISCHR(st.st_mode) && st.st_rdev == 0) return std::nullopt;
  return st;
}

bool Device::has(const std::string& path) const { return info(path).has_value(); }

// An absent file and an empty one look the same here; has tells them apart.
std::string Device::read(const std::string& path) const { return readFile(at(path)); }

void Device::expectNoDownloadDirs() const {
  fs::path out = dir_ / "out";
  if (!fs::exists(out)) return;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".left") {
      EXPECT_EQ(readFile(e.path()), "") << "left behind by the run " << e.path().stem();
    }
  }
  std::istringstream tmp(readFile(out / "tmp.list"));
  for (std::string line; std::getline(tmp, line);)
    EXPECT_FALSE(line.starts_with("varo-release-")) << "left in /tmp: " << line;
  // With the error code, a device without /online/varo gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(at("/online/varo"), ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << "left behind: " << e.path();
}

}  // namespace varo::device
