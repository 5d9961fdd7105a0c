// The check of a file against its manifest entry, and the streamed SHA-256
// that it rests on.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

// Large enough that the digest, not the system calls, sets the pace; larger
// buffers are no faster and only add to the installer's memory.
constexpr size_t kSumBufferSize = 64 * 1024;
// Characters of each digest shown when a file does not match.
constexpr size_t kDigestShown = 12;
constexpr std::string_view kEllipsis = "\u2026";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool equalFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<const File*> entryFor(const Manifest* manifest, std::string_view name) {
  const File* entry = Lookup(manifest, name);
  if (entry == nullptr) {
    return fail("manifest.json does not mention " + std::string(name) +
                ", so there is nothing to check it against");
  }
  return entry;
}

Result<void> sizeMatches(const File& entry, std::string_view name, int64_t size) {
  if (size == entry.Size) return {};
  return fail(std::string(name) + " is " + std::to_string(size) + " bytes; the release says " +
              std::to_string(entry.Size));
}

Result<void> digestMatches(const File& entry, std::string_view name, const std::string& sum) {
  if (equalFoldHex(sum, entry.SHA256)) return {};
  return fail(std::string(name) + " does not match the release: expected " +
              entry.SHA256.substr(0, kDigestShown) + std::string(kEllipsis) + ", got " +
              sum.substr(0, kDigestShown) + std::string(kEllipsis));
}

}  // namespace

Result<void> CheckFile(const Manifest* manifest, std::string_view name, const std::string& path) {
  auto entry = entryFor(manifest, name);
  if (!entry) return fail(std::move(entry.error()));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failSys("stat", path, errno);
  if (auto ok = sizeMatches(**entry, name, st.st_size); !ok) return ok;
  auto sum = SumFile(path);
  if (!sum) return fail(std::move(sum.error()));
  return digestMatches(**entry, name, *sum);
}

Result<std::string> SumFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place reads as empty instead of
  // waiting forever for a writer; regular files are not affected.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failSys("open", path, errno);
  UniqueFd file(fd);  // a failed close is of no interest to a reader
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
  return SumOpenFile(fd, path);
}

Result<std::string> SumOpenFile(int fd, const std::string& path) {
  auto sum = startSum();
  if (!sum) return fail("sha256 " + path + ": the digest cannot be started");
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kSumBufferSize]);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.get(), kSumBufferSize, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSys("read", path, errno);
    }
    if (n == 0) break;  // end of file
    if (!addToSum(**sum, std::string_view(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(n)))) {
      return fail("sha256 " + path + ": the digest failed");
    }
    offset += n;
  }
  auto digest = finishSum(**sum);
  if (!digest) return fail("sha256 " + path + ": the digest failed");
  return digest;
}

struct SumState {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

void SumStateFree::operator()(SumState* sum) const { delete sum; }

Result<StreamSum> startSum() {
  StreamSum sum(new SumState{std::unique_ptr<EVP_MD_CTX, MdCtxFree>(EVP_MD_CTX_new())});
  if (!sum->ctx || EVP_DigestInit_ex(sum->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("sha256: the digest cannot be started");
  }
  return sum;
}

Result<void> addToSum(SumState& sum, std::string_view bytes) {
  if (EVP_DigestUpdate(sum.ctx.get(), bytes.data(), bytes.size()) != 1) return fail("sha256: the digest failed");
  return {};
}

Result<std::string> finishSum(SumState& sum) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sum.ctx.get(), digest, &len) != 1) return fail("sha256: the digest failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<void> CheckContent(const Manifest* manifest, std::string_view name, int64_t size,
                          const std::string& sum) {
  auto entry = entryFor(manifest, name);
  if (!entry) return fail(std::move(entry.error()));
  if (auto ok = sizeMatches(**entry, name, size); !ok) return ok;
  return digestMatches(**entry, name, sum);
}

}  // namespace varo::relsign
