// The byte stream of one test server connection, plain or TLS, and its
// ways to wait; used by the server's connection and reply code.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace varo::testing {

struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;                          // set for HTTPS
  int wake = -1;                               // readable once the server stops
  const std::atomic<bool>* stopping = nullptr;
  std::atomic<int64_t>* sent = nullptr;        // when set, counts the bytes written
};

// Reads what is there (blocking for at least one byte); 0 at the end of the
// stream, negative on failure.
long readSome(Stream& stream, char* buffer, size_t size);

// Writes all bytes; false when the peer is gone or the server stops.
bool writeAll(Stream& stream, std::string_view bytes);

// Waits until the peer closes the connection or the server stops.
void waitClosed(Stream& stream);

// Sleeps for the given time; false when the server stopped meanwhile.
bool pause(Stream& stream, std::chrono::milliseconds time);

}  // namespace varo::testing
