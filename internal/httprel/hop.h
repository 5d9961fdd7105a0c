// What one request of an exchange sees, filled in by libcurl's callbacks:
// the status line, the Location field, and the body of a 200 answer.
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
  Clock::time_point end;     // the transfer is abandoned from here on
  long code = 0;             // the status of the answer being read
  std::string reason;        // its reason phrase as sent
  std::string location;      // its first Location field, blanks trimmed
  bool headersDone = false;  // the header fields of the final answer are all in
  bool stopped = false;      // the transfer was ended here on purpose
  bool timedOut = false;     // the time ran out, seen by the progress check
  std::optional<Error> openError;  // the body's file could not be opened
  std::optional<Error> bodyError;  // the body's file could not be written
};

// libcurl's header, write and progress callbacks; user points to a Hop.
// A body of any answer but 200 is not read: the transfer stops there.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onData(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace varo::httprel
