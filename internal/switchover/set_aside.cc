/*
 * Walks the directories of the places, removing leftover new files and backups that share an inode
 * with the file at their name. Any other backup, or one that cannot be removed, is collected by
 * the search. The journal is renamed only when the finished walk collected nothing, so a failure
 * leaves it at its name, though the leftovers already removed stay gone.
 */
#include "internal/switchover/set_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include "internal/base/dir_list.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"

namespace varo::switchover {
namespace {

constexpr std::string_view kBackupMark = ".varo-old-";
// Deeper than any bundle goes; a loop of bind mounts ends here.
constexpr int kMaxDepth = 32;

// The name a backup keeps the file of, or nothing for a name that is no
// backup (or one shortened past telling).
std::optional<std::string> backedUp(std::string_view name) {
  // The 2 stands for the leading dot and at least one character of the name, which keeps the
  // subtraction below from wrapping. With a 16-digit token, ".varod.varo-old-" plus the token is
  // 32 long, mark is 6, and "varod" comes back.
  if (!name.starts_with('.') || name.size() < 2 + kBackupMark.size() + kTokenDigits) return std::nullopt;
  const size_t mark = name.size() - kTokenDigits - kBackupMark.size();
  if (name.substr(mark, kBackupMark.size()) != kBackupMark || !isToken(name.substr(mark + kBackupMark.size()))) {
    return std::nullopt;
  }
  return std::string(name.substr(1, mark - 1));
}

// One look through the places.
class Search {
 public:
  void walk(const std::string& dir, int depth) {
    auto list = listDir(dir, DirLink::Refuse);
    if (!list) return;
    struct stat st;
    // Device and inode identify the directory, so one reached by a second path is not searched
    // again.
    if (::fstat(list->dir.get(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) return;
    (void)removeStaleTemps(dir);
    for (const std::string& name : list->names) {
      // The names were listed before the cleaning, so a temp just removed fails here and is passed
      // over. Links are not followed, so a linked directory is not entered.
      if (::fstatat(list->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = joinPath({dir, name});
      if (S_ISDIR(st.st_mode)) {
        if (depth < kMaxDepth) walk(path, depth + 1);
        continue;
      }
      auto kept = backedUp(name);
      if (!kept) continue;
      struct stat at;
      // With the same device and inode the backup is a second link to the file in place, and
      // unlinking it loses no content.
      const bool same = ::fstatat(list->dir.get(), kept->c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
                        at.st_dev == st.st_dev && at.st_ino == st.st_ino;
      if (!same || ::unlinkat(list->dir.get(), name.c_str(), 0) != 0) cut_.push_back(path);
    }
  }

  const std::vector<std::string>& cut() const { return cut_; }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<std::string> cut_;  // backups of files that are not at their names
};

}  // namespace

Result<std::string> SetAside(const std::string& journal, const Places& places) {
  Search search;
  for (const std::string& dir : places.dirs) search.walk(dir, 0);
  if (!search.cut().empty()) {
    const std::vector<std::string>& cut = search.cut();
    return fail("the release on disk is not whole: " + quote(cut.front()) +
                (cut.size() > 1 ? " and " + std::to_string(cut.size() - 1) + " more keep files"
                                : std::string(" keeps a file")) +
                " that a switch replaced. Rename each .NAME.varo-old-HEX back to NAME, remove " +
                journal + ", and run varo-install again");
  }
  const std::string aside = journal + ".set-aside";
  // The rename replaces an earlier set-aside journal, and syncing the directory makes the new name
  // durable.
  if (::rename(journal.c_str(), aside.c_str()) != 0) return failSys("rename", journal, errno);
  if (auto ok = syncDir(dirName(journal)); !ok) return fail(ok.error());
  return aside;
}

}  // namespace varo::switchover
