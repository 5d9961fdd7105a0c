#include "cmd/varo-install/fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "cmd/varo-install/output.h"
#include "internal/base/interrupt.h"
#include "internal/install/install.h"

namespace varo::cmd {
namespace {

constexpr std::chrono::seconds kDownloadTime{20 * 60};
// As for the digest of a file: large enough that the digest sets the pace.
constexpr size_t kCopyBufferSize = 64 * 1024;

// The bundle's room in the download directory: its disk space and, where
// that directory is held in memory, the memory the device has to spare.
Result<void> enoughSpace(const Release& release) {
  auto size = static_cast<uint64_t>(release.entry.Size);
  // The bytes an earlier download kept are there already, and are resumed.
  if (std::holds_alternative<httprel::Source>(release.origin)) {
    size -= std::min<uint64_t>(size, static_cast<uint64_t>(std::max<int64_t>(
                                         0, install::PartialBytes(release.dir, release.entry.SHA256))));
  }
  if (auto free = install::Free(release.dir.path())) {
    if (auto ok = install::CheckSpace(release.dir.path(), *free, size); !ok) return ok;
  }
  return install::CheckMemory(release.dir.path(), size);
}

// Copies at most limit bytes from in to out, adding them to sum; returns the
// number copied.
Result<int64_t> copyInto(int in, const std::string& from, int out, const std::string& to, int64_t limit,
                         relsign::SumState& sum) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  int64_t copied = 0;
  while (copied < limit) {
    if (auto ok = checkInterrupted(); !ok) return fail(ok.error());
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBufferSize, limit - copied));
    ssize_t n = ::read(in, buf.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSys("read", from, errno);
    if (n == 0) break;
    std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (auto added = relsign::addToSum(sum, piece); !added) return fail(added.error());
    if (auto written = writeAll(out, piece, to); !written) return fail(written.error());
    copied += n;
  }
  return copied;
}

}  // namespace

Result<UniqueFd> copyChecked(const relsign::Manifest& manifest, const std::string& name, const std::string& path,
                             const OwnDir& dir) {
  // CheckContent words every refusal. Before a byte is copied it is asked
  // about the entry, then about the size alone (given the entry's own
  // digest), so that a wrong file costs no copy.
  const relsign::File* entry = manifest.Lookup(name);
  if (entry == nullptr) return fail(relsign::CheckContent(&manifest, name, 0, "").error());
  auto in = openRegular(path);
  if (!in) return fail(in.error());
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return failSys("stat", path, errno);
  if (auto sized = relsign::CheckContent(&manifest, name, st.st_size, entry->SHA256); !sized) {
    return fail(sized.error());
  }

  auto sum = relsign::startSum();
  if (!sum) return fail(sum.error());
  auto out = dir.create(name);
  if (!out) return fail(out.error());
  auto failed = [&](Error err) {
    out->reset();
    dir.unlink(name);
    return fail(std::move(err));
  };
  // One byte more than the entry allows shows a file that grew meanwhile.
  auto copied = copyInto(in->get(), path, out->get(), dir.pathOf(name), entry->Size + 1, **sum);
  if (!copied) return failed(copied.error());
  auto digest = relsign::finishSum(**sum);
  if (!digest) return failed(digest.error());
  if (auto checked = relsign::CheckContent(&manifest, name, *copied, *digest); !checked) return failed(checked.error());
  if (::lseek(out->get(), 0, SEEK_SET) != 0) return failed(systemError("lseek", dir.pathOf(name), errno));
  return std::move(*out);
}

Result<UniqueFd> fetchBundle(const Release& release) {
  if (auto ok = enoughSpace(release); !ok) return fail(ok.error());
  if (const auto* local = std::get_if<LocalBundle>(&release.origin)) {
    return copyChecked(release.manifest, release.bundle, local->path, release.dir);
  }
  say("downloading " + release.bundle);
  const auto& source = std::get<httprel::Source>(release.origin);
  // Only a person at a terminal sees the meter; it is erased when it goes,
  // before the next progress line.
  auto meter = quiet() ? std::nullopt : Meter::onTerminal(STDOUT_FILENO, release.entry.Size);
  // Bytes of an earlier run that broke off are resumed from, and bytes of
  // this one are kept should it break off too.
  auto partial = install::OpenPartialDir(release.dir, release.entry.SHA256);
  httprel::KeepDir keep = partial ? httprel::KeepDir{partial->fd.get(), partial->path} : httprel::KeepDir{};
  auto got = source.Download(httprel::Deadline::in(kDownloadTime), release.manifest, release.bundle, release.dir,
                             meter ? &*meter : nullptr, &keep);
  if (partial) install::ClosePartialDir(release.dir);
  return got;
}

}  // namespace varo::cmd
