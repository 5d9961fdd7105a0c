// Source::Download against the test server: the length, the digest, the
// time, and what is left on disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/httprel/httprel.h"
#include "tests/support/http_server.h"

namespace varo::httprel {
namespace {

using std::chrono::milliseconds;
using testing::Fault;
using testing::HttpServer;
using testing::kShortTime;
using testing::Reply;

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
    source_.Base = server_.url("/rel");
  }
  void TearDown() override { (void)removeAll(tmp_); }

  Result<std::string> download(const relsign::Manifest& manifest, const std::string& dir,
                               milliseconds time = milliseconds(10000)) {
    return source_.Download(Deadline::in(time), manifest, kName, dir);
  }

  HttpServer server_;
  Source source_;
  std::string tmp_;
};

TEST_F(DownloadTest, WritesTheCheckedFileWithItsPermissions) {
  std::string content(300000, 'b');
  content[12345] = 'x';
  server_.serveText(std::string("/rel/") + kName, content);
  std::string dir = tmp_ + "/a/b";  // missing parents are made

  auto got = download(manifestFor(content), dir);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, dir + "/" + kName);
  EXPECT_EQ(readFile(*got).value_or("unreadable"), content);
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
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
    auto got = download(manifestFor(content), tmp_, c.time);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, AnEmptyEntryTakesAnEmptyBodyOnly) {
  server_.serveText(std::string("/rel/") + kName, "");
  auto got = download(manifestFor(""), tmp_);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(readFile(*got).value_or("unreadable"), "");

  server_.serveText(std::string("/rel/") + kName, "x");
  got = download(manifestFor(""), tmp_);
  EXPECT_EQ(got ? "succeeded" : got.error().message,
            std::string(kName) + " is larger than this release says it should be; nothing was installed");
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

TEST_F(DownloadTest, RefusedAnswerLeavesNoFile) {
  std::string dir = tmp_ + "/d";
  auto got = download(manifestFor("abc"), dir);
  EXPECT_EQ(got ? "succeeded" : got.error().message,
            server_.url("/rel/") + kName + " answered 404 Not Found");
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{"d"});  // the directory stays
  EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

TEST_F(DownloadTest, UnlistedNameIsRefusedBeforeAnything) {
  relsign::Manifest manifest = manifestFor("abc");
  manifest.Files.pop_back();
  std::string dir = tmp_ + "/never";
  auto got = download(manifest, dir);
  EXPECT_EQ(got ? "succeeded" : got.error().message, std::string("this release has no ") + kName);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

TEST_F(DownloadTest, DirectoryThatCannotBeMadeIsTheSystemsError) {
  std::string blocker = tmp_ + "/file";
  FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto got = download(manifestFor("abc"), blocker + "/sub");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "mkdir " + blocker + ": not a directory");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace varo::httprel
