/*
 * Walks a tar archive as a stream, holding one buffer that gzipRead fills and that pos and end
 * delimit. tarNext finishes off the previous entry using remaining and padding, folds metadata
 * entries into a TarPending, and returns the next real entry; tarRead then hands out its content
 * as views into the buffer. Both refill through ensure, which may move the buffered bytes, so a
 * pointer or view taken earlier must not be used after a refill.
 */
#include "internal/archive/tar.h"

#include <algorithm>
#include <cstring>

namespace varo::archive {

namespace {

const char* const kEndOfData = "unexpected end of data";

// Types whose entries never carry content, whatever size they record.
bool hasNoContent(char type) {
  // For these types a recorded size must not be believed: skipping that many bytes would swallow
  // the headers that follow.
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

// Content is filled up to whole blocks: 700 bytes leave a rest of 188 and need 324 more, while
// 1024 need none.
int64_t paddingFor(int64_t size) {
  const int64_t rest = size % static_cast<int64_t>(kTarBlockSize);
  return rest == 0 ? 0 : static_cast<int64_t>(kTarBlockSize) - rest;
}

// Makes up to n bytes (at most a block) available from pos on; fewer only
// where the data ends.
Result<size_t> ensure(TarReader& t, size_t n) {
  while (t.end - t.pos < n && !t.sourceEnded) {
    if (t.pos > 0) {
      // Sliding the unread bytes to the front always leaves room, as fewer than n, at most a
      // block, are left. So gzipRead is not asked for 0 bytes, whose answer of 0 would look like
      // the end of the data.
      std::memmove(t.buf.get(), t.buf.get() + t.pos, t.end - t.pos);
      t.end -= t.pos;
      t.pos = 0;
    }
    auto got = gzipRead(*t.source, t.buf.get() + t.end, kTarBufferSize - t.end);
    if (!got) return fail(got.error());
    if (*got == 0) t.sourceEnded = true;
    t.end += *got;
  }
  return std::min(n, t.end - t.pos);
}

// Passes over count bytes; gives how many there were before the data ended.
Result<int64_t> skip(TarReader& t, int64_t count) {
  int64_t skipped = 0;
  while (skipped < count) {
    if (t.pos == t.end) {
      auto avail = ensure(t, 1);
      if (!avail) return fail(avail.error());
      // A short count is not an error here: tarNext rejects it for content but accepts it for
      // padding.
      if (*avail == 0) break;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(count - skipped, t.end - t.pos));
    t.pos += n;
    skipped += static_cast<int64_t>(n);
  }
  return skipped;
}

// Reads the content of a metadata entry of the given size whole.
Result<std::string> readMeta(TarReader& t, int64_t size) {
  // The limit is checked before reserve, so a huge recorded size costs no memory.
  if (size > kTarMaxMetaSize) {
    return fail("tar extended header of " + std::to_string(size) +
                " bytes is larger than the limit of " + std::to_string(kTarMaxMetaSize));
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  // Setting these makes tarRead serve the metadata like file content; the padding is left for the
  // loop in tarNext to skip.
  t.remaining = size;
  t.padding = paddingFor(size);
  for (;;) {
    auto piece = tarRead(t);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return out;
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
}

}  // namespace

TarReader tarStart(Gzip& source) {
  TarReader t;
  t.source = &source;
  t.buf = std::make_unique_for_overwrite<unsigned char[]>(kTarBufferSize);
  return t;
}

Result<std::span<const unsigned char>> tarRead(TarReader& t) {
  if (t.remaining == 0) return std::span<const unsigned char>();
  // Refilling only once the buffer is used up means there is nothing to move, and n below is at
  // least 1, so an empty piece can only mean the end of the content.
  if (t.pos == t.end) {
    auto avail = ensure(t, 1);
    if (!avail) return fail(avail.error());
    if (*avail == 0) return fail(kEndOfData);
  }
  const size_t n = static_cast<size_t>(std::min<int64_t>(t.remaining, t.end - t.pos));
  std::span<const unsigned char> piece(t.buf.get() + t.pos, n);
  t.pos += n;
  t.remaining -= static_cast<int64_t>(n);
  return piece;
}

Result<std::optional<TarEntry>> tarNext(TarReader& t) {
  if (t.done) return std::nullopt;
  if (t.remaining > 0) {
    auto skipped = skip(t, t.remaining);
    if (!skipped) return fail(skipped.error());
    if (*skipped < t.remaining) return fail(kEndOfData);
  }
  t.remaining = 0;
  // Lives across the loop so that several metadata entries add up for one real entry, and ends
  // with the call so that they do not reach the one after.
  TarPending pending;
  for (;;) {
    // Data that ends within the padding after content ends the archive.
    if (t.padding > 0) {
      auto skipped = skip(t, t.padding);
      if (!skipped) return fail(skipped.error());
      t.padding = 0;
    }
    auto avail = ensure(t, kTarBlockSize);
    if (!avail) return fail(avail.error());
    if (*avail == 0 && !pending.any) {
      t.done = true;
      return std::nullopt;
    }
    if (*avail < kTarBlockSize) {
      return fail(pending.any ? "the archive ends after an extended header" : kEndOfData);
    }
    const unsigned char* hdr = t.buf.get() + t.pos;
    t.pos += kTarBlockSize;

    if (tarZeroBlock(hdr)) {
      if (pending.any) return fail("the archive ends after an extended header");
      // This may move the buffer, so hdr is dead from here on and the second block is looked up
      // again through pos.
      auto next = ensure(t, kTarBlockSize);
      if (!next) return fail(next.error());
      if (*next == kTarBlockSize && !tarZeroBlock(t.buf.get() + t.pos)) {
        return fail("invalid tar header: a lone block of zeros");
      }
      if (*next != 0 && *next != kTarBlockSize) return fail(kEndOfData);
      t.done = true;
      return std::nullopt;
    }
    // The header is parsed before reads below move the buffer.
    auto h = tarParseHeader(hdr);
    if (!h) return fail(h.error());

    // The text of a 'K' entry is read just to get past it. Type 'g' is not handled here and comes
    // out as an ordinary entry.
    if (h->type == 'x' || h->type == 'L' || h->type == 'K') {
      auto data = readMeta(t, h->size);
      if (!data) return fail(data.error());
      pending.any = true;
      if (h->type == 'x') {
        if (auto r = tarApplyPax(*data, pending); !r) return fail(r.error());
      } else if (h->type == 'L') {
        pending.longName = data->substr(0, data->find('\0'));
      }
      continue;
    }

    TarEntry e;
    e.name = pending.path ? *pending.path
             : !pending.longName.empty() ? pending.longName
                                         : std::move(h->name);
    e.type = h->type;
    // Decided after the name is settled, so a slash at the end of a long name counts too.
    if (e.type == '\0') e.type = e.name.ends_with('/') ? '5' : '0';
    e.mode = h->mode;
    // A pax size replaces the header's, and the padding follows from the result: size 5 over a
    // recorded 0 gives 507 bytes of padding.
    e.size = hasNoContent(e.type) ? 0 : pending.size.value_or(h->size);
    t.remaining = e.size;
    t.padding = paddingFor(e.size);
    return e;
  }
}

}  // namespace varo::archive
