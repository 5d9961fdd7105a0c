#include "internal/switchover/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/switchover/lines.h"
#include "internal/switchover/phases.h"

namespace varo::switchover {
namespace {

constexpr std::string_view kMagic = "varo-install journal ";
// The layout this installer writes. A newer one says so in its first line,
// which every version keeps readable.
constexpr int kVersion = 2;
// Root's business alone.
constexpr mode_t kJournalMode = 0600;
// Lines are written and read in pieces of this size: a record of any
// length costs no more memory than this.
constexpr size_t kChunk = 64 * 1024;
// No line of a sound record comes near this: a path is at most PATH_MAX
// bytes, three times that escaped.
constexpr size_t kMaxLine = 16 * 1024;

Result<void> writeOut(int fd, std::string& pending, const std::string& path) {
  if (auto ok = writeAll(fd, pending, path); !ok) return ok;
  pending.clear();
  return {};
}

}  // namespace

Result<JournalWriter> JournalWriter::create(const std::string& path, const JournalHead& head, const Places& places) {
  if (!isToken(head.token)) return fail("a journal's token is " + std::to_string(kTokenDigits) + " hexadecimal digits");
  JournalWriter w;
  w.path_ = path;
  w.places_ = places;
  w.head_ = head;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kJournalMode));
  if (!w.fd_) return failSys("open", path, errno);
  // Exactly root's, whatever the creation mask took away.
  if (::fchmod(w.fd_.get(), kJournalMode) != 0) return failSys("chmod", path, errno);
  w.pending_ = lineOf(std::string(kMagic) + std::to_string(kVersion)) + lineOf("token " + head.token) +
               lineOf("from " + escapeField(head.from)) + lineOf("to " + escapeField(head.to)) +
               lineOf("phase " + std::string(phaseWord(Phase::Staging)));
  // On disk before anything is staged: a record cut short in its head
  // stands for nothing staged at all.
  if (auto ok = w.sync(); !ok) return fail(ok.error());
  if (auto ok = syncDir(dirName(path)); !ok) return fail(ok.error());
  return w;
}

Result<JournalWriter> JournalWriter::reopen(const std::string& path, const Places& places) {
  auto reader = JournalReader::open(path, places);
  if (!reader) return fail(reader.error());
  if (!*reader) return failSys("open", path, ENOENT);
  JournalWriter w;
  w.path_ = path;
  w.places_ = places;
  w.head_ = (*reader)->head_;
  w.phase_ = (*reader)->phase_;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!w.fd_) return failSys("open", path, errno);
  // A torn tail goes, durably, before anything follows it: a line appended
  // to it would read as damage.
  const int64_t whole = (*reader)->wholeTo_;
  struct stat st;
  if (::fstat(w.fd_.get(), &st) != 0) return failSys("stat", path, errno);
  if (st.st_size != whole) {
    if (::ftruncate(w.fd_.get(), whole) != 0) return failSys("truncate", path, errno);
    if (::fsync(w.fd_.get()) != 0) return failSys("sync", path, errno);
  }
  if (::lseek(w.fd_.get(), whole, SEEK_SET) != whole) return failSys("lseek", path, errno);
  return w;
}

Result<void> JournalWriter::add(const JournalEntry& e) {
  if (!places_.hold(e.path)) return fail(e.path + " lies outside " + places_.shown());
  pending_ += lineOf(entryText(e));
  if (pending_.size() < kChunk) return {};
  return writeOut(fd_.get(), pending_, path_);
}

Result<void> JournalWriter::enter(Phase phase) {
  if (!canFollow(phase_, phase)) {
    return fail("the install cannot go from " + std::string(phaseWord(phase_)) + " to " +
                std::string(phaseWord(phase)));
  }
  pending_ += lineOf("phase " + std::string(phaseWord(phase)));
  if (auto ok = sync(); !ok) return ok;
  phase_ = phase;
  return {};
}

Result<void> JournalWriter::sync() {
  if (auto ok = writeOut(fd_.get(), pending_, path_); !ok) return ok;
  if (::fsync(fd_.get()) != 0) return failSys("sync", path_, errno);
  return {};
}

// A line as read: its text without the checksum, whether that checksum is
// right and the line ended, and the file offset after it.
struct JournalReader::Line {
  std::string raw;
  size_t textSize = 0;
  bool sound = false;
  int64_t end = 0;
  std::string_view text() const { return std::string_view(raw).substr(0, textSize); }
};

Result<std::optional<JournalReader>> JournalReader::open(const std::string& path, const Places& places) {
  JournalReader r;
  r.path_ = path;
  r.places_ = places;
  r.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!r.fd_) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) return fail(unusable(path + " was refused: it is a symbolic link"));
    return failSys("open", path, errno);
  }
  struct stat st;
  if (::fstat(r.fd_.get(), &st) != 0) return failSys("stat", path, errno);
  const uid_t me = ::geteuid();
  const std::string owner = me == 0 ? "root" : "user " + std::to_string(me);
  if (!S_ISREG(st.st_mode)) return fail(unusable(path + " was refused: it is not a regular file"));
  if (st.st_uid != me) {
    return fail(unusable(path + " was refused: it is owned by user " + std::to_string(st.st_uid) + ", not " + owner));
  }
  if ((st.st_mode & 07777) != kJournalMode) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return fail(unusable(path + " was refused: its mode is " + mode + ", not 0600"));
  }
  if (auto ok = r.check(); !ok) return fail(ok.error());
  if (auto ok = r.rewind(); !ok) return fail(ok.error());
  return std::optional<JournalReader>(std::move(r));
}

