#include "cmd/varo-install/release.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <variant>

#include "tests/support/sha256.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace varo::cmd {
namespace {

using varo::testing::writeRelease;
using varo::testing::writeText;

class LocalRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = relsign::ParsePublic(VARO_TEST_KEY);
    ASSERT_TRUE(key) << key.error().message;
    trusted = {*key};
    writeRelease(dir, "1.4.0", {{"varo-armv7.tar.gz", "bundle bytes"}});
  }

  Result<Release> find(const std::string& base, const std::string& from) {
    return findRelease(profile::genericProfile(), Options{.base = base, .from = from}, trusted, bundleName());
  }

  varo::testing::TempDir tmp;
  const std::string dir = tmp.path();
  relsign::Keys trusted;
};

TEST_F(LocalRelease, ReadsTheManifestBesideTheBundle) {
  ::testing::internal::CaptureStdout();
  auto r = find("http://127.0.0.1:1/never-contacted/", dir + "/varo-armv7.tar.gz");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no "checking" line
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->manifest.Version, "1.4.0");
  ASSERT_TRUE(std::holds_alternative<LocalBundle>(r->origin));
  EXPECT_EQ(std::get<LocalBundle>(r->origin).path, dir + "/varo-armv7.tar.gz");
  // The bundle is to be copied into a directory of the run's own.
  ASSERT_TRUE(r->dir);
  EXPECT_FALSE(r->dir.path().starts_with(dir)) << r->dir.path();
}

TEST_F(LocalRelease, ABareFileNameMeansTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto r = find("", "varo-armv7.tar.gz");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->manifest.Version, "1.4.0");
}

TEST_F(LocalRelease, Refusals) {
  // Missing signature: named, with the system's reason.
  ASSERT_EQ(::unlink((dir + "/manifest.sig").c_str()), 0);
  auto r = find("", dir + "/varo-armv7.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "manifest.sig has to be beside the bundle: open " + dir + "/manifest.sig: no such file or directory");
  EXPECT_TRUE(isNotExist(r.error()));

  // Another file name beside a good release.
  writeRelease(dir, "1.4.0", {{"varo-armv7.tar.gz", "bundle bytes"}});
  r = find("", dir + "/other.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "other.tar.gz is not the bundle for this device; this one needs varo-armv7.tar.gz");

  // A changed manifest is caught before the name is looked at.
  writeText(dir + "/manifest.json", "{\"version\":\"9.9.9\",\"files\":[]}");
  r = find("", dir + "/other.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, relsign::notSignedError().message);
}

// The manifest files beside a bundle are read within the same limits as
// over HTTP, and only when they are regular files: a FIFO, a device or an
// oversized file is refused at once, without waiting or filling memory.
TEST_F(LocalRelease, ManifestFilesAreBoundedRegularFiles) {
  const std::string json = dir + "/manifest.json", sig = dir + "/manifest.sig";
  struct Case {
    std::string label;
    std::function<void()> spoil;
    std::string want;
  } cases[] = {
      {"fifo", [&] { ::unlink(json.c_str()); ASSERT_EQ(::mkfifo(json.c_str(), 0644), 0); },
       "manifest.json has to be beside the bundle: read " + json + ": not a regular file"},
      {"endless device", [&] { ::unlink(sig.c_str()); ASSERT_EQ(::symlink("/dev/zero", sig.c_str()), 0); },
       "manifest.sig has to be beside the bundle: read " + sig + ": not a regular file"},
      {"sparse and huge", [&] { ASSERT_EQ(::truncate(json.c_str(), 1 << 30), 0); },
       "manifest.json has to be beside the bundle: read " + json + ": file too large"},
      {"one byte over", [&] { ASSERT_EQ(::truncate(sig.c_str(), relsign::kSignatureLimit), 0); },
       "manifest.sig has to be beside the bundle: read " + sig + ": file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(json.c_str());
    ::unlink(sig.c_str());
    writeRelease(dir, "1.4.0", {{"varo-armv7.tar.gz", "bundle bytes"}});
    c.spoil();
    auto r = find("", dir + "/varo-armv7.tar.gz");
    EXPECT_EQ(r ? "found" : r.error().message, c.want);
  }
}

// The approved release (-expect, -expect-sha256) is checked as soon as the
// signed manifest is read; a refusal names both releases and is final.
TEST_F(LocalRelease, OnlyTheExpectedReleaseIsFound) {
  const std::string actual = varo::testing::sha256Hex("bundle bytes");
  const std::string other(64, '0');
  struct Case {
    std::string version, sha256, want;  // want: empty when found
  } cases[] = {
      {"", "", ""},
      {"1.4.0", "", ""},
      {"1.4.0", actual, ""},
      {"", actual, ""},
      {"1.5.0", "", "the release is 1.4.0, not the 1.5.0 this run expects, so it was refused before anything was downloaded"},
      {"1.4", actual, "the release is 1.4.0, not the 1.4 this run expects, so it was refused before anything was downloaded"},
      {"1.4.0", other,
       "varo-armv7.tar.gz of release 1.4.0 has SHA-256 " + actual + ", not the " + other +
           " this run expects, so it was refused before anything was downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.sha256);
    Options o{.base = {}, .from = dir + "/varo-armv7.tar.gz"};
    o.expect = c.version;
    o.expectSha256 = c.sha256;
    auto r = findRelease(profile::genericProfile(), o, trusted, bundleName());
    EXPECT_EQ(r ? "" : r.error().message, c.want);
    if (!r) {
      EXPECT_FALSE(mayRetry(r.error()));
    }
  }
}

TEST(RemoteRelease, NeedsAnAddress) {
  for (const char* base : {"", "  \t"}) {
    ::testing::internal::CaptureStdout();
    auto r = findRelease(profile::genericProfile(), Options{.base = base, .from = {}}, relsign::Keys{relsign::PublicKey{}}, bundleName());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no release address; pass -base");
  }
}

}  // namespace
}  // namespace varo::cmd
