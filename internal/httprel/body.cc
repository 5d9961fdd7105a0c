#include "internal/httprel/body.h"

namespace varo::httprel {

Result<void> openBody(Body& body) {
  if (body.text != nullptr || body.file) return {};
  auto file = body.dir->create(body.name);
  if (!file) return fail(file.error());
  body.file = std::move(*file);
  body.pending.reserve(kWriteChunk);
  return {};
}

Result<bool> takeBody(Body& body, std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > body.max - body.received) {
    body.tooLarge = true;
    return false;
  }
  body.received += static_cast<int64_t>(bytes.size());
  if (body.meter != nullptr) body.meter->update(body.received);
  if (body.sum != nullptr) {
    if (auto added = relsign::addToSum(*body.sum, bytes); !added) return fail(added.error());
  }
  if (body.text != nullptr) {
    body.text->append(bytes);
    return true;
  }
  if (body.pending.size() + bytes.size() > kWriteChunk) {
    if (auto flushed = flushBody(body); !flushed) return fail(flushed.error());
  }
  if (bytes.size() >= kWriteChunk) {
    if (auto written = writeAll(body.file.get(), bytes, body.dir->pathOf(body.name)); !written) {
      return fail(written.error());
    }
    return true;
  }
  body.pending.insert(body.pending.end(), bytes.begin(), bytes.end());
  return true;
}

Result<void> flushBody(Body& body) {
  if (!body.file || body.pending.empty()) return {};
  auto written = writeAll(body.file.get(), std::string_view(body.pending.data(), body.pending.size()),
                          body.dir->pathOf(body.name));
  body.pending.clear();
  return written;
}

}  // namespace varo::httprel
