// The record of one staged install, kept on disk beside the installed
// release: which new files wait beside which targets, the directories made
// for them, and how far the switch has got. It is all that a run cut short
// by a power cut leaves to the next one, and nothing of it is held in
// memory: a bundle of any number of entries costs the same few buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo::switchover {

// How far an install got. Each step is on disk before the first change it
// allows is made.
enum class SwitchPhase {
  Staging,      // new files written beside the release; nothing of it changed
  Switching,    // the daemon stopped; new files being renamed into place
  RollingBack,  // the old release being put back
  Done,         // the new release runs; the old one's copies may go
};

// One line of the record.
struct JournalEntry {
  enum class Kind {
    Dir,   // a directory the staging made
    File,  // a file of the bundle, staged beside its target
    Keep,  // a file the wiring replaces (the command-line link, the boot script)
  };
  Kind kind = Kind::File;
  std::string path;  // the directory, or the target with its links followed
  bool hadOld = false;  // a file stood at path when the staging began
};

// The record's first lines.
struct JournalHead {
  std::string token;  // names the staged files and the backups (see stagedName)
  std::string from;   // the version installed before, or empty
  std::string to;     // the version being installed
};

// Appends to a new record. Lines are buffered; sync writes them out and
// makes them durable.
class JournalWriter {
 public:
  [[nodiscard]] static Result<JournalWriter> create(const std::string& path, const JournalHead& head);

  [[nodiscard]] Result<void> add(const JournalEntry& e);
  // Marks the start of phase, durably.
  [[nodiscard]] Result<void> enter(SwitchPhase phase);
  [[nodiscard]] Result<void> sync();

 private:
  friend Result<JournalWriter> reopenJournal(const std::string& path);
  JournalWriter() = default;
  UniqueFd fd_;
  std::string path_;
  std::string pending_;
};

// Opens the record at path to append a phase to it.
[[nodiscard]] Result<JournalWriter> reopenJournal(const std::string& path);

// Reads a record line by line, through one small buffer.
class JournalReader {
 public:
  // Nothing when there is no record at path. A record whose head was cut
  // short (nothing was staged for it) fails with ENODATA.
  [[nodiscard]] static Result<std::optional<JournalReader>> open(const std::string& path);

  const JournalHead& head() const { return head_; }
  // The last phase recorded: read through to the end.
  [[nodiscard]] Result<SwitchPhase> phase();
  // The next entry, or nothing at the end.
  [[nodiscard]] Result<std::optional<JournalEntry>> next();
  // Back to the first entry.
  [[nodiscard]] Result<void> rewind();

 private:
  JournalReader() = default;
  [[nodiscard]] Result<std::optional<std::string>> line();
  UniqueFd fd_;
  std::string path_;
  JournalHead head_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  int64_t bodyAt_ = 0;  // file offset of the first entry
  int64_t readAt_ = 0;  // file offset of buf_'s end
  SwitchPhase lastPhase_ = SwitchPhase::Staging;
};

// A path or version written into one field of a line, and back.
std::string escapeField(std::string_view text);
[[nodiscard]] Result<std::string> unescapeField(std::string_view field);

}  // namespace varo::switchover
