// Source::Download against the test server: the length, the digest, the
// time, and what is left on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/dir_list.h"
#include "internal/httprel/httprel.h"
#include "tests/support/http_server.h"
#include "tests/support/sha256.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace varo::httprel {
namespace {

using std::chrono::milliseconds;
using testing::Fault;
using testing::HttpServer;
using testing::kShortTime;
using testing::Reply;
using testing::readAll;
using testing::sha256Hex;

constexpr char kName[] = "varo-armv7.tar.gz";

relsign::Manifest manifestFor(std::string_view content) {
  return relsign::Manifest{.Version = "1.0.0",
                           .Created = "",
                           .Files = {{"other.tar.gz", 1, std::string(64, '0')},
                                     {kName, static_cast<int64_t>(content.size()), sha256Hex(content)}}};
}

std::vector<std::string> entries(const std::string& dir) {
  auto list = listDir(dir, DirLink::Follow);
  return list ? std::move(list->names) : std::vector<std::string>{};
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    dir_ = OwnDir(UniqueFd(::open(tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), tmp_);
    ASSERT_TRUE(dir_);
    source_.Base = server_.url("/rel");
    source_.client = &client_;
  }

  Result<UniqueFd> download(const relsign::Manifest& manifest, milliseconds time = milliseconds(10000),
                            const KeepDir* keep = nullptr) {
    return source_.Download(Deadline::in(time), manifest, kName, dir_, nullptr, keep);
  }

  HttpServer server_;
  // Resumes follow each other quickly here; the waits between them are
  // the same code whatever their length.
  Client client_{.ResumeWait = milliseconds(10)};
  Source source_;
  testing::TempDir scratch_{"varo-download-"};
  const std::string tmp_ = scratch_ / "dl";  // the download directory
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
       std::string(kName) + " does not match the release: expected " + sha256Hex(content).substr(0, 12) +
           "\u2026, got " + sha256Hex(changed).substr(0, 12) + "\u2026"},
      {"cut every time", Reply{.body = content, .fault = Fault::cut, .after = 500, .ranges = false},
       "downloading " + std::string(kName) + ": "},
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

// A keep directory of the test's own, as the installer's partial directory.
class ResumeTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    keepPath_ = scratch_ / "keep";
    ASSERT_EQ(::mkdir(keepPath_.c_str(), 0700), 0);
    keepFd_ = UniqueFd(::open(keepPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    keep_ = KeepDir{keepFd_.get(), keepPath_};
    content_.resize(300000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i * 7 % 26);
    manifest_ = manifestFor(content_);
    path_ = std::string("/rel/") + kName;
  }
  std::string keptPath() const { return keepPath_ + "/" + sha256Hex(content_); }
  void keepBytes(std::string_view bytes) const {
    UniqueFd f(::open(keptPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(writeAll(f.get(), bytes, keptPath()));
  }
  // The Range field of every request so far.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.field("Range"));
    return out;
  }
  Result<UniqueFd> download(milliseconds time = milliseconds(10000)) {
    return DownloadTest::download(manifest_, time, &keep_);
  }
  void expectDone(Result<UniqueFd>& got) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(readAll(got->get()), content_);
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{kName});
    EXPECT_EQ(entries(keepPath_), std::vector<std::string>{});
  }

  std::string keepPath_;
  UniqueFd keepFd_;
  KeepDir keep_;
  std::string content_;
  relsign::Manifest manifest_;
  std::string path_;
};

// Every drop of the link is resumed: more than three in one run, as long
// as each resume brings bytes.
TEST_F(ResumeTest, ACutTransferAsksForTheRestWithinTheRun) {
  server_.serve(path_, Reply{.body = content_, .fault = Fault::cut, .after = 50000});
  auto got = download();
  expectDone(got);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=50000-", "bytes=100000-", "bytes=150000-",
                                                "bytes=200000-", "bytes=250000-"}));
}

// Three resumes in a row that bring nothing new, and the run gives up and
// keeps what arrived; the next run asks for the rest only. A stalled
// transfer is a dropped one.
TEST_F(ResumeTest, WhatARunCouldNotFinishTheNextResumes) {
  for (Fault fault : {Fault::cut, Fault::stall}) {
    SCOPED_TRACE(fault == Fault::cut ? "cut" : "stall");
    client_.Stall = milliseconds(300);
    // Each answer starts over and breaks off at the same byte.
    server_.serve(path_, Reply{.body = content_, .fault = fault, .after = 100000, .ranges = false});
    size_t before = server_.requests().size();
    auto got = download();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("downloading " + std::string(kName) + ": ")) << got.error().message;
    EXPECT_TRUE(mayRetry(got.error()));
    EXPECT_EQ(server_.requests().size() - before, 4u);
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
    EXPECT_EQ(readFile(keptPath()).value_or(""), content_.substr(0, 100000));

    server_.serveText(path_, content_);
    got = download();
    expectDone(got);
    EXPECT_EQ(ranges().back(), "bytes=100000-");
    got->reset();
    dir_.unlink(kName);
  }
}

