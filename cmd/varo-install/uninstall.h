// Taking the daemon off the device.
#pragma once

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace varo::cmd {

[[nodiscard]] Result<void> remove(const platform::Platform& p);

}  // namespace varo::cmd
