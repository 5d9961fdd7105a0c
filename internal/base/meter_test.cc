/*
 * Checks the meter's text first as a plain function of state and width, then as the bytes that a
 * Meter sends to a terminal. A pseudo-terminal pair stands between the two: the meter writes to
 * the slave side and the test reads the master side back. Times are handed to update as offsets
 * from t0, so no test sleeps and the rates can be worked out by hand. Reading takes away what has
 * come so far, so each expectation covers just the updates since the read before it.
 */
#include "internal/base/meter.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace varo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMB = 1 << 20;

TEST(MeterText, NamesDoneTotalPercentAndRateAsFarAsTheyFit) {
  const MeterState going{15 * kMB, 20 * kMB, 3 * kMB / 2, false};
  // Carries a rate as well, to show that "stalled" takes its place.
  const MeterState stalled{15 * kMB, 20 * kMB, 3 * kMB / 2, true};
  // 512 KB is below 1 MB, so it is named in KB; 2.5 % is cut to 2 by the whole-number division.
  const MeterState early{512 << 10, 20 * kMB, std::nullopt, false};
  // A total of 0 drops the percentage, while a rate of 0 is a known rate and is still shown.
  const MeterState unknown{0, 0, 0, false};
  struct Case {
    MeterState state;
    int columns;
    std::string want;
  };
  // The widths sit on both sides of each limit, as a text needs one column more than its length:
  // the 27 characters without the rate fit 28 columns but not 27, where the total goes too.
  const Case cases[] = {
      {going, 80, "   15.0 MB of 20.0 MB  75 %  1.5 MB/s"},
      {going, 38, "   15.0 MB of 20.0 MB  75 %  1.5 MB/s"},  // 37 characters
      {going, 37, "   15.0 MB of 20.0 MB  75 %"},
      {going, 28, "   15.0 MB of 20.0 MB  75 %"},
      {going, 27, "   15.0 MB  75 %"},
      {going, 17, "   15.0 MB  75 %"},
      {going, 16, "15.0 MB  75 %"},
      {going, 14, "15.0 MB  75 %"},
      {going, 13, "75 %"},
      {going, 5, "75 %"},
      {going, 4, ""},
      {going, 0, ""},
      {stalled, 80, "   15.0 MB of 20.0 MB  75 %  stalled"},
      {stalled, 36, "   15.0 MB of 20.0 MB  75 %"},
      {early, 80, "   512 KB of 20.0 MB  2 %"},
      {unknown, 80, "   0 KB of 0 KB  0 KB/s"},
      {unknown, 12, "   0 KB"},
      {unknown, 5, "0 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns: " + c.want);
    EXPECT_EQ(meterText(c.state, c.columns), c.want);
  }
}

// A pseudo-terminal, columns wide when columns is not 0, and what its
// program side received.
struct Terminal {
  explicit Terminal(unsigned short columns = 0) {
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    int m = -1, s = -1;
    // Without a size the terminal reports a width of 0, which the meter takes as not told.
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, columns > 0 ? &size : nullptr), 0);
    master = UniqueFd(m);
    slave = UniqueFd(s);
    // The slave side stays open, so a blocking read of an empty master would wait for ever; this
    // way it fails and ends the loop in drain.
    EXPECT_EQ(::fcntl(m, F_SETFL, O_NONBLOCK), 0);
  }

  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Each text drawn since the last call, without the controls; fails the
  // test when anything but redraws in place came.
  std::vector<std::string> drawn() {
    std::vector<std::string> texts;
    const std::string out = drain();
    EXPECT_EQ(out.find('\n'), std::string::npos) << "one line, redrawn in place: " << out;
    // A redraw is a carriage return, the text and the three bytes that clear to the end of the
    // line; at moves from one redraw to the next.
    for (size_t at = 0; at < out.size();) {
      EXPECT_EQ(out[at], '\r') << out;
      const size_t end = out.find("\x1b[K", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a redraw that does not clear the line: " << out;
        break;
      }
      texts.push_back(out.substr(at + 1, end - at - 1));
      at = end + 3;
    }
    return texts;
  }

  UniqueFd master, slave;
};

TEST(Meter, DrawsOnATerminalAFewTimesASecondAndErasesItself) {
  Terminal term;
  {
    // The meter lives in this inner block so that its destructor has run before the last drain
    // looks for the erasing redraw.
    auto meter = Meter::onTerminal(term.slave.get(), 100 * kMB);
    ASSERT_TRUE(meter.has_value());
    const auto t0 = Meter::Clock::now();
    meter->update(10 * kMB, t0 + 2s);
    meter->update(11 * kMB, t0 + 2s + 10ms);  // too soon: not drawn
    meter->update(50 * kMB, t0 + 3s);
    // One sample gives no rate. The second drawn one comes exactly 1 s later, just enough for a
    // rate: 40 MB in 1 s.
    EXPECT_EQ(term.drawn(), (std::vector<std::string>{"   10.0 MB of 100.0 MB  10 %",
                                                      "   50.0 MB of 100.0 MB  50 %  40.0 MB/s"}));
  }
  EXPECT_EQ(term.drain(), "\r\x1b[K");
}

