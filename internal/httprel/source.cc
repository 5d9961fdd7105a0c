/*
 * Joins a name to the release address and reads that file into memory through exchange, which
 * fills the string body points to.
 */
#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"

namespace varo::httprel {

std::string Source::address(std::string_view name) const {
  std::string out = Base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> Source::get(Deadline deadline, std::string_view name, int64_t limit) const {
  std::string where = address(name);
  std::string text;
  Body body;
  // A body that reaches limit is refused, so the most accepted is one byte less: 99 for a limit of
  // 100.
  body.max = limit - 1;
  body.text = &text;
  if (auto done = exchange(deadline, clientFor(client), where, body); !done) {
    if (done.error().inBody) return failWrap("reading " + shownAddress(where), done.error().error);
    return fail(done.error().error);
  }
  if (body.tooLarge) return fail(tooLargeError(where));
  return text;
}

}  // namespace varo::httprel
