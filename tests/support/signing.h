// Signing test releases with the committed test key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varo::testing {

// The base64 signature (with a newline) of message under the test key.
std::string signWithTestKey(std::string_view message);

// The text of a manifest listing the files (name, content) under version.
std::string manifestFor(std::string_view version,
                        const std::vector<std::pair<std::string, std::string>>& files);

// Writes the files, manifest.json and manifest.sig into dir.
void writeRelease(const std::string& dir, std::string_view version,
                  const std::vector<std::pair<std::string, std::string>>& files);

// Writes content to path.
void writeText(const std::string& path, std::string_view content);

// The whole content of fd from its current offset.
std::string readAll(int fd);

}  // namespace varo::testing
