// A rotation of the signing key, as docs/keys.md tells it: installers built
// to trust the old and the new key take releases signed with either, from
// a local bundle and from a release address alike; one that trusts the new
// key alone refuses a release signed with the old one.
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/device/harness.h"

namespace varo::device {
namespace {

using nlohmann::json;

const char* const kNotSigned =
    "the release is not signed by the key this device trusts; it was not written by whoever built the software on "
    "it, or it was changed on the way here";

// Signs the release in dir anew with the private key at keyFile; the old
// signature goes.
void signWith(const std::string& keyFile, const fs::path& dir, const std::string& version) {
  Finished signed_ = runProgram({DEVICE_RELEASE_TOOL, "sign", "-key", keyFile, "-version", version, dir.string()});
  ASSERT_EQ(signed_.status, 0) << signed_.output;
}

void signWithNextKey(const fs::path& dir, const std::string& version) {
  signWith(DEVICE_NEXT_SIGNING_KEY, dir, version);
}

// The public key text beside a private key file (name.key: name.pub).
std::string publicKeyOf(const std::string& keyFile) {
  std::ifstream in(fs::path(keyFile).replace_extension(".pub"));
  std::string text;
  std::getline(in, text);
  return text;
}

// A release signed with a key that no installer trusts, made by keygen in
// dir as a publisher makes one.
void signWithAThirdKey(const fs::path& scratch, const fs::path& dir, const std::string& version) {
  const std::string keyFile = (scratch / "third.key").string();
  if (!fs::exists(keyFile)) {
    Finished made = runProgram({DEVICE_RELEASE_TOOL, "keygen", keyFile});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  signWith(keyFile, dir, version);
}

// The first line of err after "!! ", or the whole of it when it holds none.
std::string errorLine(const std::string& err) {
  size_t at = err.find("!! ");
  if (at == std::string::npos) return err;
  std::string line = err.substr(at + 3);
  return line.substr(0, line.find('\n'));
}

using KeyRotation = DeviceTest;

TEST_F(KeyRotation, AnInstallerTrustingOldAndNewTakesBoth) {
  Device dev("generic", installerTrusting(Trusts::bothKeys));
  makeRelease(dev.at("/root/old"), {"1.0.0"});
  makeRelease(dev.at("/root/new"), {"1.1.0"});
  signWithNextKey(dev.at("/root/new"), "1.1.0");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("inst old -from /root/old/varo-armv7.tar.gz\n"
                      "inst new -from /root/new/varo-armv7.tar.gz\n"
                      "inst again -force -from /root/old/varo-armv7.tar.gz\n"));

  const std::pair<std::string, std::string> runs[] = {{"old", "1.0.0"}, {"new", "1.1.0"}, {"again", "1.0.0"}};
  for (const auto& [run, version] : runs) {
    SCOPED_TRACE(run);
    Outcome r = dev.result(run);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(said({"installed " + version})), std::string::npos) << r.out;
  }
  EXPECT_EQ(dev.read("/usr/local/bin/varod.conf"), "version=1.0.0\nmode=normal\n");
}

// The installer built with two keys (and spaces around the comma) judges a
// release fetched from its address as it judges a local one: -check, an
// install and -json alike take either key and refuse a third.
TEST_F(KeyRotation, AnInstallerTrustingOldAndNewTakesBothFromAnAddress) {
  TempDir scratch("varo-keys-");
  const fs::path dir = scratch.path();
  makeRelease(dir / "old", {"1.0.0"});
  makeRelease(dir / "new", {"1.1.0"});
  signWithNextKey(dir / "new", "1.1.0");
  makeRelease(dir / "third", {"1.2.0"});
  signWithAThirdKey(dir, dir / "third", "1.2.0");
  ASSERT_FALSE(HasFailure());
  TestServer server({}, dir);
  ASSERT_EQ(server.problem, "");

  struct Case {
    std::string name, args, release;
    std::string said;  // a line of standard output, or with -json the outcome
    bool refused;
  };
  const std::vector<Case> cases = {
      {"check-old", "-check", "old", "run without -check to install it", false},
      {"check-new", "-check", "new", "run without -check to install it", false},
      {"check-third", "-check", "third", "", true},
      {"json-check-old", "-json -check", "old", "available", false},
      {"json-check-new", "-json -check", "new", "available", false},
      {"json-check-third", "-json -check", "third", "failed", true},
      {"install-old", "", "old", "installed 1.0.0", false},
      {"install-new", "", "new", "installed 1.1.0", false},
      {"install-third", "", "third", "", true},
      {"json-install-third", "-json", "third", "failed", true},
      {"json-install-old", "-json -force", "old", "installed", false},
  };
  Device dev("generic", installerTrusting(Trusts::bothKeys));
  dev.seedDaemon("0.9.0");
  std::string steps = "start_daemon\n";
  for (const Case& c : cases) steps += "inst " + c.name + " " + c.args + " -base " + server.url(c.release + "/") + "\n";
  ASSERT_TRUE(dev.run(steps));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = dev.result(c.name);
    EXPECT_EQ(r.rc, c.refused ? 1 : 0) << r.out << r.err;
    if (c.args.find("-json") != std::string::npos) {
      json j = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      EXPECT_EQ(j["outcome"], c.said) << j.dump();
      if (c.refused) {
        EXPECT_EQ(j["error"]["message"], kNotSigned) << j.dump();
        EXPECT_EQ(j["error"]["retry"], false) << j.dump();
      } else {
        EXPECT_EQ(j["error"], nullptr) << j.dump();
      }
    } else if (c.refused) {
      EXPECT_EQ(r.err, "\n!! " + std::string(kNotSigned) + "\n");
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(said({c.said})), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(dev.read("/usr/local/bin/varod.conf"), "version=1.0.0\nmode=normal\n");
}

// docs/keys.md's steps in their order, on one device, every release from its
// address. The new key is tests/testdata/release-next.key, made once by
// `varo-release keygen` (step 1): an installer's keys are fixed when it is
// built, so the test installers are built with it.
TEST_F(KeyRotation, TheStepsOfKeysMd) {
  const std::string oldKey = DEVICE_SIGNING_KEY, newKey = DEVICE_NEXT_SIGNING_KEY;
  TempDir scratch("varo-keys-");
  const fs::path dir = scratch.path();
  struct Release {
    std::string name, version, key;
  };
  const Release releases[] = {
      {"before", "1.0.0", oldKey},  // before the rotation
      {"step2", "1.0.1", oldKey},   // step 2: still signed with the old key
      {"step3", "1.1.0", newKey},   // step 3: signed with the new key from now on
      {"step4", "1.2.0", newKey},   // step 4
      {"stale", "1.3.0", oldKey},   // a release signed with the retired key
  };
  for (const Release& r : releases) {
    makeRelease(dir / r.name, {r.version});
    if (r.key != oldKey) signWith(r.key, dir / r.name, r.version);
  }
  ASSERT_FALSE(HasFailure());
  // Step 3's check on the publisher's machine: the new key's release
  // verifies under the new key, and not under the old one.
  Finished verified = runProgram({DEVICE_RELEASE_TOOL, "verify", "-pub", publicKeyOf(newKey), (dir / "step3").string()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "ok 1.1.0\n");
  Finished underOld = runProgram({DEVICE_RELEASE_TOOL, "verify", "-pub", publicKeyOf(oldKey), (dir / "step3").string()});
  EXPECT_EQ(underOld.status, 1);
  EXPECT_NE(underOld.output.find(kNotSigned), std::string::npos) << underOld.output;
  TestServer server({}, dir);
  ASSERT_EQ(server.problem, "");
  auto base = [&](const std::string& name) { return server.url(name + "/"); };

  // The device's installer is replaced in place, as docs/keys.md says.
  const std::string kPlace = "/usr/sbin/varo-install";
  auto putInstaller = [&](const std::string& program) {
    return "cat >" + kPlace + ".new <" + program + " && chmod +x " + kPlace + ".new && mv " + kPlace + ".new " +
           kPlace + "\n";
  };
  Device dev("generic");
  dev.seedDaemon("0.9.0");
  ASSERT_TRUE(dev.run("start_daemon\n" + putInstaller(installerTrusting(Trusts::testKey)) +
                      "VARO=" + kPlace + " inst before -base " + base("before") + "\n" +
                      // What step 2 guards against: the old installer and the new key.
                      "VARO=" + kPlace + " inst oldrefuses -check -base " + base("step3") + "\n" +
                      putInstaller(installerTrusting(Trusts::bothKeys)) +
                      "VARO=" + kPlace + " inst step2 -base " + base("step2") + "\n" +
                      "VARO=" + kPlace + " inst step3 -base " + base("step3") + "\n" +
                      putInstaller(installerTrusting(Trusts::nextKey)) +
                      "VARO=" + kPlace + " inst step4 -base " + base("step4") + "\n" +
                      "VARO=" + kPlace + " inst stale -base " + base("stale") + "\n" +
                      "record conf cat $DAEMON.conf\n"));

  struct Run {
    std::string name, error;  // the error line, or empty when the release was installed
    std::string version;
  };
  const Run runs[] = {
      {"before", "", "1.0.0"},
      {"oldrefuses", kNotSigned, ""},
      {"step2", "", "1.0.1"},
      {"step3", "", "1.1.0"},
      {"step4", "", "1.2.0"},
      {"stale", kNotSigned, ""},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Outcome o = dev.result(r.name);
    if (r.error.empty()) {
      EXPECT_EQ(o.rc, 0) << o.out << o.err;
      EXPECT_NE(o.out.find(said({"installed " + r.version})), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.rc, 1) << o.out;
      EXPECT_EQ(errorLine(o.err), r.error);
    }
  }
  EXPECT_EQ(dev.recorded("conf"), "version=1.2.0\nmode=normal\n");
}

TEST_F(KeyRotation, AnInstallerTrustingTheNewKeyAloneRefusesTheOld) {
  Device dev("generic", installerTrusting(Trusts::nextKey));
  dev.seedDaemon("0.9.0");
  makeRelease(dev.at("/root/old"), {"1.0.0"});
  makeRelease(dev.at("/root/new"), {"1.1.0"});
  signWithNextKey(dev.at("/root/new"), "1.1.0");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(dev.run("start_daemon\n"
                      "inst old -from /root/old/varo-armv7.tar.gz\n"
                      "record conf cat $DAEMON.conf\n"
                      "inst new -from /root/new/varo-armv7.tar.gz\n"));

  Outcome old = dev.result("old");
  EXPECT_EQ(old.rc, 1) << old.out;
  EXPECT_EQ(old.err, "\n!! " + std::string(kNotSigned) + "\n");
  EXPECT_EQ(dev.recorded("conf"), "version=0.9.0\nmode=normal\n") << "the running release was touched";
  Outcome fresh = dev.result("new");
  EXPECT_EQ(fresh.rc, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find(said({"installed 1.1.0"})), std::string::npos) << fresh.out;
}

}  // namespace
}  // namespace varo::device
