/*
 * Pins down the size texts, the exact limits of both space checks and the measuring of real file
 * systems. The checks take free and needed bytes as plain numbers, so their limits need no disk of
 * a given size; the Free and SpaceFor tests do ask the running system.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/install/install.h"

namespace varo::install {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(MB, RoundsDownToWholeUnits) {
  struct Case {
    uint64_t n;
    std::string want;
  };
  // The last case is 2^64 - 1 divided by 2^20, rounded down to 2^44 - 1.
  const Case cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1024, "1 KB"},
      {kMiB - 1, "1023 KB"},
      {kMiB, "1 MB"},
      {4 * kMiB, "4 MB"},
      {5 * kMiB - 1, "4 MB"},
      {UINT64_MAX, "17592186044415 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(MB(c.n), c.want);
  }
}

TEST(CheckSpace, NeedsTheFileAndTheMargin) {
  // The largest need stops at 2^62 so that adding the margin below cannot wrap in the test itself.
  const uint64_t needs[] = {0, 1, kMiB, 123456789, uint64_t{1} << 62};
  for (uint64_t need : needs) {
    SCOPED_TRACE(need);
    EXPECT_TRUE(CheckSpace("/d", need + kSpaceMargin, need).has_value());
    EXPECT_TRUE(CheckSpace("/d", UINT64_MAX, need).has_value());
    EXPECT_FALSE(CheckSpace("/d", need + kSpaceMargin - 1, need).has_value());
  }
}

TEST(CheckSpace, SaysWhatToDo) {
  auto r = CheckSpace("/tmp/x", 3 * kMiB, kMiB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "/tmp/x has 3 MB free and this needs about 5 MB. Delete what is not in use there and run this again");
}

TEST(CheckSpace, SizeAtTheTopOfTheRangeIsNeverMet) {
  // need + margin must not wrap round to a small number.
  EXPECT_FALSE(CheckSpace("/d", UINT64_MAX - 1, UINT64_MAX - 1).has_value());
  // A wrapped sum would be 4194203, well under the 10 MB free, and the check would pass.
  EXPECT_FALSE(CheckSpace("/d", 10 * kMiB, UINT64_MAX - 100).has_value());
}

TEST(Free, MeasuresOrSaysNothing) {
  EXPECT_TRUE(Free("/").has_value());
  EXPECT_FALSE(Free("/no/such/dir/here").has_value());
}

TEST(CheckUnpackSpace, SaysWhatIsNeededWhereAndWhatIsFree) {
  EXPECT_TRUE(CheckUnpackSpace("/usr", 5 * kMiB + kUnpackMargin, 5 * kMiB).has_value());
  // One byte short of the limit, both figures still round down to 5 MB, so the message shows them
  // equal.
  auto short_ = CheckUnpackSpace("/usr", 5 * kMiB + kUnpackMargin - 1, 5 * kMiB);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message,
            "/usr has 5 MB free and unpacking the bundle needs about 5 MB there. Delete what is not "
            "in use there \u2014 an upgrade keeps nothing of the previous version, so any *.old "
            "files beside the binaries are yours to remove \u2014 and run this again");
  EXPECT_FALSE(CheckUnpackSpace("/usr", UINT64_MAX - 1, UINT64_MAX));
}

TEST(SpaceFor, MeasuresTheNearestDirectoryThatExists) {
  std::string where;
  // Three steps up, past still, deeper and varo-none-such, reach the first path that can be
  // measured.
  auto space = SpaceFor("/tmp/varo-none-such/deeper/still", where);
  ASSERT_TRUE(space);
  EXPECT_EQ(where, "/tmp");
  EXPECT_GT(space->block, 0u);
}

}  // namespace
}  // namespace varo::install
