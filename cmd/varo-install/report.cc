#include "cmd/varo-install/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace varo::cmd {
namespace {

// Readable by the fleet tool's user as well as root.
constexpr mode_t kStatusMode = 0644;
// The new status until it is renamed over the old. One name does: only
// the run holding the lock writes there.
constexpr const char* kStatusNew = ".varo-install.json.new";
// A status file is a few hundred bytes; anything larger is not one.
constexpr size_t kStatusLimit = 4096;

nlohmann::json text(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  return shownText(*t);
}

}  // namespace

const char* outcomeWord(Outcome o) {
  switch (o) {
    case Outcome::Running:
      return "running";
    case Outcome::Installed:
      return "installed";
    case Outcome::UpToDate:
      return "up-to-date";
    case Outcome::Available:
      return "available";
    case Outcome::Older:
      return "older";
    case Outcome::Uninstalled:
      return "uninstalled";
    case Outcome::Failed:
      break;
  }
  return "failed";
}

std::string reportJson(const RunReport& r) {
  nlohmann::json j;
  j["ok"] = !r.error;
  j["outcome"] = outcomeWord(r.outcome);
  j["device"] = r.device;
  j["installed"] = text(r.installed);
  j["release"] = text(r.release);
  j["running"] = text(r.running);
  j["rolled_back"] = r.rolledBack;
  if (r.error) {
    j["error"] = {{"message", escapeControls(r.error->message)}, {"retry", mayRetry(*r.error)}};
  } else {
    j["error"] = nullptr;
  }
  j["pid"] = r.pid;
  // A byte that is not UTF-8 is replaced, so the document always is.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> writeStatus(int dir, const RunReport& r) {
  const std::string text = reportJson(r) + "\n";
  // Not synced: the directory is in memory on every device, and a status
  // from before a power cut would say nothing true of the device after it.
  (void)::unlinkat(dir, kStatusNew, 0);
  UniqueFd fd(::openat(dir, kStatusNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStatusMode));
  if (!fd) return failSys("open", kStatusNew, errno);
  if (::fchmod(fd.get(), kStatusMode) != 0) return failSys("chmod", kStatusNew, errno);
  if (auto ok = writeAll(fd.get(), text, kStatusNew); !ok) return ok;
  if (::renameat(dir, kStatusNew, dir, kStatusName) != 0) return failSys("rename", kStatusNew, errno);
  return {};
}

std::optional<int> unfinishedRun(int dir) {
  UniqueFd fd(::openat(dir, kStatusName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kStatusLimit, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto outcome = j.find("outcome");
  const auto pid = j.find("pid");
  if (outcome == j.end() || *outcome != outcomeWord(Outcome::Running)) return std::nullopt;
  if (pid == j.end() || !pid->is_number_integer()) return std::nullopt;
  return pid->get<int>();
}

}  // namespace varo::cmd
