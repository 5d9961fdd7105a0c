// The record of one install, kept on disk beside the installed release:
// which new files wait beside which targets, the directories made for
// them, and how far the install has got. It is all that a run cut short by
// a power cut leaves to the next one, and nothing of it is held in memory:
// a bundle of any number of entries costs the same few buffers.
//
// Every line carries its own checksum. A record is read only when it is
// root's own (mode 0600), every line is whole and sound, its phases follow
// each other as the install takes them, its token is hexadecimal and every
// path lies in the places an install touches. The lines a power cut tore
// off its end are no part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo::switchover {

// How far an install got. Each phase is in the journal before the first
// change it allows is made.
enum class Phase {
  // New files written beside the release; nothing of it changed, and its
  // daemon runs.
  Staging,
  // The daemon being stopped; nothing renamed yet.
  Stopping,
  // New files being renamed into place, the device wired, the new daemon
  // started.
  Switching,
  // The new release runs; the old one's copies may go.
  Done,
  // Both releases did not fit: the daemon stopped and the files replaced one
  // by one, with no copy of the old release. What is on disk is neither.
  Replacing,
};

// The phase's word in the record, and back.
std::string_view phaseWord(Phase phase);
std::optional<Phase> phaseOfWord(std::string_view word);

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

// The directories below which a record may name anything: the prefix, the
// daemon's directory and the boot script's.
struct Places {
  std::vector<std::string> dirs;

  // Whether path is clean, absolute and below one of them.
  bool hold(std::string_view path) const;
  // "/usr/local and /etc/x", for messages.
  std::string shown() const;
};

// A record that is not to be acted on: damaged, or refused (not root's, a
// path outside the places, a token that is not hexadecimal). Such errors
// carry EBADMSG, whatever their cause.
bool isUnusable(const Error& err);

// Appends to a record. Lines are buffered; sync writes them out and makes
// them durable.
class JournalWriter {
 public:
  // Makes a new record, with its head and the Staging phase, durably. A
  // file already at path is an error: a record is never written over.
  [[nodiscard]] static Result<JournalWriter> create(const std::string& path, const JournalHead& head,
                                                    const Places& places);
  // Opens the record at path to go on with it, cutting off what a power
  // cut tore from its end.
  [[nodiscard]] static Result<JournalWriter> reopen(const std::string& path, const Places& places);

  // Fails for a path outside the places.
  [[nodiscard]] Result<void> add(const JournalEntry& e);
  // Marks the start of phase, durably.
  [[nodiscard]] Result<void> enter(Phase phase);
  [[nodiscard]] Result<void> sync();

  const std::string& path() const { return path_; }
  const Places& places() const { return places_; }
  const JournalHead& head() const { return head_; }
  Phase phase() const { return phase_; }

 private:
  JournalWriter() = default;
  UniqueFd fd_;
  std::string path_;
  Places places_;
  JournalHead head_;
  Phase phase_ = Phase::Staging;
  std::string pending_;
};

// Reads a record line by line, through one small buffer.
class JournalReader {
 public:
  // Nothing when there is no record at path (nor a directory to hold it).
  // A record whose head never reached the disk whole (nothing was staged
  // for it) fails with ENODATA; one that cannot be used fails as
  // isUnusable says; one written by a newer installer fails as such.
  [[nodiscard]] static Result<std::optional<JournalReader>> open(const std::string& path, const Places& places);

  const JournalHead& head() const { return head_; }
  // The last phase recorded.
  Phase phase() const { return phase_; }
  // Whether the record went through Replacing: the release it would put
  // back never finished installing.
  bool unfinishedBefore() const { return unfinished_; }
  // The next entry, or nothing at the end.
  [[nodiscard]] Result<std::optional<JournalEntry>> next();
  // Back to the first entry.
  [[nodiscard]] Result<void> rewind();

 private:
  friend class JournalWriter;
  JournalReader() = default;
  struct Line;
  [[nodiscard]] Result<std::optional<Line>> line();
  [[nodiscard]] Result<void> check();
  Error damaged(const std::string& why) const;

  UniqueFd fd_;
  std::string path_;
  Places places_;
  JournalHead head_;
  Phase phase_ = Phase::Staging;
  bool unfinished_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  int64_t bodyAt_ = 0;  // file offset of the first line after the head
  int64_t readAt_ = 0;  // file offset of buf_'s end
  int64_t wholeTo_ = 0;  // file offset of the end of the last sound line
  int64_t lineNo_ = 0;
};

}  // namespace varo::switchover
