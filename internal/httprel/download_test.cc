// Source::Download against the test server: the length, the digest, the
// time, and what is left on disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/httprel/httprel.h"
#include "tests/support/http_server.h"
#include "tests/support/signing.h"

namespace varo::httprel {
namespace {

using std::chrono::milliseconds;
using testing::Fault;
using testing::HttpServer;
using testing::kShortTime;
using testing::Reply;
using testing::readAll;

constexpr char kName[] = "varo-armv7.tar.gz";

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

relsign::Manifest manifestFor(std::string_view content) {
  return relsign::Manifest{.Version = "1.0.0",
                           .Created = "",
                           .Files = {{"other.tar.gz", 1, std::string(64, '0')},
                                     {kName, static_cast<int64_t>(content.size()), sha256(content)}}};
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varo-download-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dir_ = OwnDir(UniqueFd(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), tmp_);
    ASSERT_TRUE(dir_);
    source_.Base = server_.url("/rel");
  }

  Result<UniqueFd> download(const relsign::Manifest& manifest, milliseconds time = milliseconds(10000)) {
    return source_.Download(Deadline::in(time), manifest, kName, dir_);
  }

  HttpServer server_;
  Source source_;
  std::string tmp_;
  OwnDir dir_;
};

TEST_F(DownloadTest, WritesTheCheckedFileWithItsPermissions) {
  std::string content(300000, 'b');
  content[12345] = 'x';
  server_.serveText(std::string("/rel/") + kName, content);

  auto got = download(manifestFor(content));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(readAll(got->get()), content);  // open at its start
  EXPECT_EQ(readFile(tmp_ + "/" + kName).value_or("unreadable"), content);
  struct stat st {};
  ASSERT_EQ(::fstat(got->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The directory is reached through its descriptor: renamed away after it
// was opened, it still gets the file, and what now lies at its old path
// gets nothing. An entry already in it, a link above all, is never written
// through.
TEST_F(DownloadTest, WritesOnlyIntoItsOwnDirectory) {
  const std::string content = "bundle bytes";
  server_.serveText(std::string("/rel/") + kName, content);
  ASSERT_EQ(::rename(tmp_.c_str(), (tmp_ + ".moved").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  auto got = download(manifestFor(content));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  EXPECT_EQ(entries(tmp_ + ".moved"), std::vector<std::string>{kName});
  got->reset();
  ::unlink((tmp_ + ".moved/" + kName).c_str());

  std::string victim = tmp_ + "/victim";
  ASSERT_EQ(::symlink(victim.c_str(), (tmp_ + ".moved/" + kName).c_str()), 0);
  got = download(manifestFor(content));
  EXPECT_EQ(got ? "succeeded" : got.error().message, "open " + tmp_ + "/" + kName + ": file exists");
  EXPECT_EQ(::access(victim.c_str(), F_OK), -1);
  ASSERT_EQ(::rmdir(tmp_.c_str()), 0);
  ASSERT_EQ(::rename((tmp_ + ".moved").c_str(), tmp_.c_str()), 0);  // for the fixture's removal
}

TEST_F(DownloadTest, AFileThatFailsAnyTestIsRemoved) {
  const std::string content(1000, 'c');
  std::string changed = content;
  changed[999] = 'd';
  struct Case {
    std::string label;
    Reply reply;
    std::string want;  // the message, or its beginning where the client words the cause
    milliseconds time = milliseconds(10000);
  } cases[] = {
      {"one byte long", Reply{.body = content + "c"},
       std::string(kName) + " is larger than this release says it should be; nothing was installed"},
      {"endless", Reply{.body = content, .fault = Fault::endless, .after = 1000},
       std::string(kName) + " is larger than this release says it should be; nothing was installed"},
      {"one byte short", Reply{.body = content.substr(1)},
       std::string(kName) + " arrived as 999 bytes; the release says 1000"},
      {"short, ended by closing", Reply{.body = content.substr(1), .length = -1},
       std::string(kName) + " arrived as 999 bytes; the release says 1000"},
      {"other bytes", Reply{.body = changed},
       std::string(kName) + " does not match the release: expected " + sha256(content).substr(0, 12) +
           "\u2026, got " + sha256(changed).substr(0, 12) + "\u2026"},
      {"cut", Reply{.body = content, .fault = Fault::cut, .after = 500}, "downloading " + std::string(kName) + ": "},
      {"stalled", Reply{.body = content, .fault = Fault::stall, .after = 500},
       "downloading " + std::string(kName) + ": context deadline exceeded", kShortTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.serve(std::string("/rel/") + kName, c.reply);
    auto got = download(manifestFor(content), c.time);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, AnEmptyEntryTakesAnEmptyBodyOnly) {
  server_.serveText(std::string("/rel/") + kName, "");
  auto got = download(manifestFor(""));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(readAll(got->get()), "");
  got->reset();
  ::unlink((tmp_ + "/" + kName).c_str());

  server_.serveText(std::string("/rel/") + kName, "x");
  got = download(manifestFor(""));
  EXPECT_EQ(got ? "succeeded" : got.error().message,
            std::string(kName) + " is larger than this release says it should be; nothing was installed");
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

TEST_F(DownloadTest, RefusedAnswerLeavesNoFile) {
  auto got = download(manifestFor("abc"));
  EXPECT_EQ(got ? "succeeded" : got.error().message, server_.url("/rel/") + kName + " answered 404 Not Found");
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

TEST_F(DownloadTest, UnlistedNameIsRefusedBeforeAnything) {
  relsign::Manifest manifest = manifestFor("abc");
  manifest.Files.pop_back();
  auto got = download(manifest);
  EXPECT_EQ(got ? "succeeded" : got.error().message, std::string("this release has no ") + kName);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

}  // namespace
}  // namespace varo::httprel
