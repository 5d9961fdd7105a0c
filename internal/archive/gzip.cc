#include "internal/archive/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace varo::archive {

namespace {

// Window bits that make inflate expect a gzip header and trailer.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

const char* const kEndOfData = "unexpected end of data";

}  // namespace

struct Gzip {
  int fd = -1;
  std::string path;
  z_stream zs{};
  bool initialised = false;
  bool fileEnded = false;     // read returned 0
  bool memberEnded = false;   // inflate reported the end of a member
  bool finished = false;      // clean end: a member ended with the file
  std::optional<Error> held;  // failure to report on the next read
  std::unique_ptr<unsigned char[]> input;
};

void GzipCloser::operator()(Gzip* gz) const {
  if (gz->initialised) inflateEnd(&gz->zs);
  delete gz;
}

namespace {

// Refills the input buffer when it is empty. Leaves avail_in at 0 and sets
// fileEnded at the end of the file.
Result<void> fillInput(Gzip& gz) {
  if (gz.zs.avail_in > 0 || gz.fileEnded) return {};
  ssize_t n;
  do {
    n = ::read(gz.fd, gz.input.get(), kGzipInputSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failSys("read", gz.path, errno);
  if (n == 0) {
    gz.fileEnded = true;
    return {};
  }
  gz.zs.next_in = gz.input.get();
  gz.zs.avail_in = static_cast<uInt>(n);
  return {};
}

std::string zlibMessage(const Gzip& gz, int ret) {
  if (gz.zs.msg != nullptr) return gz.zs.msg;
  if (ret == Z_MEM_ERROR) return "out of memory";
  return "inflate failed with code " + std::to_string(ret);
}

}  // namespace

Result<GzipPtr> gzipOpen(int fd, const std::string& path) {
  GzipPtr gz(new Gzip);
  gz->fd = fd;
  gz->path = path;
  gz->input = std::make_unique_for_overwrite<unsigned char[]>(kGzipInputSize);
  if (int ret = inflateInit2(&gz->zs, kGzipWindowBits); ret != Z_OK) {
    return fail(ret == Z_MEM_ERROR ? outOfMemory() : newError(zlibMessage(*gz, ret)));
  }
  gz->initialised = true;

  // Z_BLOCK stops inflate right after the header, before it wants output.
  unsigned char none = 0;
  for (;;) {
    if (auto r = fillInput(*gz); !r) return fail(r.error());
    if (gz->zs.avail_in == 0) return fail(kEndOfData);
    gz->zs.next_out = &none;
    gz->zs.avail_out = 0;
    int ret = inflate(&gz->zs, Z_BLOCK);
    if (ret == Z_MEM_ERROR) return fail(outOfMemory());
    if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlibMessage(*gz, ret));
    if (gz->zs.data_type & 128) return gz;  // at a block boundary: header done
  }
}

Result<size_t> gzipRead(Gzip& gz, unsigned char* buf, size_t size) {
  if (gz.held) return fail(*gz.held);
  if (gz.finished || size == 0) return 0;
  gz.zs.next_out = buf;
  gz.zs.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  const uInt want = gz.zs.avail_out;
  std::optional<Error> err;
  while (gz.zs.avail_out > 0) {
    if (auto r = fillInput(gz); !r) {
      err = r.error();
      break;
    }
    if (gz.zs.avail_in == 0) {
      if (gz.memberEnded) {
        gz.finished = true;
      } else {
        err = newError(kEndOfData);
      }
      break;
    }
    if (gz.memberEnded) {
      // More data after a complete member: the next member follows.
      inflateReset(&gz.zs);
      gz.memberEnded = false;
    }
    int ret = inflate(&gz.zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      gz.memberEnded = true;
    } else if (ret == Z_MEM_ERROR) {
      err = outOfMemory();
      break;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err = newError("corrupt compressed data: " + zlibMessage(gz, ret));
      break;
    }
  }
  const size_t produced = want - gz.zs.avail_out;
  if (err) {
    gz.held = *err;
    if (produced == 0) return fail(*err);
  }
  return produced;
}

}  // namespace varo::archive
