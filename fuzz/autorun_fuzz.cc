// The boot script block. The input is the script, a NUL byte and the
// command (the vendor command when there is no NUL). WithAutorun always
// leaves its block at the end; for a script with at most one begin marker
// and a command with neither marker, setting the block twice changes
// nothing and removing it gives back the script without its old block.
#include <cstdint>
#include <string>

#include "check.h"
#include "internal/profile/autorun.h"

namespace {

using varo::fuzz::require;
using varo::profile::kBeginMarker;
using varo::profile::kEndMarker;
using varo::profile::WithAutorun;
using varo::profile::WithoutAutorun;

constexpr std::string_view kVendorCommand = "mount -o remount,rw /online\n/online/varo/bin/varod &";

size_t count(std::string_view text, std::string_view marker) {
  size_t n = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = varo::fuzz::asText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view script = input.substr(0, nul);
  const std::string_view command = nul == std::string_view::npos ? kVendorCommand : input.substr(nul + 1);

  const std::string without = WithoutAutorun(script);
  require(without.size() <= script.size() + 1, "removing the block adds at most a line feed");
  if (count(script, kBeginMarker) == 0) require(without == script, "a script without a block stays", script);

  const std::string with = WithAutorun(script, command);
  const std::string block = std::string(kBeginMarker) + "\n" + std::string(command) + "\n" +
                            std::string(kEndMarker) + "\n";
  require(with.ends_with(block), "the block is at the end", with);
  const std::string_view before(with.data(), with.size() - block.size());
  require(before.empty() || before.ends_with('\n'), "the block starts a line", with);

  if (count(script, kBeginMarker) > 1 || count(command, kBeginMarker) > 0 || count(command, kEndMarker) > 0) {
    return 0;
  }
  require(WithAutorun(with, command) == with, "setting the block again changes nothing", with);
  std::string expected = without;
  if (!expected.empty() && !expected.ends_with('\n')) expected += '\n';
  require(WithoutAutorun(with) == expected, "removing a set block gives back the script without it", with);
  return 0;
}
