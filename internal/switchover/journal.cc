/*
 * Writes and reads back the record of an install as lines of text, each closed by its own
 * checksum. An entry or phase becomes a line in a buffer, which goes to the file once it is large
 * and is made durable by sync. For reading, readLines goes through the file a line at a time, and
 * ReadJournal runs it once to check everything and again to hand entries to the caller. Reopening
 * joins the two: it reads the record first, then cuts the file at the last whole line and appends
 * from there.
 */
#include "internal/switchover/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/switchover/phases.h"

namespace varo::switchover {
namespace {

constexpr std::string_view kMagic = "varo-install journal ";
// The layout this installer writes. A newer one says so in its first line,
// which every version keeps readable.
constexpr int kVersion = 2;
// Root's business alone.
constexpr mode_t kJournalMode = 0600;
// Entries are written out in pieces of this size: a record of any length
// costs no more memory than this.
constexpr size_t kChunk = 64 * 1024;

// Both directions use this table, phaseWord to write and phaseOf to read, so a word changed here
// makes records already on disk read as damaged.
constexpr std::array<std::pair<Phase, std::string_view>, 5> kPhaseWords{{
    {Phase::Staging, "staging"},
    {Phase::Stopping, "stopping"},
    {Phase::Switching, "switching"},
    {Phase::Done, "done"},
    {Phase::Replacing, "replacing"},
}};

constexpr std::array<std::pair<JournalEntry::Kind, std::string_view>, 3> kKindWords{{
    {JournalEntry::Kind::Dir, "dir"},
    {JournalEntry::Kind::File, "file"},
    {JournalEntry::Kind::Keep, "keep"},
}};

// A line as written: its text, a space, the text's crc32 in hexadecimal.
std::string crcOf(std::string_view text) {
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uInt>(text.size()));
  const char bytes[] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                        static_cast<char>(crc)};
  return hexLower(std::string_view(bytes, sizeof bytes));
}

// The text must hold no newline, which would end the line early for getline. Spaces are fine,
// since the reader splits at the last one.
std::string lineOf(std::string_view text) { return std::string(text) + " " + crcOf(text) + "\n"; }

