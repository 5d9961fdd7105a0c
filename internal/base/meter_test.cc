#include "internal/base/meter.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace varo {
namespace {

using namespace std::chrono_literals;

TEST(MeterText, NamesDoneTotalPercentAndRate) {
  struct Case {
    int64_t done, total;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const Case cases[] = {
      {0, 20 << 20, 0s, "   0 KB of 20.0 MB  0 %"},
      {512 << 10, 20 << 20, 500ms, "   512 KB of 20.0 MB  2 %"},
      {15 << 20, 20 << 20, 10s, "   15.0 MB of 20.0 MB  75 %  1.5 MB/s"},
      {20 << 20, 20 << 20, 4s, "   20.0 MB of 20.0 MB  100 %  5.0 MB/s"},
      {0, 0, 2s, "   0 KB of 0 KB  0 KB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(meterText(c.done, c.total, c.elapsed), c.want);
  }
}

// What the terminal received so far.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Meter, DrawsOnATerminalAFewTimesASecondAndErasesItself) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd m(master), s(slave);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  {
    auto meter = Meter::onTerminal(slave, 100 << 20);
    ASSERT_TRUE(meter.has_value());
    const auto t0 = Meter::Clock::now();
    meter->update(10 << 20, t0 + 2s);
    meter->update(11 << 20, t0 + 2s + 10ms);  // too soon: not drawn
    meter->update(50 << 20, t0 + 3s);
    std::string shown = drain(master);
    EXPECT_NE(shown.find("10.0 MB of 100.0 MB  10 %"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("11.0 MB"), std::string::npos) << shown;
    EXPECT_NE(shown.find("50.0 MB of 100.0 MB  50 %"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "one line, redrawn in place";
  }
  EXPECT_EQ(drain(master), "\r\x1b[K");
}

TEST(Meter, NothingForAPipeOrAFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(Meter::onTerminal(w.get(), 100).has_value());
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(Meter::onTerminal(null.get(), 100).has_value());
}

}  // namespace
}  // namespace varo
