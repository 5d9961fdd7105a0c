// Times one download from a release server, for bench/download.sh.
//
//   download_bench download BASE NAME SIZE SHA256 DIR
//       Source::Download, with the size and digest checks; prints seconds.
//   download_bench transfer BASE NAME SIZE DIR
//       the bounded transfer into the file alone, without the digest check.
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/httprel/body.h"
#include "internal/httprel/exchange.h"
#include "internal/httprel/httprel.h"

using namespace varo;
using Seconds = std::chrono::duration<double>;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "download" && argc == 7) || (mode == "transfer" && argc == 6))) {
    std::fputs("usage: download_bench download BASE NAME SIZE SHA256 DIR\n"
               "       download_bench transfer BASE NAME SIZE DIR\n", stderr);
    return 2;
  }
  // A fresh directory of the bench's own inside DIR, reached through its
  // descriptor as the installer's download directory is.
  std::string made = std::string(argv[argc - 1]) + "/bench-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    std::perror(made.c_str());
    return 1;
  }
  OwnDir dir(UniqueFd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), made);
  httprel::Source source;
  source.Base = argv[2];
  std::string name = argv[3];
  int64_t size = std::stoll(argv[4]);
  auto deadline = httprel::Deadline::in(std::chrono::minutes(20));
  auto start = httprel::Clock::now();

  if (mode == "download") {
    relsign::Manifest manifest{.Version = "bench", .Created = "", .Files = {{name, size, argv[5]}}};
    auto got = source.Download(deadline, manifest, name, dir);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().message.c_str());
      return 1;
    }
  } else {
    auto file = dir.create(name);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message.c_str());
      return 1;
    }
    httprel::Body body;
    body.max = size;
    body.fd = file->get();
    body.path = dir.pathOf(name);
    auto done = httprel::exchange(deadline, httprel::Client{}, source.address(name), body);
    bool ok = done && httprel::flushBody(body) && !body.tooLarge && body.received == size;
    if (!ok) {
      std::fprintf(stderr, "transfer failed\n");
      return 1;
    }
  }
  std::printf("%.6f\n", Seconds(httprel::Clock::now() - start).count());
  return 0;
}
