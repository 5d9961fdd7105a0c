#include "internal/httprel/hop.h"

#include <cctype>
#include <limits>

#include "internal/base/interrupt.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

// The most of a proxy's 407 answer that is read: libcurl asks again with
// the password only once that answer has been read to its end.
constexpr int64_t kChallengeBody = 64 * 1024;

void readStatusLine(Hop& hop, std::string_view line) {
  hop.code = 0;
  hop.reason.clear();
  hop.location.clear();
  hop.contentRange.clear();
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view rest = line.substr(blank + 1);
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
    hop.code = hop.code * 10 + (rest[digits] - '0');
    ++digits;
  }
  hop.reason = std::string(trimBlanks(rest.substr(digits)));
}

// Decides, once the header fields are in, whether the body is the one
// asked for, and makes it ready when it is.
bool acceptAnswer(Hop& hop) {
  Body& body = *hop.body;
  bool resumed = hop.code == 206 && body.from > 0;
  if (hop.code != 200 && !resumed) return true;  // another status: its body is not read
  if (resumed && rangeStart(hop.contentRange) != body.from) {
    hop.wrongRange = true;
    return false;
  }
  if (auto opened = openBody(body, resumed); !opened) {
    hop.openError = opened.error();
    return false;
  }
  hop.accepted = true;
  return true;
}

}  // namespace

std::optional<int64_t> rangeStart(std::string_view field) {
  field = trimBlanks(field);
  if (!lowerAscii(std::string(field.substr(0, 6))).starts_with("bytes ")) return std::nullopt;
  field = trimBlanks(field.substr(6));
  int64_t n = 0;
  size_t digits = 0;
  for (; digits < field.size() && std::isdigit(static_cast<unsigned char>(field[digits])); ++digits) {
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + (field[digits] - '0');
  }
  if (digits == 0 || digits == field.size() || field[digits] != '-') return std::nullopt;
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  hop.lastByte = Clock::now();
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer: the one after an interim answer or a proxy's challenge.
    hop.headersDone = false;
    hop.accepted = false;
    hop.skipped = 0;
    readStatusLine(hop, trimBlanks(line));
  } else if (hop.headersDone) {
    return length;  // trailer fields
  } else if (trimBlanks(line).empty()) {
    if (hop.code < 200) return length;  // an interim answer; the final one follows
    hop.headersDone = true;
    if (!acceptAnswer(hop)) return 0;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = lowerAscii(std::string(line.substr(0, colon)));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (hop.location.empty() && name == "location") hop.location = std::string(value);
    if (hop.contentRange.empty() && name == "content-range") hop.contentRange = std::string(value);
  }
  return length;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  hop.lastByte = Clock::now();
  if (hop.headersDone && hop.code == 407 && hop.skipped + static_cast<int64_t>(size * count) <= kChallengeBody) {
    hop.skipped += static_cast<int64_t>(size * count);
    return size * count;
  }
  if (!hop.headersDone || !hop.accepted) {
    hop.stopped = true;  // the body of any other answer is not read
    return 0;
  }
  auto taken = takeBody(*hop.body, std::string_view(data, size * count));
  if (!taken) {
    hop.bodyError = taken.error();
    return 0;
  }
  if (!*taken) {
    hop.stopped = true;
    return 0;
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  // Called about once a second even when no byte comes, so a stall shows.
  if (hop.body->meter != nullptr) hop.body->meter->update(hop.body->received);
  // Ctrl-C or SIGTERM ends the exchange at once.
  if (interrupted()) return 1;
  Clock::time_point now = Clock::now();
  if (now >= hop.end) {
    hop.timedOut = true;
    return 1;
  }
  if (hop.stall > Clock::duration::zero() && now - hop.lastByte >= hop.stall) {
    hop.stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace varo::httprel
