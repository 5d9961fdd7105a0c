// Taking the daemon off the device.
#pragma once

#include "internal/base/error.h"
#include "internal/profile/profile.h"

namespace varo::cmd {

[[nodiscard]] Result<void> remove(const profile::Platform& p);

}  // namespace varo::cmd
