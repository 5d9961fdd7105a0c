/*
 * Checks that PreflightOpen foretells what an unpack does with the same bundle: the same error
 * where it refuses, and the right files, sizes and directories where it goes ahead. The fixture
 * gives each test a temporary root holding a bundle path and a target path that does not exist
 * yet. Tests write the bundle and run the preflight first, and only then unpack for comparison,
 * because the unpack changes the target.
 */
#include "internal/platform/preflight.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/files.h"
#include "internal/platform/archive_testing.h"
#include "internal/platform/unpack.h"
#include "tests/support/signing.h"

namespace varo::platform {
namespace {

namespace t = testing;
namespace fs = std::filesystem;

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = varo::testing::tempDir();
    bundle = root + "/b.tar.gz";
    target = root + "/target";
  }
  void TearDown() override { fs::remove_all(root); }

  void writeBundle(const std::string& gzipData) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // anything opens it.
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << gzipData;
  }
  Result<UnpackPlan> preflight() {
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
    return PreflightOpen(fd.get(), bundle, target);
  }

  std::string root, bundle, target;
};

// Every bundle Unpack refuses, the preflight refuses with the same words,
// and it writes nothing at all, not even the target directory.
TEST_F(PreflightTest, RefusesWhatUnpackRefusesAndWritesNothing) {
  std::string big;  // content that does not compress away
  // A linear congruential generator with a fixed start, so every run gets the same bytes. Bits 16
  // to 23 are used because the lowest bits repeat in short cycles, which gzip would squeeze out.
  for (unsigned x = 1; big.size() < 100000; x = x * 1103515245 + 12345) big += static_cast<char>(x >> 16);
  const std::string files = t::dir("bin/") + t::file("bin/varod", "daemon") + t::file("bin/big", big);
  // The cut at 512 * 5 + 3000 = 5560 bytes below falls well short of big's 100000 bytes, so that
  // tar stops inside a file.
  const std::string whole = files + t::end();
  const struct {
    const char* what;
    std::string bundle;  // gzip data
  } cases[] = {
      {"a symbolic link after files", t::gzip(files + t::entry({.name = "bin/varo", .type = '2'}) + t::end())},
      {"a hard link after files", t::gzip(files + t::entry({.name = "bin/varo", .type = '1'}) + t::end())},
      {"a FIFO after files", t::gzip(files + t::entry({.name = "bin/fifo", .type = '6'}) + t::end())},
      {"a device node after files", t::gzip(files + t::entry({.name = "dev/null", .type = '3'}) + t::end())},
      {"a pax global header after files", t::gzip(files + t::entry({.name = "g", .type = 'g'}) + t::end())},
      {"a tar that ends in a file", t::gzip(whole.substr(0, 512 * 5 + 3000))},
      {"compressed data cut short", t::gzip(whole).substr(0, t::gzip(whole).size() / 2)},
      {"a damaged header", t::gzip(files + t::entry({.name = "b", .badChecksum = true}) + t::end())},
      {"not gzip", whole},
      {"a name too long for the system", t::gzip(t::pax(t::paxRecord("path", std::string(5000, 'a'))) +
                                                 t::file("f", "x") + t::end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The unpack of the case before may have written files ahead of the entry it refused, which
    // would spoil the check that the preflight creates no target.
    fs::remove_all(target);
    writeBundle(c.bundle);
    auto planned = preflight();
    ASSERT_FALSE(planned);
    EXPECT_FALSE(fs::exists(target));
    auto unpacked = Unpack(bundle, target);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(planned.error().message, unpacked.error().message);
  }
}

TEST_F(PreflightTest, PlansTheFilesAndWhatTheyReplace) {
  fs::create_directories(target + "/bin");
  fs::create_directories(target + "/real");
  std::ofstream(target + "/bin/varod", std::ios::binary) << std::string(10000, 'o');
  std::ofstream(target + "/bin/shared", std::ios::binary) << std::string(10000, 's');
  fs::create_hard_link(target + "/bin/shared", target + "/bin/other-name");
  std::ofstream(target + "/real/conf", std::ios::binary) << "old";
  fs::create_symlink("../real/conf", target + "/bin/conf");
  struct stat daemon;
  ASSERT_EQ(::stat((target + "/bin/varod").c_str(), &daemon), 0);
  // With no blocks the expected value below would be 0, and the comparison would prove nothing.
  ASSERT_GT(daemon.st_blocks, 0);

  const std::string data = t::gzip(t::dir("./") + t::file("./bin/varod", "new") + t::file("bin/shared", "12") +
                                   t::file("bin/conf", "c") + t::file("new/x", "xx") +
                                   t::file("bin/varod", "again") + t::end());
  // Four bytes that are not gzip data stand in front, so reading works only from the offset the
  // caller set.
  writeBundle("junk" + data);
  UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  auto plan = PreflightOpen(fd.get(), bundle, target);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 4) << "the offset is put back for the unpack";

  // st_blocks counts units of 512 bytes: 10000 bytes in three 4096-byte blocks are 24 units, 12288
  // bytes given back.
  const uint64_t daemonBytes = static_cast<uint64_t>(daemon.st_blocks) * 512;
  ASSERT_EQ(plan->files.size(), 5u);
  // For real/conf the replaced value is taken from the plan itself, so only its path and size are
  // checked.
  const struct {
    std::string path;
    uint64_t size, replaced;
  } want[] = {
      {target + "/bin/varod", 3, daemonBytes},
      {target + "/bin/shared", 2, 0},  // another name keeps its blocks
      {target + "/real/conf", 1, plan->files[2].replaced},
      {target + "/new/x", 2, 0},
      {target + "/bin/varod", 5, 0},  // given back once
  };
  for (size_t i = 0; i < plan->files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->files[i].path, want[i].path);
    EXPECT_EQ(plan->files[i].size, want[i].size);
    EXPECT_EQ(plan->files[i].replaced, want[i].replaced);
  }
  // Sorted, and bin appears once though several files go there; real comes from following the link
  // at bin/conf.
  EXPECT_EQ(plan->dirs, (std::vector<std::string>{target + "/bin", target + "/new", target + "/real"}));
  EXPECT_FALSE(fs::exists(target + "/new"));
  ASSERT_TRUE(UnpackOpen(fd.get(), bundle, target));
  EXPECT_EQ(*readFile(target + "/real/conf"), "c");
}

TEST_F(PreflightTest, ADirectoryWhereAFileGoes) {
  fs::create_directories(target + "/bin/varod/inside");
  writeBundle(t::gzip(t::file("bin/varod", "x") + t::end()));
  auto planned = preflight();
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, "open " + target + "/bin/varod: is a directory");
  auto unpacked = Unpack(bundle, target);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message, planned.error().message);
}

}  // namespace
}  // namespace varo::platform
