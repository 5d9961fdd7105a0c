// Unpacks one bundle into a directory and prints how long it took; run by
// bench/report and bench/atomic, which compare it with other unpackers.
// With --parts, the bundle is first read through by the preflight (not
// timed), and the unpack runs in as many parts as the installer's would.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "internal/base/files.h"
#include "internal/platform/preflight.h"
#include "internal/platform/unpack.h"

int main(int argc, char** argv) {
  const bool parts = argc == 4 && std::string_view(argv[1]) == "--parts";
  if (argc != 3 && !parts) {
    std::fprintf(stderr, "usage: %s [--parts] BUNDLE DIR\n", argv[0]);
    return 2;
  }
  const char* bundle = argv[argc - 2];
  const char* dir = argv[argc - 1];
  auto fd = varo::openRead(bundle);
  if (!fd) {
    std::fprintf(stderr, "unpack: %s\n", fd.error().message.c_str());
    return 1;
  }
  varo::platform::UnpackPlan plan;
  if (parts) {
    auto planned = varo::platform::PreflightOpen(fd->get(), bundle, dir, {.parts = varo::platform::unpackParts()});
    if (!planned) {
      std::fprintf(stderr, "preflight: %s\n", planned.error().message.c_str());
      return 1;
    }
    plan = std::move(*planned);
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = varo::platform::UnpackPlanned(fd->get(), bundle, dir, plan);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "unpack: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
