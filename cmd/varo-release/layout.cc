/*
 * Works out which device kinds a tree can serve and checks the daemon programs it carries for
 * them. chooseLayout comes first: it looks up the profiles' daemon places in the tree and fills a
 * Layout with the served profiles, their distinct places and a summary line. checkDaemons takes
 * that Layout with the same tree, reads the head of each daemon and appends what it found.
 * configWarnings needs only the served profiles. Lookups share one binary search, so the tree's
 * entries must be sorted by path.
 */
#include "cmd/varo-release/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cmd/varo-release/program.h"
#include "internal/base/path.h"

namespace varo::release {
namespace {

using profile::Platform;

std::string shownKind(const Platform& p) {
  return p.Kind == profile::DeviceKind::OpenWrt ? "OpenWrt" : profile::kindName(p.Kind);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // With three words, i = 1 adds a comma and i = 2, the last, adds "and"; a single word gets no
    // separator.
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// The kinds of device, among profiles, that run the daemon from place.
std::string kindsAt(const std::vector<Platform>& profiles, const std::string& place) {
  std::vector<std::string> kinds;
  for (const Platform& p : profiles) {
    if (daemonInTree(p) == place) kinds.push_back(shownKind(p));
  }
  return listed(kinds);
}

// The daemon places of profiles, each once, in their order.
std::vector<std::string> placesOf(const std::vector<Platform>& profiles) {
  std::vector<std::string> places;
  for (const Platform& p : profiles) {
    // A linear search keeps first-seen order, which sorting would lose; the list is never longer
    // than the profiles.
    if (std::find(places.begin(), places.end(), daemonInTree(p)) == places.end()) {
      places.push_back(daemonInTree(p));
    }
  }
  return places;
}

// Returns a pointer into tree.entries, valid only while that vector is unchanged, or null if no
// entry has exactly this path.
const TreeEntry* find(const Tree& tree, const std::string& path) {
  auto it = std::lower_bound(tree.entries.begin(), tree.entries.end(), path,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  return it != tree.entries.end() && it->path == path ? &*it : nullptr;
}

// Builds the error for a profile that was asked for but has no daemon in the tree. If the daemon
// sits at another profile's place, the text says so, since a mixed-up place is then the likely
// cause.
std::string missing(const Tree& tree, const std::string& dir, const Platform& p) {
  const std::string place = daemonInTree(p);
  std::string text = dir + " has no " + place + ": on " + shownKind(p) + " devices the bundle is unpacked into " +
                     p.Prefix + " and the daemon runs as " + profile::DaemonPath(p);
  for (const std::string& other : placesOf(allProfiles())) {
    if (other != place && find(tree, other) != nullptr) {
      text += "; " + other + " is where " + kindsAt(allProfiles(), other) + " devices run it";
    }
  }
  return text;
}

// The mask drops the file type bits, so 0100644 gives "0644", and at most four digits fit the
// buffer with its end.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::vector<Platform> allProfiles() {
  return {profile::genericProfile(), profile::vendorProfile(), profile::openwrtProfile()};
}

// The added 1 skips the slash after the prefix: prefix "/usr" with daemon "/usr/sbin/varod" would
// give "sbin/varod". The prefix must therefore have no trailing slash.
std::string daemonInTree(const Platform& p) {
  // Every profile runs its daemon from below its prefix.
  return profile::DaemonPath(p).substr(p.Prefix.size() + 1);
}

Result<Layout> chooseLayout(const Tree& tree, const std::string& dir, const std::vector<std::string>& wanted) {
  Layout layout;
  for (const Platform& p : allProfiles()) {
    // Matching uses kindName, not the spelling shownKind gives for messages.
    const bool asked = std::find(wanted.begin(), wanted.end(), profile::kindName(p.Kind)) != wanted.end();
    const bool found = find(tree, daemonInTree(p)) != nullptr;
    if (asked && !found) return fail(missing(tree, dir, p));
    // A profile that was not asked for stays out even if its place is filled, once wanted names
    // anything.
    if (asked || (wanted.empty() && found)) layout.served.push_back(p);
  }
  // With none asked for, the places left empty are the devices not served.
  std::vector<std::string> left, ways;
  for (const std::string& place : placesOf(allProfiles())) {
    const std::string kinds = kindsAt(allProfiles(), place) + " devices";
    ways.push_back("at " + place + " for " + kinds);
    if (wanted.empty() && find(tree, place) == nullptr) left.push_back(kinds + ", which run it from " + place);
  }
  // Reached with nothing served; each way ends in a comma, so the sentence can close with "or at
  // both".
  if (layout.served.empty()) {
    std::string text = dir + " has no daemon program: put it ";
    for (const std::string& way : ways) text += way + ", ";
    return fail(text + "or at both");
  }
  // Profiles that share a place give one entry here, so checkDaemons reads and reports that file
  // once.
  layout.daemons = placesOf(layout.served);
  std::vector<std::string> kinds;
  for (const Platform& p : layout.served) kinds.push_back(shownKind(p));
  std::string line = "for " + listed(kinds) + " devices";
  if (!left.empty()) line += "; not for " + listed(left);
  layout.lines.push_back(std::move(line));
  return layout;
}

std::vector<std::string> configWarnings(const Tree& tree, const Layout& layout) {
  std::vector<std::string> warnings;
  for (const Platform& p : layout.served) {
    // Only a configuration inside the prefix can be reached by a bundle.
    if (!p.ConfigPath.starts_with(p.Prefix + "/")) continue;
    const std::string place = p.ConfigPath.substr(p.Prefix.size() + 1);
    const TreeEntry* e = find(tree, place);
    // A directory or other non-file entry at the place is passed over without a warning.
    if (e == nullptr || e->kind != EntryKind::File) continue;
    warnings.push_back(place + " is where " + shownKind(p) + " devices keep their configuration (" + p.ConfigPath +
                       "): a device that has one keeps it, and the release's copy is left beside it as " +
                       baseName(place) + ".new");
  }
  return warnings;
}

// The layout must come from chooseLayout on this same tree: it lists only places it found there,
// which is why find's result is used without a null test. On failure, layout.lines keeps the lines
// already added for earlier places.
Result<void> checkDaemons(const Tree& tree, const std::string& dir, Layout& layout, bool anyArch) {
  for (const std::string& place : layout.daemons) {
    const TreeEntry* e = find(tree, place);
    const std::string path = joinPath({dir, place});
    if (e->kind != EntryKind::File) return fail(path + " is " + kindText(e->kind) + ", not the daemon program");
    // One execute bit of the three is enough: 0744 passes, 0644 does not.
    if ((e->mode & 0111) == 0) {
      return fail(path + " is not executable (mode " + modeText(e->mode) + "); make it so with chmod 755");
    }
    auto fd = openInTree(tree, dir, place);
    if (!fd) return fail(std::move(fd.error()));
    std::string head(kProgramHeadBytes, '\0');
    ssize_t n;
    do {
      n = ::pread(fd->get(), head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failSys("read", path, errno);
    // Cut to what was read, or a short file would appear to go on with zero bytes; an empty file
    // becomes an empty head, which describeProgram names as such.
    head.resize(static_cast<size_t>(n));
    ProgramKind kind = describeProgram(head);
    // With anyArch nothing is refused for its kind, not even a script; the line added below
    // records what was kept.
    if (!kind.arm32 && !anyArch) {
      return fail(path + " is " + kind.what + ", not a program for the devices' 32-bit ARM (ARMv7) processor");
    }
    layout.lines.push_back("daemon " + place + ": " + kind.what +
                           (kind.arm32 ? "" : ", not an ARM one (kept by -any-arch)"));
  }
  return {};
}

}  // namespace varo::release
