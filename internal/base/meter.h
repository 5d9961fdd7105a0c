// A one-line meter of a transfer, shown only to a person at a terminal:
// bytes so far, the total, the percentage and the rate, redrawn in place a
// few times a second and erased when the transfer ends. Where the output is
// a pipe or a file nothing at all is written, so logs stay as they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varo {

class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  // A meter on fd for total bytes; nothing when fd is not a terminal.
  static std::optional<Meter> onTerminal(int fd, int64_t total);

  Meter(Meter&& other) noexcept;
  Meter& operator=(Meter&&) = delete;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  // Erases the line, so that the next progress line starts clean.
  ~Meter();

  // Records that done bytes have passed; redraws when enough time went by.
  void update(int64_t done, Clock::time_point now = Clock::now());

 private:
  Meter(int fd, int64_t total, Clock::time_point start) : fd_(fd), total_(total), start_(start) {}
  void draw(const std::string& text);

  int fd_ = -1;  // not owned: the process's own standard output
  int64_t total_ = 0;
  Clock::time_point start_;
  std::optional<Clock::time_point> lastDrawn_;
  bool shown_ = false;
};

// The meter's text for done of total bytes after elapsed time, without
// the terminal controls: "   12.3 MB of 20.0 MB  61 %  1.5 MB/s".
std::string meterText(int64_t done, int64_t total, std::chrono::nanoseconds elapsed);

}  // namespace varo
