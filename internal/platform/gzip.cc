#include "internal/platform/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

namespace varo::platform {

namespace {

// Window bits that make inflate expect a gzip header and trailer.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

const char* const kEndOfData = "unexpected end of data";

}  // namespace

struct GzipState {
  z_stream zs{};
  int64_t in = 0;  // file offset of the next compressed byte
  bool memberEnded = false;
  ~GzipState() { inflateEnd(&zs); }
};

struct Gzip {
  int fd = -1;
  std::string path;
  // Where the next compressed byte is read from; -1 where fd cannot seek,
  // and its own offset is used.
  int64_t offset = -1;
  int64_t produced = 0;  // decompressed bytes given out
  std::vector<GzipMark>* marks = nullptr;
  std::vector<int64_t> markAfter;  // input offsets past which a mark is due
  size_t nextMark = 0;
  z_stream zs{};
  bool initialised = false;
  bool fileEnded = false;     // read returned 0
  bool memberEnded = false;   // inflate reported the end of a member
  bool finished = false;      // clean end: a member ended with the file
  std::optional<Error> held;  // failure to report on the next read
  std::unique_ptr<unsigned char[]> input;
  GzipFollow follow;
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
  for (;;) {
    // Reading at an offset of its own lets decompressors resumed from
    // marks share the file.
    n = gz.offset >= 0 ? ::pread(gz.fd, gz.input.get(), kGzipInputSize, gz.offset)
                       : ::read(gz.fd, gz.input.get(), kGzipInputSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSys("read", gz.path, errno);
    if (!gz.follow) break;
    auto again = gz.follow(n == 0);
    if (!again) return fail(again.error());
    if (n > 0 || !*again) break;
  }
  if (gz.offset >= 0) gz.offset += n;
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

// Compressed bytes taken by the decompressor so far, as a file offset.
int64_t inputTaken(const Gzip& gz) { return gz.offset - static_cast<int64_t>(gz.zs.avail_in); }

}  // namespace

Result<GzipPtr> gzipOpen(int fd, const std::string& path, GzipFollow follow) {
  GzipPtr gz(new Gzip);
  gz->fd = fd;
  gz->path = path;
  gz->follow = std::move(follow);
  gz->offset = ::lseek(fd, 0, SEEK_CUR);
  gz->input = std::make_unique_for_overwrite<unsigned char[]>(kGzipInputSize);
  if (int ret = inflateInit2(&gz->zs, kGzipWindowBits); ret != Z_OK) {
    return fail(zlibMessage(*gz, ret));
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
    if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(zlibMessage(*gz, ret));
    if (gz->zs.data_type & 128) return gz;  // at a block boundary: header done
  }
}

Result<GzipPtr> gzipResume(int fd, const std::string& path, const GzipMark& mark) {
  if (!mark.state) return fail("no mark to resume at");
  GzipPtr gz(new Gzip);
  gz->fd = fd;
  gz->path = path;
  gz->offset = mark.state->in;
  gz->produced = mark.out;
  gz->memberEnded = mark.state->memberEnded;
  gz->input = std::make_unique_for_overwrite<unsigned char[]>(kGzipInputSize);
  // inflateCopy only reads its source, though it does not say so.
  if (int ret = inflateCopy(&gz->zs, const_cast<z_stream*>(&mark.state->zs)); ret != Z_OK) {
    return fail(zlibMessage(*gz, ret));
  }
  gz->initialised = true;
  gz->zs.next_in = nullptr;
  gz->zs.avail_in = 0;
  return gz;
}

void gzipRecordMarks(Gzip& gz, std::vector<GzipMark>* marks, int64_t inputSize, int parts) {
  gz.marks = marks;
  gz.markAfter.clear();
  gz.nextMark = 0;
  // Only data read from a known offset can be taken up again.
  if (gz.offset < 0) return;
  for (int k = 1; k < parts; ++k) gz.markAfter.push_back(inputTaken(gz) + inputSize / parts * k);
}

void gzipMarkIfDue(Gzip& gz) {
  if (gz.marks == nullptr || gz.nextMark >= gz.markAfter.size()) return;
  const int64_t taken = inputTaken(gz);
  if (taken < gz.markAfter[gz.nextMark] || gz.held || gz.finished) return;
  auto state = std::make_shared<GzipState>();
  // Without memory for a copy there is simply no mark here.
  if (inflateCopy(&state->zs, &gz.zs) == Z_OK) {
    state->in = taken;
    state->memberEnded = gz.memberEnded;
    gz.marks->push_back(GzipMark{.out = gz.produced, .state = std::move(state)});
  }
  while (gz.nextMark < gz.markAfter.size() && gz.markAfter[gz.nextMark] <= taken) ++gz.nextMark;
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
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err = newError("corrupt compressed data: " + zlibMessage(gz, ret));
      break;
    }
  }
  const size_t produced = want - gz.zs.avail_out;
  gz.produced += static_cast<int64_t>(produced);
  if (err) {
    gz.held = *err;
    if (produced == 0) return fail(*err);
  }
  return produced;
}

}  // namespace varo::platform