TEST(Meter, ShowsTheRateOfTheLastFewSecondsAndAStall) {
  Terminal term;
  auto meter = Meter::onTerminal(term.slave.get(), 100 * kMB, 80);
  ASSERT_TRUE(meter.has_value());
  const auto t0 = Meter::Clock::now();
  // 4 MB a second for ten seconds, then 1 MB a second for ten more: the
  // average since the start would still say 2.5 MB/s.
  for (int quarter = 0; quarter <= 80; ++quarter) {
    // Reaches 40 MB at quarter 40 and 50 MB at quarter 80.
    const int64_t done = quarter <= 40 ? quarter * kMB : 40 * kMB + (quarter - 40) * kMB / 4;
    // Steps of 250 ms are just long enough for a redraw each, hence 81 texts.
    meter->update(done, t0 + quarter * 250ms);
  }
  std::vector<std::string> shown = term.drawn();
  ASSERT_EQ(shown.size(), 81u);
  // At 10 s the window starts at 5 s with 20 MB done: 20 MB in 5 s.
  EXPECT_EQ(shown[40], "   40.0 MB of 100.0 MB  40 %  4.0 MB/s");
  // At 20 s the window starts at 15 s with 45 MB done: 5 MB in 5 s.
  EXPECT_EQ(shown[80], "   50.0 MB of 100.0 MB  50 %  1.0 MB/s");

  // No byte for a while: stalled, as long as nothing comes.
  const auto stall = t0 + 20s;
  for (auto after : {1000ms, 2750ms, 3000ms, 30000ms}) meter->update(50 * kMB, stall + after);
  shown = term.drawn();
  ASSERT_EQ(shown.size(), 4u);
  // The window now starts at 16 s with 46 MB done: 4 MB in 5 s is 0.8 MB/s, or 819 KB/s.
  EXPECT_EQ(shown[0], "   50.0 MB of 100.0 MB  50 %  819 KB/s");
  EXPECT_EQ(shown[1], "   50.0 MB of 100.0 MB  50 %  461 KB/s");
  // The last byte came at 20 s, so the stall shows from exactly 3 s after it.
  EXPECT_EQ(shown[2], "   50.0 MB of 100.0 MB  50 %  stalled");
  EXPECT_EQ(shown[3], "   50.0 MB of 100.0 MB  50 %  stalled");
  // Bytes again: the rate of the last seconds, the stalled ones among them.
  meter->update(51 * kMB, stall + 31s);
  meter->update(52 * kMB, stall + 32s);
  // The window's start falls in the stall, at 50 MB: 1 MB and then 2 MB in 5 s.
  EXPECT_EQ(term.drawn(), (std::vector<std::string>{"   51.0 MB of 100.0 MB  51 %  205 KB/s",
                                                     "   52.0 MB of 100.0 MB  52 %  410 KB/s"}));

  // A transfer started again from the beginning counts from there.
  meter->update(0, stall + 33s);
  meter->update(2 * kMB, stall + 35s);
  // The smaller count throws the old samples away, so the first text has no rate and the second
  // counts 2 MB in 2 s.
  EXPECT_EQ(term.drawn(), (std::vector<std::string>{"   0 KB of 100.0 MB  0 %", "   2.0 MB of 100.0 MB  2 %  1.0 MB/s"}));
}

TEST(Meter, FitsTheTerminalsWidthOnOneLine) {
  for (unsigned short columns : {30, 12, 3}) {
    SCOPED_TRACE(columns);
    Terminal term(columns);
    auto meter = Meter::onTerminal(term.slave.get(), 100 * kMB);
    ASSERT_TRUE(meter.has_value());
    const auto t0 = Meter::Clock::now();
    for (int second = 0; second <= 10; ++second) meter->update(second * 10 * kMB, t0 + second * 1s);
    std::vector<std::string> shown = term.drawn();
    // At 3 columns even "0 %" does not fit, but the empty text is still drawn and counted.
    ASSERT_EQ(shown.size(), 11u);
    for (const std::string& text : shown) EXPECT_LT(text.size(), columns) << text;
    if (columns == 30) {
      // With the total the text would be 30 characters long, one too many for 30 columns.
      EXPECT_EQ(shown.back(), "   100.0 MB  100 %");
    }
  }
  // A terminal that tells no width is taken as 80 columns wide.
  Terminal term;
  auto meter = Meter::onTerminal(term.slave.get(), 100 * kMB);
  ASSERT_TRUE(meter.has_value());
  meter->update(50 * kMB, Meter::Clock::now() + 2s);
  EXPECT_EQ(term.drawn(), std::vector<std::string>{"   50.0 MB of 100.0 MB  50 %"});
}

TEST(Meter, NothingForAPipeOrAFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(Meter::onTerminal(w.get(), 100).has_value());
  // A character device too, but not a terminal.
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(Meter::onTerminal(null.get(), 100).has_value());
}

}  // namespace
}  // namespace varo
