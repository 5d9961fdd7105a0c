#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/relsign/relsign.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varo::release {
namespace {

namespace fs = std::filesystem;
using varo::testing::runProgram;
using varo::testing::RunResult;

const std::string kProgram = VARO_BINARY_DIR "/varo-release";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    put(dir_ + "/varo-armv7.tar.gz", std::string(70000, 'z'));
    put(dir_ + "/NOTES", "notes\n");
    put(dir_ + "/empty", "");
    fs::create_directory(dir_ + "/subdir");
    fs::create_symlink("NOTES", dir_ + "/notes-link");
    fs::create_symlink("nowhere", dir_ + "/dangling");
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return runProgram(args);
  }

  // Makes a key and signs dir_ with it; returns the public key text.
  std::string keygenAndSign() {
    RunResult k = run({"keygen", tmp_ + "/key.pem"});
    EXPECT_EQ(k.status, 0) << k.err;
    RunResult s = run({"sign", "-key", tmp_ + "/key.pem", "-version", "2.1.0", dir_});
    EXPECT_EQ(s.status, 0) << s.err;
    return k.out.substr(0, k.out.find('\n'));
  }

  testing::TempDir tmpDir_{"varo-release-test-"};
  const std::string tmp_ = tmpDir_.path();
  const std::string dir_ = tmp_ + "/rel";
};

TEST_F(ReleaseTool, MakesAKeySignsAndVerifies) {
  RunResult k = run({"keygen", tmp_ + "/key.pem"});
  ASSERT_EQ(k.status, 0) << k.err;
  ASSERT_TRUE(std::regex_match(k.out, std::regex("[A-Za-z0-9+/]{43}=\n"))) << k.out;
  std::string pubText = k.out.substr(0, 44);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(slurp(tmp_ + "/key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));

  RunResult again = run({"keygen", tmp_ + "/key.pem"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "varo-release: " + tmp_ +
                           "/key.pem already exists; keygen never writes over a key, so remove "
                           "it or choose another name\n");
  EXPECT_EQ(::stat((tmp_ + "/key.pem").c_str(), &st), 0);

  RunResult s = run({"sign", "-key", tmp_ + "/key.pem", "-version", "2.1.0", dir_});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "signed " + dir_ + ": version 2.1.0, 4 files\n");

  // The library accepts what was written, under the printed key.
  std::string json = slurp(dir_ + "/manifest.json");
  std::string sig = slurp(dir_ + "/manifest.sig");
  EXPECT_TRUE(json.ends_with("}\n"));
  EXPECT_TRUE(std::regex_match(sig, std::regex("[A-Za-z0-9+/]{86}==\n"))) << sig;
  auto key = relsign::ParsePublic(pubText);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(relsign::Verify({*key}, json, sig).has_value());
  auto m = relsign::Parse(json);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->Version, "2.1.0");
  EXPECT_TRUE(std::regex_match(m->Created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  std::vector<std::string> names;
  for (const auto& f : m->Files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"NOTES", "empty", "notes-link", "varo-armv7.tar.gz"}));
  for (const auto& f : m->Files) {
    SCOPED_TRACE(f.Name);
    EXPECT_TRUE(relsign::CheckFile(&*m, f.Name, dir_ + "/" + f.Name).has_value());
  }
  EXPECT_EQ(m->Lookup("varo-armv7.tar.gz")->Size, 70000);

  RunResult v = run({"verify", "-pub", pubText, dir_});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "ok 2.1.0\n");

  // Signing again replaces both files and leaves nothing else behind.
  ASSERT_EQ(run({"sign", "-key=" + tmp_ + "/key.pem", "--version", "2.1.1", dir_}).status, 0);
  EXPECT_EQ(run({"verify", "-pub", pubText, dir_}).out, "ok 2.1.1\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 8u);
}

TEST_F(ReleaseTool, SignsWithTheCommittedTestKey) {
  RunResult s = run({"sign", "-key", VARO_SOURCE_DIR "/tests/testdata/release.key", "-version",
                     "0.0.1", dir_});
  ASSERT_EQ(s.status, 0) << s.err;
  auto key = relsign::ParsePublic(VARO_TEST_KEY);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(relsign::Verify({*key}, slurp(dir_ + "/manifest.json"), slurp(dir_ + "/manifest.sig"))
                  .has_value());
  EXPECT_EQ(run({"verify", "-pub", VARO_TEST_KEY, dir_}).out, "ok 0.0.1\n");
}

TEST_F(ReleaseTool, VerifyCatchesTampering) {
  std::string pub = keygenAndSign();
  const std::string json = slurp(dir_ + "/manifest.json");
  const std::string notSigned = relsign::notSignedError().message;
  struct Case {
    std::string trace;
    std::function<void()> change;
    std::string error;
  };
  std::string bundle = dir_ + "/varo-armv7.tar.gz";
  for (const Case& c : std::vector<Case>{
           {"bundle grown", [&] { put(bundle, std::string(70001, 'z')); },
            "varo-armv7.tar.gz is 70001 bytes; the release says 70000"},
           {"bundle changed",
            [&] { put(bundle, std::string(69999, 'z') + "y"); },
            "varo-armv7.tar.gz does not match the release: expected "},
           {"file removed", [&] { fs::remove(dir_ + "/NOTES"); },
            "stat " + dir_ + "/NOTES: no such file or directory"},
           {"manifest edited",
            [&] { put(dir_ + "/manifest.json", std::regex_replace(json, std::regex("2.1.0"), "9.1.0")); },
            notSigned},
           {"signature cut", [&] { put(dir_ + "/manifest.sig", slurp(dir_ + "/manifest.sig").substr(0, 80)); },
            "the signature is 60 bytes rather than 64, so the file is incomplete"},
           {"signature missing", [&] { fs::remove(dir_ + "/manifest.sig"); },
            "cannot read the release: open " + dir_ + "/manifest.sig: no such file or directory"},
       }) {
    SCOPED_TRACE(c.trace);
    put(bundle, std::string(70000, 'z'));
    put(dir_ + "/NOTES", "notes\n");
    ASSERT_EQ(run({"sign", "-key", tmp_ + "/key.pem", "-version", "2.1.0", dir_}).status, 0);
    c.change();
    RunResult v = run({"verify", "-pub", pub, dir_});
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.err.starts_with("varo-release: " + c.error)) << v.err;
    EXPECT_TRUE(v.out.empty());
  }
  ASSERT_EQ(run({"sign", "-key", tmp_ + "/key.pem", "-version", "2.1.0", dir_}).status, 0);
  RunResult other = run({"verify", "-pub", VARO_TEST_KEY, dir_});
  EXPECT_EQ(other.err, "varo-release: " + notSigned + "\n");
}

