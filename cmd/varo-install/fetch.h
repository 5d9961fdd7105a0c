// Bringing the bundle of a found release into the run's own download
// directory and checking it there, so that what is unpacked is a private
// file that nobody else can change.
#pragma once

#include "cmd/varo-install/release.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace varo::cmd {

// After a look at the free space in the download directory, copies the
// local bundle or downloads it there, checking its size and digest on the
// way; returns the checked copy, open at its start.
[[nodiscard]] Result<UniqueFd> fetchBundle(const Release& release);

// Copies the local bundle at path into dir as name, reading it once: the
// digest is taken from the very bytes that are written, so a file changed
// during or after the check cannot reach the copy unnoticed. The errors of
// CheckFile for a bundle that does not match; the file at path is only read.
[[nodiscard]] Result<UniqueFd> copyChecked(const relsign::Manifest& manifest, const std::string& name,
                                           const std::string& path, const OwnDir& dir);

}  // namespace varo::cmd