// A path or version in one field: every byte that could end a field or a
// line, and the escape itself, as %XX; the empty text as "%".
std::string escapeField(std::string_view text) {
  // No other text gives a lone "%", since a real percent sign is written "%25".
  if (text.empty()) return "%";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> unescapeField(std::string_view field) {
  if (field == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    unsigned byte = 0;
    const char* digits = field.data() + i + 1;
    // from_chars may stop after one digit, as in "%2z", so its end has to lie past both. In
    // "bad%2" the sign is at 3 and the size is 5, so the first test stops it before anything
    // beyond the field is read.
    if (i + 2 >= field.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) return {};
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// The rest of text after word and one space, when text starts with them.
std::optional<std::string_view> after(std::string_view text, std::string_view word) {
  if (!text.starts_with(word) || text.size() <= word.size() || text[word.size()] != ' ') return std::nullopt;
  return text.substr(word.size() + 1);
}

std::string entryText(const JournalEntry& e) {
  std::string text;
  for (const auto& [kind, word] : kKindWords) {
    if (kind == e.kind) text = word;
  }
  // A directory has no old-file flag, so the lines are "dir /usr/local/x" but "file 1
  // /usr/local/bin/varod" and "keep 0 /usr/local/bin/varo".
  return text + (e.kind == JournalEntry::Kind::Dir ? "" : e.hadOld ? " 1" : " 0") + " " + escapeField(e.path);
}

std::optional<JournalEntry> entryOf(std::string_view text) {
  for (const auto& [kind, word] : kKindWords) {
    auto rest = after(text, word);
    if (!rest) continue;
    JournalEntry e{.kind = kind, .path = {}, .hadOld = false};
    if (kind != JournalEntry::Kind::Dir) {
      if (rest->size() < 2 || ((*rest)[0] != '0' && (*rest)[0] != '1') || (*rest)[1] != ' ') return std::nullopt;
      e.hadOld = (*rest)[0] == '1';
      rest = rest->substr(2);
    }
    auto path = unescapeField(*rest);
    if (!path) return std::nullopt;
    e.path = std::move(*path);
    return e;
  }
  return std::nullopt;
}

std::optional<Phase> phaseOf(std::string_view text) {
  for (const auto& [p, word] : kPhaseWords) {
    if (after(text, "phase") == word) return p;
  }
  return std::nullopt;
}

Error unusable(std::string message) {
  Error err = newError(std::move(message));
  err.errnum = EBADMSG;
  return err;
}

// The version a first line names, when it is one of ours.
std::optional<int> versionOf(std::string_view first) {
  if (!first.starts_with(kMagic)) return std::nullopt;
  first.remove_prefix(kMagic.size());
  int version = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), version);
  // The number may end the line or have a space after it, so a first line is understood with or
  // without a checksum.
  if (ec != std::errc() || (end != first.data() + first.size() && *end != ' ')) return std::nullopt;
  return version;
}

// One pass over a record's lines, each checked as it comes; with a step,
// the entries are taken through it.
Result<Journal> readLines(std::FILE* in, const std::string& path, const Places& places, const EntryStep& step) {
  const auto damaged = [&](const std::string& why) { return fail(unusable(path + " is damaged: " + why)); };
  std::unique_ptr<char, decltype(&std::free)> buf(nullptr, &std::free);
  size_t cap = 0;
  Journal j;
  int64_t n = 0;      // the whole lines read
  int64_t end = 0;    // where the line read ends
  bool torn = false;  // a line that is not whole was read: only more such may follow
  bool headDone = false;
  for (;;) {
    // getline may move the buffer while growing it, so ownership is given up for the call and
    // taken back after it, even when the call fails.
    char* p = buf.release();
    // getline returns -1 at the end of the file too, so errno is cleared to tell that end from a
    // failure.
    errno = 0;
    const ssize_t len = ::getline(&p, &cap, in);
    buf.reset(p);
    // A line that memory ran out for is no end of the record.
    if (len < 0 && (errno != 0 || std::ferror(in))) return failSys("read", path, errno != 0 ? errno : EIO);
    if (len < 0) break;
    end += len;
    std::string_view raw(p, static_cast<size_t>(len));
    const bool ended = raw.ends_with('\n');
    if (ended) raw.remove_suffix(1);
    // Only the very first line is asked for its version, and before its checksum is looked at, so
    // a layout with other line rules is still named as newer or older. A newer record is not
    // marked unusable.
    if (auto version = n == 0 && !torn ? versionOf(raw) : std::nullopt; version && *version > kVersion) {
      return fail(path + " was written by a newer varo-install (journal version " + std::to_string(*version) +
                  "), which has to finish what it began: run that one again");
    } else if (version && *version < kVersion) {
      return fail(unusable(path + " was written by an older varo-install"));
    }
    const size_t space = raw.rfind(' ');
    const std::string_view text = raw.substr(0, space);
    // A bad line is not yet damage: it may be the tail a power cut tore. Only a sound line after
    // it, caught below, shows that the middle of the record is broken.
    if (!ended || space == std::string_view::npos || raw.substr(space + 1) != crcOf(text)) {
      torn = true;
      continue;
    }
    if (torn) return damaged("line " + std::to_string(n + 1) + " is not whole");
    ++n;
    j.wholeTo = end;
    const std::string at = "line " + std::to_string(n);
    if (n == 1) {
      if (text != std::string(kMagic) + std::to_string(kVersion)) return damaged("it is no journal");
    } else if (n <= 4) {
      static constexpr std::string_view kWords[] = {"token", "from", "to"};
      const std::string_view word = kWords[n - 2];
      auto rest = after(text, word);
      auto field = rest ? unescapeField(*rest) : std::nullopt;
      if (!field) return damaged(at + " is not its " + std::string(word));
      (n == 2 ? j.head.token : n == 3 ? j.head.from : j.head.to) = std::move(*field);
      if (n == 2 && !isToken(j.head.token)) {
        return fail(unusable(path + " was refused: its token " + quote(j.head.token) + " is not " +
                             std::to_string(kTokenDigits) + " hexadecimal digits"));
      }
    } else if (auto phase = phaseOf(text)) {
      // j.phase starts out as Staging, so headDone is what tells a recorded phase from the
      // default. The first one recorded has to be Staging itself.
      if (headDone ? !canFollow(j.phase, *phase) : *phase != Phase::Staging) {
        return damaged(at + " goes to " + std::string(phaseWord(*phase)) +
                       (headDone ? " from " + std::string(phaseWord(j.phase)) : " first"));
      }
      headDone = true;
      j.phase = *phase;
      // Once set it stays set: Replacing followed by Staging leaves phase at Staging and this
      // true.
      j.unfinishedBefore = j.unfinishedBefore || *phase == Phase::Replacing;
    } else if (auto e = entryOf(text); !e) {
      return damaged(at + " is unknown: " + quote(text));
    } else if (!headDone || j.phase != Phase::Staging) {
      return damaged(at + " names a file outside the staging");
    } else if (!places.hold(e->path)) {
      return fail(unusable(path + " was refused: it names " + quote(e->path) + ", outside " + places.shown()));
    } else if (step) {
      if (auto ok = step(j.head, *e); !ok) return fail(ok.error());
    }
  }
  // The head never reached the disk whole: nothing was staged for it.
  if (!headDone) return failSys("read", path, ENODATA);
  return j;
}

Result<void> writeOut(int fd, std::string& pending, const std::string& path) {
  if (auto ok = writeAll(fd, pending, path); !ok) return ok;
  pending.clear();
  return {};
}

}  // namespace

