// A journal that cannot be acted on (damaged, written by an older
// installer, or refused) must not block the device for ever: where the
// release on disk is whole it is set aside, and the install goes on.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/switchover/journal.h"

namespace varo::switchover {

// Looks through the places, and the directories below them, for the names
// an install leaves beside its files. New files (".<name>.varo-new-<hex>")
// and backups that are the very file at their name go: the release is whole
// with or without them. A backup of any other file means a switch was cut
// and the release is not whole: that fails, naming it, and what to do.
// Otherwise the journal is renamed to <journal>.set-aside (the one before
// goes), which is returned.
[[nodiscard]] Result<std::string> SetAside(const std::string& journal, const Places& places);

}  // namespace varo::switchover
