// Times one download from a release server, for bench/report.
//
//   download_bench download BASE NAME SIZE SHA256 DIR
//       Source::Download as the installer makes it: the size and digest
//       checked as the bytes arrive, which go to a partial file in
//       DIR/varo-install-partial (kept should the download break off) and
//       are moved into a download directory of its own in DIR once checked.
//   download_bench transfer BASE NAME SIZE DIR
//       the bounded transfer into a file alone, without the digest check.
//
// Prints the seconds. Like curl -o, it leaves the file it fetched: removing
// a file of 200 MB takes the kernel tens of milliseconds, which are no part
// of a download, and the report removes DIR's contents before each run.
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/httprel/body.h"
#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"
#include "internal/install/install.h"

using namespace varo;
using Seconds = std::chrono::duration<double>;

namespace {

int failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int download(const httprel::Source& source, httprel::Deadline deadline, const OwnDir& dir, const std::string& name,
             int64_t size, const std::string& sha256) {
  relsign::Manifest manifest{.Version = "bench", .Created = "", .Files = {{name, size, sha256}}};
  auto partial = install::OpenPartialDir(dir, sha256);
  if (!partial) return failed("no partial directory beside " + dir.path());
  httprel::KeepDir keep{partial->fd.get(), partial->path};
  auto got = source.Download(deadline, manifest, name, dir, nullptr, &keep);
  install::ClosePartialDir(dir);
  return got ? 0 : failed(got.error().message);
}

int transfer(const httprel::Source& source, httprel::Deadline deadline, const OwnDir& dir, const std::string& name,
             int64_t size) {
  auto file = dir.create(name);
  if (!file) return failed(file.error().message);
  httprel::Body body;
  body.max = size;
  body.fd = file->get();
  body.path = dir.pathOf(name);
  auto done = httprel::exchange(deadline, httprel::Client{}, source.address(name), body);
  bool ok = done && httprel::flushBody(body) && !body.tooLarge && body.received == size;
  return ok ? 0 : failed("transfer failed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "download" && argc == 7) || (mode == "transfer" && argc == 6))) {
    std::fputs("usage: download_bench download BASE NAME SIZE SHA256 DIR\n"
               "       download_bench transfer BASE NAME SIZE DIR\n", stderr);
    return 2;
  }
  // A fresh directory of the bench's own inside DIR, reached through its
  // descriptor as the installer's download directory is. It outlives the
  // run (see above): the OwnDir that would remove it is never destroyed.
  std::string made = std::string(argv[argc - 1]) + "/bench-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    std::perror(made.c_str());
    return 1;
  }
  const OwnDir& dir = *new OwnDir(UniqueFd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), made);
  httprel::Source source;
  source.Base = argv[2];
  std::string name = argv[3];
  int64_t size = std::stoll(argv[4]);
  auto deadline = httprel::Deadline::in(std::chrono::minutes(20));
  auto start = httprel::Clock::now();
  int rc = mode == "download" ? download(source, deadline, dir, name, size, argv[5])
                              : transfer(source, deadline, dir, name, size);
  if (rc == 0) std::printf("%.6f\n", Seconds(httprel::Clock::now() - start).count());
  return rc;
}
