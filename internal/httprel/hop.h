// What one request of an exchange sees, filled in by libcurl's callbacks:
// the status line, the Location and Content-Range fields, and the body of
// an accepted answer.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/httprel/body.h"
#include "internal/httprel/httprel.h"

namespace varo::httprel {

struct Hop {
  Body* body = nullptr;
  Clock::time_point end;           // the transfer is abandoned from here on
  Clock::duration stall{};         // and when nothing arrived for this long (zero: never)
  Clock::time_point lastByte;      // when the last byte arrived, or the request was sent
  long code = 0;                   // the status of the answer being read
  std::string reason;              // its reason phrase as sent
  std::string location;            // its first Location field, blanks trimmed
  std::string contentRange;        // its first Content-Range field, blanks trimmed
  bool headersDone = false;        // the header fields of the final answer are all in
  bool accepted = false;           // its body is the one asked for: a 200, or a 206 that continues at body->from
  bool wrongRange = false;         // a 206 that does not continue where the body's bytes end
  int64_t skipped = 0;             // bytes of a proxy's 407 answer read and dropped
  bool stopped = false;            // the transfer was ended here on purpose
  bool timedOut = false;           // the time ran out, seen by the progress check
  bool stalled = false;            // nothing arrived for the stall limit
  std::optional<Error> openError;  // the body's file could not be made ready
  std::optional<Error> bodyError;  // the body's file could not be written
};

// libcurl's header, write and progress callbacks; user points to a Hop.
// A body of any answer but the one asked for is not read: the transfer
// stops there, unless it is a proxy's short 407 answer, after which
// libcurl may ask again with the password.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onData(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// The first byte a Content-Range field ("bytes 100-199/200") names, or
// nothing when the field says no such thing.
std::optional<int64_t> rangeStart(std::string_view field);

}  // namespace varo::httprel
