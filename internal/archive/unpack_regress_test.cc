#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/base/files.h"
#include "internal/archive/archive_testing.h"
#include "internal/archive/unpack.h"
#include "tests/support/temp_dir.h"

namespace varo::archive {
namespace {

namespace t = testing;

// A pax path of many thousand elements, far beyond what the system can
// name, fails with the system's complaint and leaves nothing behind; it
// once made the unpacker descend through every element.
TEST(UnpackRegress, AVeryDeepNameFailsCleanly) {
  varo::testing::TempDir root("varo-unpack-");
  const std::string bundle = root / "b.tar.gz", target = root / "target";
  std::string name;
  for (int i = 0; i < 20000; ++i) name += "d/";
  name += "f";
  std::ofstream(bundle, std::ios::binary)
      << t::gzip(t::pax(t::paxRecord("path", name)) + t::file("short", "x") + t::end());

  auto r = Unpack(bundle, target);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with(": file name too long")) << r.error().message.substr(0, 80);
  struct stat st;
  EXPECT_NE(::lstat((target + "/d").c_str(), &st), 0);
}

}  // namespace
}  // namespace varo::archive
