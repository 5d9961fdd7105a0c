#include "cmd/varo-install/preflight.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "cmd/varo-install/wiring.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/install/install.h"
#include "internal/platform/unpack.h"

namespace varo::cmd {
namespace {

// How long the reading waits when it has caught up with the arriving
// bundle: short against any download's pace, long enough to cost nothing.
constexpr std::chrono::milliseconds kArrivalPause{5};

const char* const kNotArrived = "the bundle did not arrive";

}  // namespace

BundleReading::BundleReading(const platform::Platform& p, const Release& release) : p_(p), release_(release) {
  try {
    thread_ = std::thread([this] { result_ = read(); });
  } catch (const std::system_error&) {
    // No thread to be had: the bundle is read once it has arrived.
  }
}

Result<platform::UnpackPlan> BundleReading::finish(bool arrived) {
  if (std::exchange(finished_, true)) return fail(kNotArrived);
  state_ = arrived ? State::Arrived : State::Abandoned;
  if (thread_.joinable()) {
    thread_.join();
  } else if (arrived) {
    result_ = read();
  }
  if (!arrived || !result_) return fail(kNotArrived);
  return std::move(*result_);
}

Result<platform::UnpackPlan> BundleReading::read() {
  const platform::Platform& p = p_;
  const Release& release = release_;
  // The file is there once the first bytes are.
  UniqueFd fd;
  for (;;) {
    const State state = state_;
    auto opened = release.dir.openRead(release.bundle);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (!isNotExist(opened.error()) || state != State::Arriving) return fail(opened.error());
    std::this_thread::sleep_for(kArrivalPause);
  }
  // At the end of what has arrived: wait for more while the bundle is
  // arriving; once it has all arrived, look once more for its last bytes.
  bool lastLook = false;
  auto follow = [this, &lastLook](bool atEnd) -> Result<bool> {
    const State state = state_;
    if (state == State::Abandoned) return fail(kNotArrived);
    if (!atEnd) return true;
    if (state == State::Arrived) return !std::exchange(lastLook, true);
    std::this_thread::sleep_for(kArrivalPause);
    return true;
  };
  const relsign::File* entry = release.manifest.Lookup(release.bundle);
  return platform::PreflightOpen(fd.get(), release.dir.pathOf(release.bundle), p.Prefix,
                                 {.parts = platform::unpackParts(),
                                  .size = entry != nullptr ? entry->Size : -1,
                                  .follow = follow});
}

void clearStaleTemps(const platform::Platform& p, const platform::UnpackPlan& plan) {
  for (const std::string& dir : plan.dirs) removeStaleTemps(dir);
  removeStaleTemps(platform::BinDir(p));
  if (p.AutorunScript.empty()) return;
  if (auto script = finalTarget(p.AutorunScript)) removeStaleTemps(dirName(*script));
}

Result<platform::UnpackPlan> preflight(const platform::Platform& p, platform::UnpackPlan plan) {
  clearStaleTemps(p, plan);

  std::string where;
  if (auto space = install::SpaceFor(p.Prefix, where)) {
    const uint64_t need = install::UnpackNeed(plan, space->block);
    if (auto ok = install::CheckUnpackSpace(where, space->free, need); !ok) return fail(ok.error());
  }
  // The same reading, and the same refusal, as the boot hook's later on.
  if (!p.AutorunScript.empty()) {
    if (auto text = readScript(p.AutorunScript); !text && !isNotExist(text.error())) {
      return failWrap("read " + p.AutorunScript, text.error());
    }
  }
  return plan;
}

}  // namespace varo::cmd
