// Replacing a file whole: the new content goes into a new file beside the
// target, which is synced and then renamed over the target, so that after
// a failure, a full file system or a power cut the target holds either its
// old content or all of the new, never a part.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo {

// Where the new file's permission bits come from.
enum class Permissions {
  Exact,    // the given bits, whatever the creation mask
  KeepOld,  // the old file's bits; without an old file the given bits less the creation mask
};

// Follows symbolic links at path until a name that is not one; a link that
// leads nowhere gives the name it leads to, so that file is created.
[[nodiscard]] Result<std::string> finalTarget(const std::string& path);

// A new file being written beside its target. Errors name the target. One
// that is neither committed nor moved away removes its new file, so the
// target keeps its old content.
class Replacement {
 public:
  // Starts replacing the file at path (its links followed). An existing
  // directory at the target fails as opening it would: "open X: is a
  // directory".
  [[nodiscard]] static Result<Replacement> begin(const std::string& path, mode_t mode,
                                                 Permissions perms);

  Replacement(Replacement&& other) noexcept { *this = std::move(other); }
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { abandon(); }

  // Starts the new file of target (a path whose links finalTarget has
  // followed) under the fixed name staged beside it, with exactly mode, to
  // stay there until it is renamed in (see stagedName). When that name is
  // there already, the same file was staged under another spelling of its
  // path in this install: what was staged is replaced and again is set.
  [[nodiscard]] static Result<Replacement> stage(const std::string& target, const std::string& staged,
                                                 mode_t mode, bool& again);

  // Appends a piece of the new content.
  [[nodiscard]] Result<void> write(std::string_view data);

  // Gives the new file its bits and the old file's owner and group and
  // syncs it, leaving it under its new name for good.
  [[nodiscard]] Result<void> keep();

  // Gives the new file its bits and the old file's owner and group, syncs
  // it and renames it over the target. The target's directory is not
  // synced: the caller does that once for all the files it put there.
  [[nodiscard]] Result<void> commit();

  // The path that is replaced, after links.
  const std::string& target() const { return target_; }
  // Whether a file stood there when the replacement began.
  bool hadOld() const { return hadOld_; }

 private:
  Replacement() = default;
  void abandon();
  [[nodiscard]] Result<void> settle();

  UniqueFd fd_;
  std::string target_;
  std::string temp_;
  mode_t mode_ = 0;
  bool setMode_ = false;  // fchmod at commit
  bool hadOld_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Replaces the file at path with content and syncs its directory.
[[nodiscard]] Result<void> replaceFile(const std::string& path, std::string_view content,
                                       mode_t mode, Permissions perms);

// A fresh name beside target for its new file: ".<name>.varo-new-<16 hex
// digits>", the name shortened where the whole would be too long.
std::string tempBeside(const std::string& target);

// A fresh token of 16 hex digits that names one install's staged files.
std::string newToken();

// The names beside a file called name under which one install (token) keeps
// its new file until the switch (".<name>.varo-new-<token>") and the file it
// replaces until the install is known to be good (".<name>.varo-old-<token>").
// A name too long for that is shortened and given a digest of the whole, so
// two files of one directory never share a name.
std::string stagedName(std::string_view name, std::string_view token);
std::string backupName(std::string_view name, std::string_view token);

// Whether name is one of the new files a replacement makes
// (".<name>.varo-new-<16 hex digits>"): left behind only by a power cut or
// a killed run.
bool isReplaceTemp(std::string_view name);

// Removes the new files left behind in dir by replacements that never
// finished, and with a token the backups of that install too
// (backupName): only regular files and symbolic links so named, and no
// link is followed, neither to dir nor from it. A directory that is not
// there holds none; the first removal that fails is the error.
[[nodiscard]] Result<void> removeStaleTemps(const std::string& dir, std::string_view token = {});

}  // namespace varo
