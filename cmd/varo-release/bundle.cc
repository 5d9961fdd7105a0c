#include "cmd/varo-release/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "cmd/varo-release/layout.h"
#include "cmd/varo-release/tree.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/archive/unpack.h"

namespace varo::release {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The tar type byte the entry would have, for the installer's judgement.
char tarType(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return '0';
    case EntryKind::Dir: return '5';
    case EntryKind::Symlink: return '2';
    case EntryKind::CharDevice: return '3';
    case EntryKind::BlockDevice: return '4';
    case EntryKind::Fifo: return '6';
    case EntryKind::Socket: break;  // no tar type; no bundle can hold one
  }
  return '?';
}

// Judges the tree's entries as the installer judges a bundle's, for every
// prefix the bundle goes into: what it refuses is refused here with its
// own message, and so is a name it would write somewhere else.
Result<void> judge(const Tree& tree, const std::string& dir, const std::string& bundleFile,
                   const std::vector<profile::Platform>& served) {
  std::map<std::pair<dev_t, ino_t>, std::string> files;  // the first name of each file
  for (const TreeEntry& e : tree.entries) {
    const std::string shown = joinPath({dir, e.path});
    archive::TarEntry entry{.name = e.path, .type = tarType(e.kind), .mode = e.mode, .size = e.size};
    std::string why = "the installer would refuse this bundle";
    if (e.kind == EntryKind::File) {
      // A tar writer stores a second name of a file as a hard link.
      auto [first, fresh] = files.try_emplace({e.dev, e.ino}, e.path);
      if (!fresh) {
        entry.type = '1';
        why = shown + " is a hard link to " + first->second + ", and the installer would refuse it";
      }
    } else if (e.kind != EntryKind::Dir) {
      why = shown + " is " + kindText(e.kind) + ", and the installer would refuse it";
    }
    for (const profile::Platform& p : served) {
      auto placed = archive::place(entry, p.Prefix, bundleFile);
      if (!placed) return failWrap(why, std::move(placed.error()));
      if (placed->path != p.Prefix + "/" + e.path) {
        return fail("the installer would unpack " + quote(e.path) + " as " +
                    quote(placed->path.substr(p.Prefix.size() + 1)) +
                    ", since it reads a backslash as a slash; rename it");
      }
    }
  }
  return {};
}

// The directory path is in, following links; empty when it cannot be told.
std::string realDir(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Whether the output would be inside the tree, and so part of what it holds.
bool insideTree(const std::string& dir, const std::string& output) {
  const std::string top = realDir(dir);
  const std::string at = realDir(dirName(output));
  return !top.empty() && !at.empty() && (at == top || at.starts_with(top == "/" ? top : top + "/"));
}

// Copies the file's content, which must be the size the listing found.
Result<void> copyContent(const Tree& tree, const std::string& dir, const TreeEntry& e, GzipFile& out) {
  const std::string path = joinPath({dir, e.path});
  auto fd = openInTree(tree, dir, e.path);
  if (!fd) return fail(std::move(fd.error()));
  struct stat before, after;
  if (::fstat(fd->get(), &before) != 0) return failSys("stat", path, errno);
  const std::string changed = path + " changed while it was being bundled; bundle again once it is complete";
  if (before.st_size != e.size) return fail(changed);
  std::string buf(kReadChunk, '\0');
  int64_t left = e.size;
  for (;;) {
    // One byte more than is left, to see that the file has not grown.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left + 1, static_cast<int64_t>(buf.size())));
    const ssize_t n = ::read(fd->get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSys("read", path, errno);
    if (n == 0) break;
    if (n > left) return fail(changed);
    if (auto ok = out.write(std::string_view(buf.data(), static_cast<size_t>(n))); !ok) return ok;
    left -= n;
  }
  if (left != 0 || ::fstat(fd->get(), &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return fail(changed);
  }
  return out.write(tarPadding(e.size));
}

}  // namespace

Result<std::vector<std::string>> parseProfiles(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    std::string name = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    bool known = false;
    for (const profile::Platform& p : allProfiles()) known = known || profile::kindName(p.Kind) == name;
    if (!known) return fail("unknown profile " + quote(name) + "; the profiles are openwrt, vendor and generic");
    out.push_back(std::move(name));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

Result<Bundled> bundleTree(const BundleRequest& req) {
  if (insideTree(req.dir, req.output)) {
    return fail("the bundle " + req.output + " would be written inside " + req.dir +
                ", the tree it is made from; write it elsewhere with -o");
  }
  auto tree = readTree(req.dir);
  if (!tree) return fail(std::move(tree.error()));
  auto layout = chooseLayout(*tree, req.dir, req.profiles);
  if (!layout) return fail(std::move(layout.error()));
  if (auto ok = judge(*tree, req.dir, baseName(req.output), layout->served); !ok) return fail(std::move(ok.error()));
  if (auto ok = checkDaemons(*tree, req.dir, *layout, req.anyArch); !ok) return fail(std::move(ok.error()));

  auto out = GzipFile::create(req.output);
  if (!out) return failWrap("cannot write the bundle", std::move(out.error()));
  for (const TreeEntry& e : tree->entries) {
    const bool dir = e.kind == EntryKind::Dir;
    auto header = tarHeader({.name = e.path, .dir = dir, .mode = e.mode, .size = dir ? 0 : e.size});
    if (!header) return fail(std::move(header.error()));
    if (auto ok = out->write(*header); !ok) return failWrap("cannot write the bundle", std::move(ok.error()));
    if (dir) continue;
    if (auto ok = copyContent(*tree, req.dir, e, *out); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = out->write(tarEnd()); !ok) return failWrap("cannot write the bundle", std::move(ok.error()));
  auto written = out->finish();
  if (!written) return failWrap("cannot write the bundle", std::move(written.error()));
  return Bundled{std::move(layout->lines), configWarnings(*tree, *layout), tree->entries.size(), std::move(*written)};
}

}  // namespace varo::release