std::string_view phaseWord(Phase phase) {
  for (const auto& [p, word] : kPhaseWords) {
    if (p == phase) return word;
  }
  return "?";
}

bool isToken(std::string_view t) {
  return t.size() == kTokenDigits &&
         t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isUnusable(const Error& err) { return hasErrno(err, EBADMSG); }

bool Places::hold(std::string_view path) const {
  // The path must already be in its cleaned form, so one with ".." is refused and not resolved. A
  // NUL is refused because a system call would stop at it and see a shorter path.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos || cleanPath(path) != path) {
    return false;
  }
  for (const std::string& dir : dirs) {
    // The slash after dir is what keeps "/usr/localx/a" out of "/usr/local", and the size test
    // keeps the directory itself out. "/" needs its own case, as it already ends in the slash.
    if (dir == "/" || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/')) return true;
  }
  return false;
}

std::string Places::shown() const {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) out += (i == 0 ? "" : i + 1 == dirs.size() ? " and " : ", ") + dirs[i];
  return out;
}

Result<std::optional<Journal>> ReadJournal(const std::string& path, const Places& places, const EntryStep& step) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) return fail(unusable(path + " was refused: it is a symbolic link"));
    return failSys("open", path, errno);
  }
  struct stat st;
  // The open descriptor is asked, not the path, so the checks hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return failSys("stat", path, errno);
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
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(::fdopen(fd.get(), "r"), &std::fclose);
  // fdopen takes over the descriptor only when it succeeds. Until then fd closes it; after that fd
  // has to let go, or it would be closed twice.
  if (!in) return failSys("open", path, errno);
  (void)fd.release();
  // All of it is checked before any entry is acted on.
  auto checked = readLines(in.get(), path, places, {});
  if (!checked) return fail(checked.error());
  if (!step) return *checked;
  // A fault in the last line has by now kept the step from seeing even the first entry. The second
  // pass starts with a fresh Journal and repeats the checks.
  std::rewind(in.get());
  auto walked = readLines(in.get(), path, places, step);
  if (!walked) return fail(walked.error());
  return *walked;
}

Result<JournalWriter> JournalWriter::create(const std::string& path, const JournalHead& head, const Places& places) {
  // The token is written unescaped below, which works because it is plain hexadecimal; from and to
  // may hold any bytes and are escaped.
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
  // An fsync of the file does not make its name in the directory durable, so the directory is
  // synced as well, after the contents.
  if (auto ok = syncDir(dirName(path)); !ok) return fail(ok.error());
  return w;
}

Result<JournalWriter> JournalWriter::reopen(const std::string& path, const Places& places) {
  auto read = ReadJournal(path, places);
  if (!read) return fail(read.error());
  if (!*read) return failSys("open", path, ENOENT);
  JournalWriter w;
  w.path_ = path;
  w.places_ = places;
  w.head_ = (*read)->head;
  w.phase_ = (*read)->phase;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!w.fd_) return failSys("open", path, errno);
  // A torn tail goes, durably, before anything follows it: a line appended
  // to it would read as damage.
  const int64_t whole = (*read)->wholeTo;
  struct stat st;
  if (::fstat(w.fd_.get(), &st) != 0) return failSys("stat", path, errno);
  if (st.st_size != whole) {
    if (::ftruncate(w.fd_.get(), whole) != 0) return failSys("truncate", path, errno);
    if (::fsync(w.fd_.get()) != 0) return failSys("sync", path, errno);
  }
  // The file was opened at offset 0 and without O_APPEND, so without this the next line would
  // overwrite the head.
  if (::lseek(w.fd_.get(), whole, SEEK_SET) != whole) return failSys("lseek", path, errno);
  return w;
}

// To be called only while the phase is Staging, since readLines takes an entry after another phase
// for damage. Full pieces are written out but not synced here, so an entry is durable only after
// the next sync or enter.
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
  // The phase line goes behind the entries still buffered, so one sync makes them and the phase
  // durable together.
  pending_ += lineOf("phase " + std::string(phaseWord(phase)));
  if (auto ok = sync(); !ok) return ok;
  // Set only after the sync, so that phase() does not run ahead of what is on disk.
  phase_ = phase;
  return {};
}

Result<void> JournalWriter::sync() {
  if (auto ok = writeOut(fd_.get(), pending_, path_); !ok) return ok;
  if (::fsync(fd_.get()) != 0) return failSys("sync", path_, errno);
  return {};
}

}  // namespace varo::switchover
