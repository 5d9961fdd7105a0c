#include "internal/httprel/hop.h"

#include <cctype>

#include "internal/base/interrupt.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

void readStatusLine(Hop& hop, std::string_view line) {
  hop.code = 0;
  hop.reason.clear();
  hop.location.clear();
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

}  // namespace

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  if (hop.headersDone) return length;  // trailer fields
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    readStatusLine(hop, trimBlanks(line));
  } else if (trimBlanks(line).empty()) {
    if (hop.code < 200) return length;  // an interim answer; the final one follows
    hop.headersDone = true;
    if (hop.code == 200) {
      if (auto opened = openBody(*hop.body); !opened) {
        hop.openError = opened.error();
        return 0;
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (hop.location.empty() && lowerAscii(std::string(line.substr(0, colon))) == "location") {
      hop.location = std::string(trimBlanks(line.substr(colon + 1)));
    }
  }
  return length;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.headersDone || hop.code != 200) {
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
  if (Clock::now() < hop.end) return 0;
  hop.timedOut = true;
  return 1;
}

}  // namespace varo::httprel
