// Signing a release directory: list its files, describe them in
// manifest.json, sign that file's exact bytes into manifest.sig.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cmd/varo-release/release.h"
#include "internal/base/dir_list.h"
#include "internal/base/files.h"
#include "internal/base/path.h"
#include "internal/base/replace.h"
#include "internal/base/text.h"
#include "internal/relsign/relsign.h"

namespace varo::release {
namespace {

constexpr mode_t kPublishedMode = 0644;
// Files of earlier versions of this tool while they were written.
constexpr std::string_view kTempPrefix = ".varo-release.";
constexpr const char* kCannotWrite = "cannot write in the release directory";

struct Listed {
  std::string name;
  int64_t size = 0;
  std::string sha256;
};

// The names of the regular files of dir (symbolic links followed) that
// belong in the manifest, in byte order.
Result<std::vector<std::string>> listFiles(const std::string& dir) {
  auto list = listDir(dir, DirLink::Follow);
  if (!list) return failWrap("cannot read the release directory", std::move(list.error()));
  std::vector<std::string> names;
  for (std::string& name : list->names) {
    if (name == kManifestName || name == kSignatureName || name.starts_with(kTempPrefix) || isReplaceTemp(name)) {
      continue;
    }
    struct stat st;
    if (::fstatat(list->dir.get(), name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) continue;  // a dangling link, or gone meanwhile
      return failSys("stat", joinPath({dir, name}), errno);
    }
    if (S_ISREG(st.st_mode)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<Listed> describe(const std::string& dir, const std::string& name) {
  std::string path = joinPath({dir, name});
  auto fd = openRead(path);
  if (!fd) return fail(std::move(fd.error()));
  struct stat before, after;
  if (::fstat(fd->get(), &before) != 0) return failSys("stat", path, errno);
  auto sum = relsign::SumOpenFile(fd->get(), path);
  if (!sum) return fail(std::move(sum.error()));
  if (::fstat(fd->get(), &after) != 0) return failSys("stat", path, errno);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return fail(path + " changed while it was being signed; sign again once it is complete");
  }
  return Listed{name, static_cast<int64_t>(before.st_size), std::move(*sum)};
}

std::string nowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// True when the text can stand in JSON: the encoder takes UTF-8 only.
bool encodable(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Result<std::string> manifestText(const std::string& version, const std::vector<Listed>& files) {
  if (!encodable(version)) return fail("the version " + quote(version) + " is not UTF-8");
  nlohmann::ordered_json doc;
  doc["version"] = version;
  doc["created"] = nowUtc();
  doc["files"] = nlohmann::ordered_json::array();
  for (const Listed& f : files) {
    if (!encodable(f.name)) {
      return fail("the file name " + quote(f.name) + " is not UTF-8, so no manifest can name it");
    }
    doc["files"].push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  }
  return doc.dump(2) + "\n";
}

// Starts replacing the file name in dir with data; the old file stays
// until the replacement is committed.
Result<Replacement> prepare(const std::string& dir, const std::string& name, std::string_view data) {
  auto r = Replacement::begin(joinPath({dir, name}), kPublishedMode, Permissions::Exact);
  if (r) {
    if (auto ok = r->write(data); !ok) return failWrap(kCannotWrite, std::move(ok.error()));
    return r;
  }
  return failWrap(kCannotWrite, std::move(r.error()));
}

}  // namespace

Result<Signed> signDir(const std::string& keyFile, const std::string& version,
                       const std::string& dir) {
  // The key first: a wrong key file is the likeliest mistake and the
  // cheapest to find.
  auto probe = signWithKeyFile(keyFile, "");
  if (!probe) return fail(std::move(probe.error()));

  auto names = listFiles(dir);
  if (!names) return fail(std::move(names.error()));
  if (names->empty()) return fail(dir + " holds no files to sign");
  std::vector<Listed> files;
  for (const std::string& name : *names) {
    auto f = describe(dir, name);
    if (!f) return fail(std::move(f.error()));
    files.push_back(std::move(*f));
  }

  auto text = manifestText(version, files);
  if (!text) return fail(std::move(text.error()));
  if (text->size() >= kManifestLimit) {
    return fail("the manifest would be " + std::to_string(text->size()) +
                " bytes, and the installer fetches none of " + std::to_string(kManifestLimit) +
                " bytes or more; put fewer files in the release");
  }
  // What is signed must also pass the installer's own reading of it.
  if (auto m = relsign::Parse(*text); !m) {
    return failWrap("the installer would refuse this release", std::move(m.error()));
  }
  auto sig = signWithKeyFile(keyFile, *text);
  if (!sig) return fail(std::move(sig.error()));

  // Both new files are written whole before either takes its place, so
  // that the manifest and its signature change together as nearly as can be.
  auto manifest = prepare(dir, kManifestName, *text);
  if (!manifest) return fail(std::move(manifest.error()));
  auto signature = prepare(dir, kSignatureName, relsign::encodeBase64(*sig) + "\n");
  if (!signature) return fail(std::move(signature.error()));
  for (Replacement* r : {&*manifest, &*signature}) {
    if (auto ok = r->commit(); !ok) return failWrap(kCannotWrite, std::move(ok.error()));
  }
  if (auto ok = syncDir(dir); !ok) return failWrap(kCannotWrite, std::move(ok.error()));
  return Signed{std::move(*text), files.size()};
}

}  // namespace varo::release
