// Unpacks one bundle into a directory and prints how long it took; run by
// bench/report, which compares it with other unpackers.
#include <chrono>
#include <cstdio>

#include "internal/archive/unpack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE DIR\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = varo::archive::Unpack(argv[1], argv[2]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "unpack: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
