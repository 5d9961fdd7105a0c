#include "cmd/varo-install/report.h"

#include <nlohmann/json.hpp>

#include "internal/base/replace.h"
#include "internal/base/text.h"

namespace varo::cmd {
namespace {

// Readable by the fleet tool's user as well as root.
constexpr mode_t kStatusMode = 0644;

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

Result<void> writeStatus(const std::string& path, const RunReport& r) {
  return replaceFile(path, reportJson(r) + "\n", kStatusMode, Permissions::Exact);
}

}  // namespace varo::cmd