TEST_F(ReleaseTool, ExplainsWhatIsWrong) {
  keygenAndSign();
  put(tmp_ + "/junk.pem", "not a key\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the start of standard error
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2, "varo-release: no command given\nusage: varo-release keygen KEYFILE\n"},
           {{"publish", dir_}, 2, "varo-release: unknown command \"publish\"\nusage:"},
           {{"keygen"}, 2, "varo-release: keygen takes one KEYFILE, after its options\nusage:"},
           {{"sign", "-key", tmp_ + "/key.pem", dir_}, 2, "varo-release: sign needs -version VERSION\n"},
           {{"sign", "-version", "1", dir_}, 2, "varo-release: sign needs -key KEYFILE\n"},
           {{"sign", "-key", tmp_ + "/key.pem", "-version", "1"}, 2,
            "varo-release: sign takes one DIR, after its options\n"},
           {{"sign", "-key"}, 2, "varo-release: option -key needs a value\n"},
           {{"verify", "-key", "x", dir_}, 2, "varo-release: unknown option \"-key\"\n"},
           {{"verify", dir_}, 2, "varo-release: verify needs -pub PUBLICKEY\n"},
           {{"sign", "-key", tmp_ + "/none.pem", "-version", "1", dir_}, 1,
            "varo-release: cannot read the signing key: open " + tmp_ +
                "/none.pem: no such file or directory\n"},
           {{"sign", "-key", tmp_ + "/junk.pem", "-version", "1", dir_}, 1,
            "varo-release: " + tmp_ + "/junk.pem holds no PEM private key; make one with "
                                      "varo-release keygen\n"},
           {{"sign", "-key", tmp_ + "/key.pem", "-version", "1", tmp_ + "/none"}, 1,
            "varo-release: cannot read the release directory: open " + tmp_ +
                "/none: no such file or directory\n"},
           {{"sign", "-key", tmp_ + "/key.pem", "-version", "1", dir_ + "/subdir"}, 1,
            "varo-release: " + dir_ + "/subdir holds no files to sign\n"},
           {{"verify", "-pub", "abc", dir_}, 1,
            "varo-release: the public key is not base64: illegal base64 data at input byte 0\n"},
           {{"verify", "-pub", "QUJD", dir_}, 1, "varo-release: a public key is 32 bytes; this one is 3\n"},
           {{"keygen", tmp_ + "/none/key.pem"}, 1,
            "varo-release: cannot write the signing key: open " + tmp_ +
                "/none/key.pem: no such file or directory\n"},
       }) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  RunResult help = run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: varo-release keygen KEYFILE\n"));
}

TEST_F(ReleaseTool, RefusesToSignWhatTheInstallerWouldRefuse) {
  std::string pub = keygenAndSign();
  put(dir_ + "/back\\slash", "x");
  RunResult r = run({"sign", "-key", tmp_ + "/key.pem", "-version", "3", dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varo-release: the installer would refuse this release: manifest.json names "
                   "a path rather than a file: \"back\\\\slash\"\n");
  // The earlier signature stays as it was.
  EXPECT_EQ(run({"verify", "-pub", pub, dir_}).out, "ok 2.1.0\n");
}

}  // namespace
}  // namespace varo::release
