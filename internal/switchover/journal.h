// The record of one install, kept on disk beside the installed release:
// which new files wait beside which targets, the directories made for
// them, and how far the install has got. It is all that a run cut short by
// a power cut leaves to the next one, and it is never held in memory
// whole: a bundle of any number of entries costs one line's buffer.
//
// Each line is a text and its checksum. A record is read only when it is
// root's own (mode 0600), every line is whole and sound, its phases follow
// each other as the install takes them, its token is hexadecimal and every
// path lies in the places an install touches. The lines a power cut tore
// off its end are no part of it.
#pragma once

#include <cstdint>
#include <functional>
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

// The phase's word in the record.
std::string_view phaseWord(Phase phase);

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

inline constexpr size_t kTokenDigits = 16;
// Whether t is an install's token: kTokenDigits lower-case hexadecimal digits.
bool isToken(std::string_view t);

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

// A record as read, all of it checked.
struct Journal {
  JournalHead head;
  Phase phase = Phase::Staging;  // the last phase recorded
  // It went through Replacing: the release it would put back never
  // finished installing.
  bool unfinishedBefore = false;
  int64_t wholeTo = 0;  // where its last whole line ends
};

// What is done with each entry, in the record's order.
using EntryStep = std::function<Result<void>(const JournalHead&, const JournalEntry&)>;

// Reads the record at path and checks all of it; then, with a step, takes
// its entries through it. Nothing when there is no record (nor a directory
// to hold it). A record whose head never reached the disk whole (nothing
// was staged for it) fails with ENODATA; one that cannot be used fails as
// isUnusable says; one written by a newer installer fails as such.
[[nodiscard]] Result<std::optional<Journal>> ReadJournal(const std::string& path, const Places& places,
                                                         const EntryStep& step = {});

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

}  // namespace varo::switchover
