// Install policy: the decision, disk space, the download directory and the
// processes that run a program.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/own_dir.h"
#include "internal/profile/profile.h"

namespace varo::install {

struct Decision {
  enum class Word { Install, Upgrade, Same, Older };
  Word word = Word::Install;
  std::string message;  // may be empty

  bool installs() const { return word == Word::Install || word == Word::Upgrade; }
};

Decision Decide(std::string_view installed, std::string_view release, bool force);

inline constexpr uint64_t kSpaceMargin = 4194304;

// A new, empty directory for the download (0700), locked so that no other
// run takes it for a stale one, and removed when the returned value goes.
// Everything in it is reached through its descriptor.
[[nodiscard]] Result<OwnDir> DownloadDir(const profile::Platform& p);

// Removes the download directories that no process holds any more: those
// of runs killed before they could remove their own. The partial directory
// is not one of them.
void RemoveStaleDownloads(const profile::Platform& p);

// The name of the directory, beside the download directories, where a
// download that broke off keeps the bytes received for the next run to
// resume from: one file named by the entry's SHA-256 (lower-case hex).
inline constexpr const char* kPartialDirName = "varo-install-partial";

// The partial directory, reached through its descriptor; path names it in
// messages only.
struct PartialDir {
  UniqueFd fd;
  std::string path;
};

// Opens the partial directory beside the download directory (in its
// parent, so that a finished download is renamed into it), making it 0700
// when missing, and removes every file in it but the one named keep.
// Nothing when no safe one can be had: a link, or a directory that is not
// this user's or that others may enter; the download then goes without.
std::optional<PartialDir> OpenPartialDir(const OwnDir& download, std::string_view keep);

// Removes the partial directory beside the download directory when it
// holds nothing: a download that kept nothing leaves no trace.
void ClosePartialDir(const OwnDir& download);

// How many bytes of the entry with this SHA-256 a download that broke off
// left beside the download directory: the part a download will not fetch
// again. 0 when there are none.
int64_t PartialBytes(const OwnDir& download, std::string_view sha256);

// Bytes available to unprivileged users on the file system holding path;
// nothing when it cannot be measured.
std::optional<uint64_t> Free(const std::string& path);

[[nodiscard]] Result<void> CheckSpace(std::string_view dir, uint64_t free, uint64_t need);

// Kept free beyond what an unpack needs, for the file system's own
// bookkeeping (directory blocks, the journal) while files are renamed into
// place. Smaller than kSpaceMargin: the prefix usually lives on a few MB of
// flash, where an upgrade of files of the same size must still go ahead.
inline constexpr uint64_t kUnpackMargin = 256 * 1024;

// The free space of a file system and the size of its blocks.
struct FsSpace {
  uint64_t free = 0;   // bytes available to unprivileged users
  uint64_t block = 0;  // the unit files take space in
};

// The space of the file system holding path, or of the nearest directory
// above it that exists; where was measured goes to where. Nothing when it
// cannot be measured.
std::optional<FsSpace> SpaceFor(const std::string& path, std::string& where);

// Whether free bytes at where hold an unpack that needs need bytes, plus
// kUnpackMargin.
[[nodiscard]] Result<void> CheckUnpackSpace(std::string_view where, uint64_t free, uint64_t need);

std::string MB(uint64_t n);

// What a download into memory must leave of the memory the kernel reports
// available: the daemon and the system live on it, and a device that runs
// short kills processes, the installer's own among them.
inline constexpr uint64_t kMemoryReserve = 8 * 1048576;

// Whether dir's file system keeps its files in memory (tmpfs, ramfs).
bool InMemory(const std::string& dir);

// Where dir is held in memory, whether need more bytes there leave the
// device kMemoryReserve of the memory meminfo reports available. Anything
// that cannot be measured is no refusal.
[[nodiscard]] Result<void> CheckMemory(const std::string& dir, uint64_t need,
                                       const std::string& meminfo = "/proc/meminfo");

// The name the command-line tool runs under: the name of its link to the
// daemon program.
inline constexpr std::string_view kToolName = "varo";

// Ids of the daemon's processes, read from dir (a process table), in byte
// order of their names, this process left out: those whose program file is
// the file at program, started by user (their real user id; the installer
// runs as root, and so does the daemon it starts), and not named kToolName.
// The command-line tool is the daemon's program under another name: a run
// of it, whoever started it, is never the daemon, so it is neither waited
// for nor stopped. A process whose program file was removed or replaced
// since it started counts when the path the kernel shows for it is program,
// as given or with its directory resolved.
std::vector<int32_t> FindPIDs(const std::string& dir, std::string_view program, uid_t user = ::geteuid());

}  // namespace varo::install
