/*
 * Decides what to do with an offered release by trimming both version texts and applying the first
 * rule that fits: no release version, nothing installed, same text, newer, forced, else refused.
 */
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/update/version.h"

namespace varo::install {

Decision Decide(std::string_view installed, std::string_view release, bool force) {
  installed = trimSpace(installed);
  release = trimSpace(release);
  // Both come from outside (the daemon's answer, the manifest): they are
  // compared as they are and shown escaped and cut.
  const std::string inst = shownText(installed);
  const std::string rel = shownText(release);

  // This precedes the force checks, so force can't get past a release with no version.
  if (release.empty()) return {Decision::Word::Older, "the release does not say what version it is"};
  if (installed.empty()) return {Decision::Word::Install, ""};
  if (installed == release) {
    if (force) return {Decision::Word::Upgrade, "reinstalling " + rel};
    return {Decision::Word::Same, rel + " is already installed"};
  }
  // Equality above is textual: with 1.2 installed, 1.2.0 is neither the same nor newer, so it
  // reaches the rules below and needs force.
  if (update::Newer(release, installed)) return {Decision::Word::Upgrade, inst + " \u2192 " + rel};
  if (force) {
    return {Decision::Word::Upgrade, "going back to " + rel + " from " + inst + ", because it was asked for"};
  }
  return {Decision::Word::Older, rel + " is older than the installed " + inst +
                       ". A signed release from the past is still a signed release, and serving "
                       "one is how a fixed problem gets put back. Pass -force if that is what "
                       "you meant."};
}

}  // namespace varo::install
