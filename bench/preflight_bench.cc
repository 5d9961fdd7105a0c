// Reads one bundle through as the preflight before the stop does (every
// entry judged, nothing written) and prints how long it took; bench/atomic
// compares it with the unpack itself.
#include <fcntl.h>

#include <chrono>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/platform/preflight.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE DIR\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto fd = varo::openRead(argv[1]);
  auto plan = fd ? varo::platform::PreflightOpen(fd->get(), argv[1], argv[2])
                 : varo::Result<varo::platform::UnpackPlan>(std::unexpected(fd.error()));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!plan) {
    std::fprintf(stderr, "preflight: %s\n", plan.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
