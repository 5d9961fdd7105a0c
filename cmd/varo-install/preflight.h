// Everything an install can find out before the daemon is stopped: a
// failure here leaves the device exactly as it was.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "internal/platform/preflight.h"

namespace varo::cmd {

// Reads the bundle through as Unpack will (every entry one it accepts, the
// archive whole) while it arrives in the run's directory, in a thread of
// its own, so that this reading overlaps the download or the copy instead
// of following it. Writes nothing.
class BundleReading {
 public:
  BundleReading(const platform::Platform& p, const Release& release);
  ~BundleReading() { (void)finish(false); }
  BundleReading(const BundleReading&) = delete;
  BundleReading& operator=(const BundleReading&) = delete;

  // What the reading found, once the bundle has arrived whole and been
  // checked (arrived), or has not (then the reading is abandoned, and its
  // outcome means nothing).
  [[nodiscard]] Result<platform::UnpackPlan> finish(bool arrived);

 private:
  enum class State { Arriving, Arrived, Abandoned };
  Result<platform::UnpackPlan> read();

  const platform::Platform& p_;
  const Release& release_;
  bool finished_ = false;
  std::atomic<State> state_{State::Arriving};
  std::optional<Result<platform::UnpackPlan>> result_;
  std::thread thread_;
};

// Given what the reading of the verified bundle found: makes sure its
// files fit in the free space where the prefix is, and that the boot
// script, where the profile has one, can be read. Writes nothing; stale
// new files of replacements that never finished are removed first, so that
// they do not count against the space.
[[nodiscard]] Result<platform::UnpackPlan> preflight(const platform::Platform& p, platform::UnpackPlan plan);

// Removes the new files that replacements cut short by a power cut or a
// kill left in the directories the bundle writes, beside the command-line
// link and beside the boot script. Nothing is reported.
void clearStaleTemps(const platform::Platform& p, const platform::UnpackPlan& plan);

}  // namespace varo::cmd
