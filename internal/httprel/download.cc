#include <unistd.h>

#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"

namespace varo::httprel {

Result<UniqueFd> Source::Download(Deadline deadline, const relsign::Manifest& manifest, std::string_view name,
                                  const OwnDir& dir, Meter* meter) const {
  const relsign::File* entry = manifest.Lookup(name);
  if (entry == nullptr) return fail("this release has no " + std::string(name));

  // The digest is taken as the bytes arrive, while the server goes on
  // sending, rather than by reading the whole file again afterwards.
  auto sum = relsign::startSum();
  if (!sum) return fail(sum.error());
  Body body;
  body.max = entry->Size;
  body.dir = &dir;
  body.name = std::string(name);
  body.sum = sum->get();
  body.meter = meter;
  auto done = exchange(deadline, clientFor(client), address(name), body);
  if (!done && !done.error().inBody && !body.file) return fail(done.error().error);

  if (done && !body.file) {
    if (auto opened = openBody(body); !opened) return fail(opened.error());
  }

  // From here the file exists, and every failure removes it.
  auto flushed = done ? flushBody(body) : Result<void>{};
  auto removed = [&](Error err) {
    body.file.reset();
    dir.unlink(name);
    return fail(std::move(err));
  };
  if (!done) {
    if (!done.error().inBody) return removed(done.error().error);
    return removed(wrapError("downloading " + std::string(name), done.error().error));
  }
  if (!flushed) return removed(wrapError("downloading " + std::string(name), flushed.error()));
  if (body.tooLarge) return removed(tooLargeError(name));
  if (body.received < entry->Size) {
    return removed(newError(std::string(name) + " arrived as " + std::to_string(body.received) +
                            " bytes; the release says " + std::to_string(entry->Size)));
  }
  auto digest = relsign::finishSum(**sum);
  if (!digest) return removed(digest.error());
  if (auto checked = relsign::CheckContent(&manifest, name, body.received, *digest); !checked) {
    return removed(checked.error());
  }
  if (::lseek(body.file.get(), 0, SEEK_SET) != 0) return removed(systemError("lseek", dir.pathOf(name), errno));
  return std::move(body.file);
}

}  // namespace varo::httprel