Error JournalReader::damaged(const std::string& why) const {
  return unusable(path_ + " is damaged: " + why);
}

// Reads the whole record once, before anything is done by it.
Result<void> JournalReader::check() {
  auto first = line();
  if (!first) return fail(first.error());
  if (*first && (*first)->raw.starts_with(kMagic)) {
    std::string_view rest = std::string_view((*first)->raw).substr(kMagic.size());
    int version = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
    if (ec == std::errc() && (end == rest.data() + rest.size() || *end == ' ')) {
      if (version > kVersion) {
        return fail(path_ + " was written by a newer varo-install (journal version " + std::to_string(version) +
                    "), which has to finish what it began: run that one again");
      }
      if (version < kVersion) return fail(unusable(path_ + " was written by an older varo-install"));
    }
  }
  bool headDone = false;
  for (auto l = std::move(first);; l = line()) {
    if (!l) return fail(l.error());
    if (!*l) break;
    if (!(*l)->sound) {
      // Torn off by a power cut, unless a sound line follows.
      for (;;) {
        auto m = line();
        if (!m) return fail(m.error());
        if (!*m) break;
        if ((*m)->sound) return fail(damaged("line " + std::to_string(lineNo_ + 1) + " is not whole"));
      }
      break;
    }
    ++lineNo_;
    wholeTo_ = (*l)->end;
    const std::string_view text = (*l)->text();
    const std::string at = "line " + std::to_string(lineNo_);
    std::string* const fields[] = {&head_.token, &head_.from, &head_.to};
    const std::string_view words[] = {"token", "from", "to"};
    if (lineNo_ == 1) {
      if (text != std::string(kMagic) + std::to_string(kVersion)) return fail(damaged("it is no journal"));
      continue;
    }
    if (lineNo_ <= 4) {
      auto rest = after(text, words[lineNo_ - 2]);
      auto field = rest ? unescapeField(*rest) : Result<std::string>(fail("no field"));
      if (!field) return fail(damaged(at + " is not its " + std::string(words[lineNo_ - 2])));
      *fields[lineNo_ - 2] = std::move(*field);
      if (lineNo_ == 2 && !isToken(head_.token)) {
        return fail(unusable(path_ + " was refused: its token " + quote(head_.token) + " is not " +
                             std::to_string(kTokenDigits) + " hexadecimal digits"));
      }
      if (lineNo_ == 4) bodyAt_ = (*l)->end;
      continue;
    }
    auto body = parseBody(text);
    if (!body) return fail(damaged(at + " is unknown: " + quote(text)));
    if (body->phase) {
      const Phase p = *body->phase;
      if (headDone ? !canFollow(phase_, p) : p != Phase::Staging) {
        return fail(damaged(at + " goes to " + std::string(phaseWord(p)) +
                            (headDone ? " from " + std::string(phaseWord(phase_)) : " first")));
      }
      headDone = true;
      phase_ = p;
      unfinished_ = unfinished_ || p == Phase::Replacing;
      continue;
    }
    if (!headDone || phase_ != Phase::Staging) return fail(damaged(at + " names a file outside the staging"));
    if (!places_.hold(body->entry.path)) {
      return fail(unusable(path_ + " was refused: it names " + quote(body->entry.path) + ", outside " +
                           places_.shown()));
    }
  }
  // The head never reached the disk whole: nothing was staged for it.
  if (!headDone) return failSys("read", path_, ENODATA);
  return {};
}

Result<std::optional<JournalReader::Line>> JournalReader::line() {
  bool overlong = false;
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      Line l;
      l.raw = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      l.end = readAt_ - static_cast<int64_t>(buf_.size() - pos_);
      auto text = overlong ? std::nullopt : soundText(l.raw);
      l.textSize = text ? text->size() : 0;
      l.sound = text.has_value();
      return std::optional<Line>(std::move(l));
    }
    if (ended_) {
      if (pos_ == buf_.size()) return std::optional<Line>();
      // A last line without its end: torn.
      Line l;
      l.raw = buf_.substr(pos_);
      pos_ = buf_.size();
      l.end = readAt_;
      return std::optional<Line>(std::move(l));
    }
    if (buf_.size() - pos_ > kMaxLine) {
      // No such line is sound; what follows it may be.
      overlong = true;
      pos_ = buf_.size();
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t had = buf_.size();
    buf_.resize(had + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_.get(), buf_.data() + had, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failSys("read", path_, errno);
    buf_.resize(had + static_cast<size_t>(n));
    readAt_ += n;
    if (n == 0) ended_ = true;
  }
}

Result<std::optional<JournalEntry>> JournalReader::next() {
  for (;;) {
    auto l = line();
    if (!l) return fail(l.error());
    // The torn tail is no part of the record.
    if (!*l || (*l)->end > wholeTo_) return std::optional<JournalEntry>();
    auto body = (*l)->sound ? parseBody((*l)->text()) : std::nullopt;
    if (!body) return fail(damaged("it changed while it was read"));
    if (body->phase) continue;
    if (!places_.hold(body->entry.path)) return fail(damaged("it changed while it was read"));
    return std::optional<JournalEntry>(std::move(body->entry));
  }
}

Result<void> JournalReader::rewind() {
  if (::lseek(fd_.get(), bodyAt_, SEEK_SET) != bodyAt_) return failSys("lseek", path_, errno);
  buf_.clear();
  pos_ = 0;
  ended_ = false;
  readAt_ = bodyAt_;
  return {};
}

}  // namespace varo::switchover
