#include "internal/base/meter.h"

#include <unistd.h>

#include <cstdio>

#include "internal/base/files.h"

namespace varo {
namespace {

using namespace std::chrono_literals;

// Often enough to look alive, seldom enough that a slow serial console or
// remote shell is not flooded with redraws.
constexpr auto kRedrawEvery = 250ms;
// Before this much time has passed the rate says little, so none is shown.
constexpr auto kFirstRate = 1s;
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

std::string meterText(int64_t done, int64_t total, std::chrono::nanoseconds elapsed) {
  std::string text = "   " + size(done) + " of " + size(total);
  if (total > 0) {
    text += "  " + std::to_string(done * 100 / total) + " %";
  }
  if (elapsed >= kFirstRate) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    text += "  " + size(static_cast<int64_t>(static_cast<double>(done) / seconds)) + "/s";
  }
  return text;
}

std::optional<Meter> Meter::onTerminal(int fd, int64_t total) {
  if (::isatty(fd) != 1) return std::nullopt;
  return Meter(fd, total, Clock::now());
}

Meter::Meter(Meter&& other) noexcept
    : fd_(other.fd_), total_(other.total_), start_(other.start_), lastDrawn_(other.lastDrawn_),
      shown_(other.shown_) {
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
  draw(meterText(done, total_, now - start_));
  shown_ = true;
}

void Meter::draw(const std::string& text) {
  // The meter is decoration: a terminal that cannot take it loses nothing.
  (void)writeAll(fd_, kReturn + text + kClearToEnd, "standard output");
}

}  // namespace varo