TEST_F(ResumeTest, AWholeAnswerToARangeStartsOver) {
  keepBytes(content_.substr(0, 1000));
  server_.serveText(path_, content_);
  server_.ignoreRanges();
  auto got = download();
  expectDone(got);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
}

// Bytes kept from before that do not belong to the file, an answer that
// continues elsewhere, a kept file longer than the entry: the file is
// fetched whole once more.
TEST_F(ResumeTest, KeptBytesThatDoNotFitAreThrownAway) {
  std::string wrong = content_.substr(0, 1000);
  wrong[10] = '!';
  struct Case {
    std::string label, kept;
    Reply reply;
    std::vector<std::string> ranges;
  } cases[] = {
      {"wrong bytes", wrong, Reply{.body = content_}, {"bytes=1000-", ""}},
      // The link drops too: the resumes go on, before and after the start over.
      {"wrong bytes, dropping link", wrong, Reply{.body = content_, .fault = Fault::cut, .after = 100000},
       {"bytes=1000-", "bytes=101000-", "bytes=201000-", "", "bytes=100000-", "bytes=200000-"}},
      {"too many bytes", content_ + "x", Reply{.body = content_}, {""}},
      {"all there but wrong", wrong + content_.substr(1000), Reply{.body = content_}, {""}},
      {"continued elsewhere", content_.substr(0, 1000),
       Reply{.status = 206, .fields = {{"Content-Range", "bytes 0-299999/300000"}}, .body = content_},
       {"bytes=1000-", ""}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    keepBytes(c.kept);
    server_.serve(path_, c.reply);
    size_t before = server_.requests().size();
    auto got = download();
    std::vector<std::string> seen = ranges();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    EXPECT_EQ(seen, c.ranges);
    if (c.label == "continued elsewhere") {
      // The second request has no range, and the 206 it gets is refused.
      EXPECT_EQ(got ? "succeeded" : got.error().message, server_.url(path_) + " answered 206 Partial Content");
      EXPECT_EQ(entries(keepPath_), std::vector<std::string>{});
      continue;
    }
    expectDone(got);
    got->reset();
    dir_.unlink(kName);
  }
}

TEST_F(ResumeTest, AWholeFileThatFailsItsDigestIsTheError) {
  std::string changed = content_;
  changed[299999] = '?';
  keepBytes(changed.substr(0, 1000));
  server_.serveText(path_, changed);
  auto got = download();
  EXPECT_EQ(got ? "succeeded" : got.error().message,
            std::string(kName) + " does not match the release: expected " + sha256Hex(content_).substr(0, 12) +
                "\u2026, got " + sha256Hex(changed).substr(0, 12) + "\u2026");
  EXPECT_FALSE(mayRetry(got.error()));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  EXPECT_EQ(entries(keepPath_), std::vector<std::string>{});
}

// Which failures a later run may not meet; answers are never retried
// within the run, whatever they say.
TEST_F(ResumeTest, FailuresSayWhetherALaterRunMaySucceed) {
  std::string longer = content_ + "x";
  struct Case {
    std::string label;
    Reply reply;
    bool retry;
    size_t requests;
  } cases[] = {
      {"503", Reply{.status = 503}, true, 1},
      {"429", Reply{.status = 429}, true, 1},
      {"404", Reply{.status = 404}, false, 1},
      {"403", Reply{.status = 403}, false, 1},
      {"too large", Reply{.body = longer}, false, 1},
      {"cut", Reply{.body = content_, .fault = Fault::cut, .after = 10, .ranges = false}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.serve(path_, c.reply);
    size_t before = server_.requests().size();
    auto got = download();
    ASSERT_FALSE(got);
    EXPECT_EQ(mayRetry(got.error()), c.retry) << got.error().message;
    EXPECT_EQ(server_.requests().size() - before, c.requests);
  }
  int port;
  {
    HttpServer gone;
    port = gone.port();
  }
  source_.Base = "http://127.0.0.1:" + std::to_string(port) + "/rel";
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("could not reach ")) << refused.error().message;
  EXPECT_TRUE(mayRetry(refused.error()));
}

}  // namespace
}  // namespace varo::httprel
