// A download that survives a link that drops: the bytes received are kept,
// and what is missing is asked for with a Range request, within the run
// and, through the kept file, by the next run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"
#include "internal/httprel/url.h"

namespace varo::httprel {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr size_t kCopyChunk = 64 * 1024;

// Where the bytes of the download go while they arrive.
struct Work {
  UniqueFd file;
  int dir = -1;       // the directory holding it
  std::string name;   // its name there
  std::string path;   // for messages
  bool kept = false;  // in the keep directory, which outlasts the run

  void remove() {
    file.reset();
    (void)::unlinkat(dir, name.c_str(), 0);
  }
};

// The kept file of the entry, made when missing. Nothing when it cannot be
// had safely: the download then goes to dir alone.
std::optional<Work> keptFile(const KeepDir& keep, const std::string& sha256) {
  int fd = ::openat(keep.fd, sha256.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kFileMode);
  if (fd < 0) return std::nullopt;
  Work work{UniqueFd(fd), keep.fd, sha256, keep.path + "/" + sha256, true};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;  // not a file this run may take as its own: left alone
  }
  return work;
}

Result<Work> workFile(const KeepDir* keep, const relsign::File& entry, const OwnDir& dir, std::string_view name) {
  if (keep != nullptr && keep->fd >= 0) {
    if (auto kept = keptFile(*keep, lowerAscii(entry.SHA256))) return std::move(*kept);
  }
  auto file = dir.create(name);
  if (!file) return fail(file.error());
  return Work{std::move(*file), dir.fd(), std::string(name), dir.pathOf(name), false};
}

int64_t sizeOf(const Work& work) {
  struct stat st {};
  return ::fstat(work.file.get(), &st) == 0 ? st.st_size : 0;
}

// Copies the checked file into dir, where a rename cannot take it.
Result<UniqueFd> copyInto(const Work& work, const OwnDir& dir, std::string_view name, int64_t size) {
  auto out = dir.create(name);
  if (!out) return fail(out.error());
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (int64_t at = 0; at < size;) {
    ssize_t got = ::pread(work.file.get(), buf.get(), static_cast<size_t>(std::min<int64_t>(kCopyChunk, size - at)), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return failSys("read", work.path, got < 0 ? errno : EIO);
    auto written = writeAll(out->get(), std::string_view(buf.get(), static_cast<size_t>(got)), dir.pathOf(name));
    if (!written) return fail(written.error());
    at += got;
  }
  return std::move(*out);
}

// How one attempt ended.
enum class Ended {
  checked,   // the whole file is there and matches the manifest
  broke,     // the network or the time: the rest may still come
  mismatch,  // a resumed body that does not make the file: fetch it whole
  refused,   // a whole body that does not make the file
  failed,    // anything else (an answer, the disk) ends the download; the bytes are not in question
};

struct Attempt {
  Ended ended = Ended::failed;
  Error error{};
};

}  // namespace

Result<UniqueFd> Source::Download(Deadline deadline, const relsign::Manifest& manifest, std::string_view name,
                                  const OwnDir& dir, Meter* meter, const KeepDir* keep) const {
  const relsign::File* entry = manifest.Lookup(name);
  if (entry == nullptr) return fail("this release has no " + std::string(name));
  const Client& settings = clientFor(client);
  auto made = workFile(keep, *entry, dir, name);
  if (!made) return fail(made.error());
  Work work = std::move(*made);

  // One attempt: the bytes the file lacks, asked for from where it ends.
  auto attempt = [&](int64_t have) -> Attempt {
    // The digest is taken as the bytes arrive, while the server goes on
    // sending, rather than by reading the whole file again afterwards.
    auto sum = relsign::startSum();
    if (!sum) return {Ended::failed, sum.error()};
    Body body;
    body.max = entry->Size;
    body.fd = work.file.get();
    body.path = work.path;
    body.from = have;
    body.sum = sum->get();
    body.meter = meter;
    if (have > 0 && have == entry->Size) {
      // All there already: a run that ended before it could use it.
      if (auto opened = openBody(body, true); !opened) return {Ended::failed, opened.error()};
    } else if (auto done = exchange(deadline, settings, address(name), body); !done) {
      (void)flushBody(body);  // what arrived is kept, for the rest to follow
      Failure& f = done.error();
      if (f.wrongRange) return {Ended::mismatch, std::move(f.error)};
      Error err = f.inBody ? wrapError("downloading " + std::string(name), std::move(f.error)) : std::move(f.error);
      bool network = f.status == 0 && mayRetry(err);
      return {network ? Ended::broke : Ended::failed, std::move(err)};
    }
    if (auto flushed = flushBody(body); !flushed) {
      return {Ended::failed, wrapError("downloading " + std::string(name), flushed.error())};
    }
    // From here on the bytes themselves are wrong: a resumed file may owe it
    // to the bytes kept from before, a whole one is refused.
    const Ended wrong = body.resumed ? Ended::mismatch : Ended::refused;
    if (body.tooLarge) return {wrong, tooLargeError(name)};
    if (body.received < entry->Size) {
      return {wrong, newError(std::string(name) + " arrived as " + std::to_string(body.received) +
                              " bytes; the release says " + std::to_string(entry->Size))};
    }
    auto digest = relsign::finishSum(**sum);
    if (!digest) return {Ended::failed, digest.error()};
    if (auto checked = relsign::CheckContent(&manifest, name, body.received, *digest); !checked) {
      return {wrong, checked.error()};
    }
    return {Ended::checked, {}};
  };

  Clock::duration wait = settings.ResumeWait;
  int resumes = 0;
  bool wholeAgain = false;  // the bytes kept were thrown away once
  bool startOver = false;   // and are to be thrown away before the next attempt
  for (;;) {
    int64_t have = sizeOf(work);
    if (have > entry->Size || startOver) {
      startOver = false;
      if (::ftruncate(work.file.get(), 0) != 0) have = -1;
      else have = 0;
    }
    Attempt a = have < 0 ? Attempt{Ended::failed, systemError("truncate", work.path, errno)} : attempt(have);
    if (a.ended == Ended::checked) break;
    if (a.ended == Ended::mismatch && !wholeAgain) {
      wholeAgain = startOver = true;
      continue;
    }
    if (a.ended == Ended::broke && sizeOf(work) > have) {
      // Each drop of the link gets its own resumes: one that brought bytes
      // ends the count, so a link that drops every few megabytes still
      // brings the whole file within the time.
      resumes = 0;
      wait = settings.ResumeWait;
    }
    if (a.ended == Ended::broke && resumes < kMaxResumes && Clock::now() + wait < deadline.at) {
      std::this_thread::sleep_for(wait);
      wait *= 2;
      ++resumes;
      continue;
    }
    // A kept file whose bytes are not in question stays for the next run.
    bool wrongBytes = a.ended == Ended::mismatch || a.ended == Ended::refused;
    if (!work.kept || wrongBytes || sizeOf(work) == 0) work.remove();
    return fail(std::move(a.error));
  }

  if (work.kept) {
    std::string target(name);
    if (::renameat(work.dir, work.name.c_str(), dir.fd(), target.c_str()) != 0) {
      auto copied = copyInto(work, dir, name, entry->Size);
      work.remove();
      if (!copied) return fail(copied.error());
      work.file = std::move(*copied);
    }
  }
  if (::lseek(work.file.get(), 0, SEEK_SET) != 0) {
    Error err = systemError("lseek", dir.pathOf(name), errno);
    work.file.reset();
    dir.unlink(name);
    return fail(std::move(err));
  }
  return std::move(work.file);
}

}  // namespace varo::httprel
