// A one-line meter of a transfer, shown only to a person at a terminal:
// bytes so far, the total, the percentage and the rate over the last few
// seconds, redrawn in place a few times a second and erased when the
// transfer ends. It fits the terminal's width, drawing less on a narrow one.
// Where the output is a pipe or a file nothing at all is written, so logs
// stay as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace varo {

// What the meter shows at one moment.
struct MeterState {
  int64_t done = 0;
  int64_t total = 0;            // 0 when unknown: no percentage then
  std::optional<int64_t> rate;  // bytes a second over the last few seconds, once known
  bool stalled = false;         // no byte for a while: said instead of the rate
};

// The meter's text in at most columns - 1 characters, without the terminal
// controls: "   12.3 MB of 20.0 MB  61 %  1.5 MB/s" when it fits, and less
// on a narrower terminal (without the rate, then the total, then the
// indent, then the bytes so far), down to nothing. The last column stays
// free, so that no terminal wraps the line.
std::string meterText(const MeterState& state, int columns);

class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  // A meter on fd for total bytes; nothing when fd is not a terminal.
  // Columns, when given, fixes the width instead of asking the terminal.
  static std::optional<Meter> onTerminal(int fd, int64_t total, std::optional<int> columns = std::nullopt);

  Meter(Meter&& other) noexcept;
  Meter& operator=(Meter&&) = delete;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  // Erases the line, so that the next progress line starts clean.
  ~Meter();

  // Records that done bytes have passed; redraws when enough time went by.
  // Called with no new bytes it still redraws, so that a stall shows. A
  // smaller done than before is a transfer started again.
  void update(int64_t done, Clock::time_point now = Clock::now());

 private:
  struct Sample {
    Clock::time_point at;
    int64_t done = 0;
  };

  Meter(int fd, int64_t total, Clock::time_point start, std::optional<int> columns)
      : fd_(fd), total_(total), columns_(columns), lastByte_(start) {}
  MeterState stateAt(int64_t done, Clock::time_point now);
  int width() const;
  void draw(const std::string& text);

  int fd_ = -1;  // not owned: the process's own standard output
  int64_t total_ = 0;
  std::optional<int> columns_;
  std::deque<Sample> samples_;  // the drawn moments of the last few seconds, oldest first
  Clock::time_point lastByte_;  // when done last grew
  std::optional<Clock::time_point> lastDrawn_;
  bool shown_ = false;
};

}  // namespace varo
