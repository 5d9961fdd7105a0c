#include "internal/httprel/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"

namespace varo::httprel {
namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

Result<void> openBody(Body& body) {
  if (body.text != nullptr || body.fd >= 0) return {};
  int fd = ::open(body.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) return failSys("open", body.path, errno);
  body.fd = fd;
  body.pending.reserve(kWriteChunk);
  return {};
}

Result<bool> takeBody(Body& body, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > body.max - body.received) {
    body.tooLarge = true;
    return false;
  }
  body.received += static_cast<int64_t>(bytes.size());
  if (body.sum != nullptr) {
    if (auto added = relsign::addToSum(*body.sum, bytes); !added) return fail(added.error());
  }
  if (body.text != nullptr) {
    body.text->append(bytes);
    return true;
  }
  if (body.pending.size() + bytes.size() > kWriteChunk) {
    if (auto flushed = flushBody(body); !flushed) return fail(flushed.error());
  }
  if (bytes.size() >= kWriteChunk) {
    if (auto written = writeAll(body.fd, bytes, body.path); !written) {
      return fail(written.error());
    }
    return true;
  }
  body.pending.insert(body.pending.end(), bytes.begin(), bytes.end());
  return true;
}

Result<void> flushBody(Body& body) {
  if (body.fd < 0 || body.pending.empty()) return {};
  auto written = writeAll(body.fd, std::string_view(body.pending.data(), body.pending.size()), body.path);
  body.pending.clear();
  return written;
}

Result<void> closeBody(Body& body) {
  if (body.fd < 0) return {};
  int fd = body.fd;
  body.fd = -1;
  if (::close(fd) != 0) return failSys("close", body.path, errno);
  return {};
}

}  // namespace varo::httprel
