/*
 * Keeps one marked block in a script: WithAutorun strips the first block it finds through
 * WithoutAutorun and appends a fresh one, so repeating it does not pile up copies.
 */
#include "internal/profile/autorun.h"

namespace varo::profile {

std::string WithoutAutorun(std::string_view script) {
  const size_t begin = script.find(kBeginMarker);
  if (begin == std::string_view::npos) return std::string(script);
  std::string_view head = script.substr(0, begin);
  // An end marker standing before the begin marker does not close the block.
  const size_t end = script.find(kEndMarker, begin);
  // Without an end marker, everything from the begin marker on is dropped.
  if (end == std::string_view::npos) return std::string(head);

  std::string_view tail = script.substr(end + kEndMarker.size());
  while (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
  if (tail.empty()) return std::string(head);
  if (head.empty()) return std::string(tail);

  std::string out(head);
  // Keeps the text before and after the block from running together on one line.
  if (out.back() != '\n') out += '\n';
  out += tail;
  return out;
}

std::string WithAutorun(std::string_view script, std::string_view command) {
  std::string out = WithoutAutorun(script);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += kBeginMarker;
  out += '\n';
  out += command;
  out += '\n';
  out += kEndMarker;
  out += '\n';
  return out;
}

}  // namespace varo::profile
