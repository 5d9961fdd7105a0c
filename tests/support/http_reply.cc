/*
 * Writes one HTTP/1.1 reply to a connection, from memory or from a file, and can break it in a
 * chosen way. sendReply settles the byte range and the declared length first, sends the head, then
 * streams the body from a Source up to the point where the fault starts. The result tells the
 * caller what to do next: true keeps the connection for another request, false ends it.
 */
#include "tests/support/http_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/httprel/url.h"

namespace varo::testing {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kTrickleBytes = 16;
constexpr std::chrono::milliseconds kTrickleGap{50};
constexpr std::string_view kFiller = "varo varo varo varo varo varo varo varo varo varo varo varo\n";

// The body's bytes, from memory or from a file.
struct Source {
  const Reply& reply;
  // Stays -1 for a body in memory and also when the file cannot be opened; sendReply tells the two
  // apart by reply.file.
  int fd = -1;
  int64_t size = 0;

  explicit Source(const Reply& r) : reply(r) {
    if (reply.file.empty()) {
      size = static_cast<int64_t>(reply.body.size());
      return;
    }
    fd = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) size = st.st_size;
  }
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Sends bytes [from, to) in pieces of at most step bytes, pausing between
  // pieces when gap is set.
  bool send(Stream& stream, int64_t from, int64_t to, size_t step, std::chrono::milliseconds gap) {
    std::vector<char> buffer(reply.file.empty() ? 0 : std::min<size_t>(step, kChunk));
    while (from < to) {
      size_t n = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(step)));
      std::string_view piece;
      if (reply.file.empty()) {
        piece = std::string_view(reply.body).substr(static_cast<size_t>(from), n);
      } else {
        // Reads at an explicit offset, so a short read does no harm: from advances by what was
        // sent. Reaching the end of the file too early, as when it shrank, gives false.
        ssize_t got = ::pread(fd, buffer.data(), std::min(n, buffer.size()), from);
        if (got <= 0) return false;
        piece = std::string_view(buffer.data(), static_cast<size_t>(got));
      }
      if (!writeAll(stream, piece)) return false;
      from += static_cast<int64_t>(piece.size());
      if (gap.count() > 0 && from < to && !pause(stream, gap)) return false;
    }
    return true;
  }
};

// A negative length leaves out Content-Length and announces Connection: close, so the end of the
// connection marks the end of the body.
std::string head(const Reply& reply, int64_t length, std::string_view range = "") {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  if (!reply.noReason) {
    text += reply.reason.empty() ? std::string(httprel::reasonPhrase(reply.status)) : reply.reason;
  }
  text += "\r\n";
  if (!range.empty()) text += "Content-Range: " + std::string(range) + "\r\n";
  if (length >= 0) text += "Content-Length: " + std::to_string(length) + "\r\n";
  else text += "Connection: close\r\n";
  for (const auto& [name, value] : reply.fields) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}


// The first byte a Range field asks for ("bytes=N-" or "bytes=N-M"), or
// -1 when it asks for no such thing.
int64_t rangeFrom(std::string_view field) {
  if (!field.starts_with("bytes=")) return -1;
  field.remove_prefix(6);
  size_t dash = field.find('-');
  // bytes=-500 has no first byte and gives -1, so the whole body is sent; bytes=500-599 gives 500,
  // and its end is ignored.
  if (dash == 0 || dash == std::string_view::npos) return -1;
  int64_t n = 0;
  for (char c : field.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool sendReply(Stream& stream, const Reply& reply, std::string_view range) {
  Source source(reply);
  if (!reply.file.empty() && source.fd < 0) {
    Reply missing{.status = 404, .body = "404 page not found\n"};
    return sendReply(stream, missing);
  }
  const int64_t size = source.size;
  int64_t from = reply.status == 200 && reply.ranges && reply.fault != Fault::endless ? rangeFrom(range) : -1;
  // A start at or past the end gets 416: with 1000 bytes, bytes=1000- is refused and bytes=999-
  // sends one byte. The -1 for no range is below every size, 0 included.
  if (from >= size) {
    Reply unsatisfiable{.status = 416, .fields = {{"Content-Range", "bytes */" + std::to_string(size)}}};
    return sendReply(stream, unsatisfiable);
  }
  std::string contentRange;
  Reply answer = reply;
  if (from >= 0) {
    answer.status = 206;
    contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  } else {
    from = 0;
  }
  // With 1000 bytes and a range from 400 the length is 600; a reply.length of 1200 would declare
  // 800 while 600 follow.
  int64_t length = reply.fault == Fault::endless ? -1 : reply.length.value_or(size) - from;
  if (!writeAll(stream, head(answer, length, contentRange))) return false;

  // A fault comes after `after` bytes of this answer, wherever it starts.
  const int64_t upTo = reply.fault == Fault::none ? size : std::min(from + reply.after, size);
  // With 1000 bytes, a start at 400 and after at 100, this sends bytes 400 to 499.
  if (!source.send(stream, from, upTo, kChunk, {})) return false;
  switch (reply.fault) {
    case Fault::none:
      return length == size - from;  // a body that does not match its length ends the connection
    case Fault::stall:
      waitClosed(stream);
      return false;
    case Fault::cut:
      return false;
    case Fault::trickle:
      return source.send(stream, upTo, size, kTrickleBytes, kTrickleGap) && length == size - from;
    case Fault::endless:
      while (writeAll(stream, kFiller)) {
      }
      return false;
  }
  return false;
}

}  // namespace varo::testing
