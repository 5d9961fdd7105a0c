#include "internal/base/meter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/files.h"

namespace varo {
namespace {

using namespace std::chrono_literals;

// Often enough to look alive, seldom enough that a slow serial console or
// remote shell is not flooded with redraws.
constexpr auto kRedrawEvery = 250ms;
// The rate is taken over this much of the recent past: long enough to
// smooth a bursty link, short enough to follow a change of pace.
constexpr auto kRateWindow = 5s;
// Over less time than this the rate says little, so none is shown.
constexpr auto kFirstRate = 1s;
// Longer than the usual pause of a live link, short enough that a person
// knows soon that nothing is arriving.
constexpr auto kStalledAfter = 3s;
// The width of a terminal that does not tell its own.
constexpr int kDefaultColumns = 80;
// Back to the start of the line, and clear it to its end.
constexpr const char* kReturn = "\r";
constexpr const char* kClearToEnd = "\x1b[K";

std::string size(int64_t n) {
  constexpr double kKB = 1024.0, kMB = 1024.0 * 1024.0;
  char buf[32];
  if (n < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / kKB);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / kMB);
  }
  return buf;
}

}  // namespace

std::string meterText(const MeterState& s, int columns) {
  const std::string indent = "   ", done = size(s.done), total = " of " + size(s.total);
  const std::string percent = s.total > 0 ? "  " + std::to_string(s.done * 100 / s.total) + " %" : "";
  std::string rate;
  if (s.stalled) {
    rate = "  stalled";
  } else if (s.rate) {
    rate = "  " + size(*s.rate) + "/s";
  }
  // From the whole text to the least, each without what matters least.
  const std::string choices[] = {
      indent + done + total + percent + rate,
      indent + done + total + percent,
      indent + done + percent,
      done + percent,
      s.total > 0 ? percent.substr(2) : done,
  };
  for (const std::string& text : choices) {
    if (static_cast<int>(text.size()) < columns) return text;
  }
  return "";
}

std::optional<Meter> Meter::onTerminal(int fd, int64_t total, std::optional<int> columns) {
  if (::isatty(fd) != 1) return std::nullopt;
  return Meter(fd, total, Clock::now(), columns);
}

Meter::Meter(Meter&& other) noexcept
    : fd_(other.fd_), total_(other.total_), columns_(other.columns_), samples_(std::move(other.samples_)),
      lastByte_(other.lastByte_), lastDrawn_(other.lastDrawn_), shown_(other.shown_) {
  other.fd_ = -1;
  other.shown_ = false;
}

Meter::~Meter() {
  if (fd_ >= 0 && shown_) draw("");
}

void Meter::update(int64_t done, Clock::time_point now) {
  if (fd_ < 0) return;
  if (lastDrawn_ && now - *lastDrawn_ < kRedrawEvery && done < total_) return;
  lastDrawn_ = now;
  draw(meterText(stateAt(done, now), width()));
  shown_ = true;
}

MeterState Meter::stateAt(int64_t done, Clock::time_point now) {
  if (!samples_.empty() && done < samples_.back().done) samples_.clear();  // started again
  if (samples_.empty() || done > samples_.back().done) lastByte_ = now;
  samples_.push_back({now, done});
  // Kept: the samples of the window and the last one before it, through
  // which the bytes at the window's start are estimated.
  const Clock::time_point from = now - kRateWindow;
  while (samples_.size() > 2 && samples_[1].at <= from) samples_.pop_front();

  MeterState state{done, total_, std::nullopt, now - lastByte_ >= kStalledAfter};
  Clock::time_point start = samples_.front().at;
  double doneAtStart = static_cast<double>(samples_.front().done);
  if (start < from) {
    const Sample &before = samples_[0], &after = samples_[1];
    const double share = std::chrono::duration<double>(from - before.at) / (after.at - before.at);
    doneAtStart += share * static_cast<double>(after.done - before.done);
    start = from;
  }
  if (now - start >= kFirstRate) {
    const double seconds = std::chrono::duration<double>(now - start).count();
    state.rate = static_cast<int64_t>((static_cast<double>(done) - doneAtStart) / seconds);
  }
  return state;
}

int Meter::width() const {
  if (columns_) return *columns_;
  struct winsize size {};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

void Meter::draw(const std::string& text) {
  // The meter is decoration: a terminal that cannot take it loses nothing.
  (void)writeAll(fd_, kReturn + text + kClearToEnd, "standard output");
}

}  // namespace varo
