#include "internal/httprel/body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace varo::httprel {
namespace {

// Adds the first n bytes of the file to sum, reading them in pieces.
Result<void> sumKept(Body& body, int64_t n) {
  std::unique_ptr<char[]> buf(new char[kWriteChunk]);
  for (int64_t at = 0; at < n;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kWriteChunk, n - at));
    ssize_t got = ::pread(body.fd, buf.get(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failSys("read", body.path, errno);
    if (got == 0) return fail(body.path + " is shorter than when the download broke off");
    if (auto added = relsign::addToSum(*body.sum, std::string_view(buf.get(), static_cast<size_t>(got))); !added) {
      return fail(added.error());
    }
    at += got;
  }
  return {};
}

}  // namespace

Result<void> openBody(Body& body, bool resumed) {
  body.resumed = resumed;
  if (body.text != nullptr) return {};
  body.pending.clear();
  body.pending.reserve(kWriteChunk);
  if (resumed) {
    if (body.sum != nullptr) {
      if (auto summed = sumKept(body, body.from); !summed) return summed;
    }
    if (::lseek(body.fd, body.from, SEEK_SET) != body.from) return failSys("lseek", body.path, errno);
    body.received = body.from;
  } else {
    // A file still empty is not truncated: on ext4 a truncation, even of an
    // empty file, marks it as rewritten in place, and its close then starts
    // writing the whole file out at once, tens of milliseconds for 200 MB.
    struct stat st {};
    if (::fstat(body.fd, &st) != 0) return failSys("stat", body.path, errno);
    if (st.st_size != 0 && ::ftruncate(body.fd, 0) != 0) return failSys("truncate", body.path, errno);
    if (::lseek(body.fd, 0, SEEK_SET) != 0) return failSys("lseek", body.path, errno);
    body.received = 0;
  }
  if (body.meter != nullptr) body.meter->update(body.received);
  return {};
}

Result<bool> takeBody(Body& body, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > body.max - body.received) {
    body.tooLarge = true;
    return false;
  }
  body.received += static_cast<int64_t>(bytes.size());
  if (body.meter != nullptr) body.meter->update(body.received);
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
    if (auto written = writeAll(body.fd, bytes, body.path); !written) return fail(written.error());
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

}  // namespace varo::httprel
