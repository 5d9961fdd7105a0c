/*
 * Moves bytes over one connection, through OpenSSL when the stream has an SSL object and straight
 * on the socket otherwise. Both ways give callers the same kind of result, so waitClosed can drain
 * either with readSome.
 */
#include "tests/support/http_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace varo::testing {

long readSome(Stream& stream, char* buffer, size_t size) {
  if (stream.ssl != nullptr) {
    int n = SSL_read(stream.ssl, buffer, static_cast<int>(size));
    // Only the peer's orderly TLS close counts as the end (0); other failures become -1.
    return n > 0 ? n : (SSL_get_error(stream.ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    ssize_t n = ::recv(stream.fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    if (stream.stopping != nullptr && stream.stopping->load()) return false;
    long n;
    if (stream.ssl != nullptr) {
      n = SSL_write(stream.ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
    } else {
      n = ::send(stream.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    // A write may take only part: of 10 bytes with 4 taken, 6 stay for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
    if (stream.sent != nullptr) *stream.sent += n;
  }
  return true;
}

void waitClosed(Stream& stream) {
  char scratch[4096];
  while (readSome(stream, scratch, sizeof scratch) > 0) {
  }
}

bool pause(Stream& stream, std::chrono::milliseconds time) {
  pollfd wake{stream.wake, POLLIN, 0};
  return ::poll(&wake, 1, static_cast<int>(time.count())) == 0;
}

}  // namespace varo::testing
