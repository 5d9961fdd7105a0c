#include "internal/switchover/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/base/path.h"

namespace varo::switchover {
namespace {

constexpr std::string_view kMagic = "varo-install journal 1";
// Root's business alone, like the install mark beside it.
constexpr mode_t kJournalMode = 0600;
// Lines are written and read in pieces of this size: a record of any
// length costs no more memory than this.
constexpr size_t kChunk = 64 * 1024;
// No line of a sound record comes near this: a path is at most PATH_MAX
// bytes, three times that escaped.
constexpr size_t kMaxLine = 16 * 1024;

constexpr std::array<std::pair<SwitchPhase, std::string_view>, 4> kPhaseWords{{
    {SwitchPhase::Staging, "staging"},
    {SwitchPhase::Switching, "switching"},
    {SwitchPhase::RollingBack, "rolling-back"},
    {SwitchPhase::Done, "done"},
}};

constexpr std::array<std::pair<JournalEntry::Kind, std::string_view>, 3> kKindWords{{
    {JournalEntry::Kind::Dir, "dir"},
    {JournalEntry::Kind::File, "file"},
    {JournalEntry::Kind::Keep, "keep"},
}};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error damaged(const std::string& path) {
  return newError(path + " is damaged; remove it and reinstall to go on");
}

// The rest of line after word and one space, when line starts with them.
std::optional<std::string_view> after(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

Result<void> writeOut(int fd, std::string& pending, const std::string& path) {
  if (auto ok = writeAll(fd, pending, path); !ok) return ok;
  pending.clear();
  return {};
}

}  // namespace

std::string escapeField(std::string_view text) {
  if (text.empty()) return "%";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescapeField(std::string_view field) {
  if (field == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return fail("a bad escape");
    const int hi = hexDigit(field[i + 1]), lo = hexDigit(field[i + 2]);
    if (hi < 0 || lo < 0) return fail("a bad escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<JournalWriter> JournalWriter::create(const std::string& path, const JournalHead& head) {
  JournalWriter w;
  w.path_ = path;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kJournalMode));
  if (!w.fd_) return failSys("open", path, errno);
  w.pending_ = std::string(kMagic) + "\ntoken " + escapeField(head.token) + "\nfrom " + escapeField(head.from) +
               "\nto " + escapeField(head.to) + "\n";
  // On disk before anything is staged: a record cut short in its head
  // stands for nothing staged at all.
  if (auto ok = w.sync(); !ok) return fail(ok.error());
  return w;
}

Result<JournalWriter> reopenJournal(const std::string& path) {
  JournalWriter w;
  w.path_ = path;
  w.fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!w.fd_) return failSys("open", path, errno);
  return w;
}

Result<void> JournalWriter::add(const JournalEntry& e) {
  for (const auto& [kind, word] : kKindWords) {
    if (kind != e.kind) continue;
    pending_ += std::string(word) + (e.kind == JournalEntry::Kind::Dir ? "" : e.hadOld ? " 1" : " 0") + " " +
                escapeField(e.path) + "\n";
  }
  if (pending_.size() < kChunk) return {};
  return writeOut(fd_.get(), pending_, path_);
}

Result<void> JournalWriter::enter(SwitchPhase phase) {
  for (const auto& [p, word] : kPhaseWords) {
    if (p == phase) pending_ += "phase " + std::string(word) + "\n";
  }
  return sync();
}

Result<void> JournalWriter::sync() {
  if (auto ok = writeOut(fd_.get(), pending_, path_); !ok) return ok;
  if (::fsync(fd_.get()) != 0) return failSys("sync", path_, errno);
  return syncDir(dirName(path_));
}

Result<std::optional<JournalReader>> JournalReader::open(const std::string& path) {
  JournalReader r;
  r.path_ = path;
  r.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!r.fd_) {
    if (errno == ENOENT) return std::nullopt;
    return failSys("open", path, errno);
  }
  std::string* fields[] = {&r.head_.token, &r.head_.from, &r.head_.to};
  const std::string_view words[] = {"token", "from", "to"};
  auto magic = r.line();
  if (!magic) return fail(magic.error());
  if (!*magic) return failSys("read", path, ENODATA);
  if (**magic != kMagic) return fail(damaged(path));
  for (size_t i = 0; i < 3; ++i) {
    auto l = r.line();
    if (!l) return fail(l.error());
    if (!*l) return failSys("read", path, ENODATA);
    auto rest = *l ? after(**l, words[i]) : std::nullopt;
    auto text = rest ? unescapeField(*rest) : Result<std::string>(std::unexpected(damaged(path)));
    if (!text) return fail(damaged(path));
    *fields[i] = std::move(*text);
  }
  r.bodyAt_ = r.readAt_ - static_cast<int64_t>(r.buf_.size() - r.pos_);
  return std::optional<JournalReader>(std::move(r));
}

Result<std::optional<std::string>> JournalReader::line() {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return std::optional<std::string>(std::move(l));
    }
    // A line cut by a power cut is no line.
    if (ended_) return std::optional<std::string>();
    if (buf_.size() - pos_ > kMaxLine) return fail(damaged(path_));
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
    if (!*l) return std::optional<JournalEntry>();
    if (auto word = after(**l, "phase")) {
      for (const auto& [p, w] : kPhaseWords) {
        if (w == *word) lastPhase_ = p;
      }
      continue;
    }
    for (const auto& [kind, word] : kKindWords) {
      auto rest = after(**l, word);
      if (!rest) continue;
      JournalEntry e{.kind = kind, .path = {}, .hadOld = false};
      if (kind != JournalEntry::Kind::Dir) {
        if (rest->size() < 2 || ((*rest)[0] != '0' && (*rest)[0] != '1') || (*rest)[1] != ' ') break;
        e.hadOld = (*rest)[0] == '1';
        rest = rest->substr(2);
      }
      auto path = unescapeField(*rest);
      if (!path || !path->starts_with('/')) break;
      e.path = std::move(*path);
      return std::optional<JournalEntry>(std::move(e));
    }
    return fail(damaged(path_));
  }
}

Result<SwitchPhase> JournalReader::phase() {
  for (;;) {
    auto e = next();
    if (!e) return fail(e.error());
    if (!*e) return lastPhase_;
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
