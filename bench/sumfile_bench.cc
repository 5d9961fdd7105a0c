// Prints how long SumFile takes on a given file, best of a few runs.
// Usage: sumfile_bench FILE [RUNS]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/relsign/relsign.h"

// Times each hashing of the same file and keeps the shortest, ending at the first failure. The
// digest goes to standard output and the timing to standard error, so either can be captured
// alone.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: sumfile_bench FILE [RUNS]\n");
    return 2;
  }
  const std::string path = argv[1];
  // Text that is no number reads as 0, so "abc", "0" and "-3" all give one run.
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  double best = 0;
  std::string digest;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto sum = varo::relsign::SumFile(path);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!sum) {
      std::fprintf(stderr, "sumfile_bench: %s\n", sum.error().message.c_str());
      return 1;
    }
    digest = *sum;
    // The first run always sets best, since no time could be below its initial 0.
    if (i == 0 || took.count() < best) best = took.count();
  }
  std::printf("%s  %s\n", digest.c_str(), path.c_str());
  // Decimal megabytes: 200000000 bytes in 0.5 s print as 400.0 MB/s.
  std::fprintf(stderr, "SumFile: %lld bytes in %.3f s (%.1f MB/s), best of %d\n",
               static_cast<long long>(st.st_size), best, st.st_size / best / 1e6, runs);
  return 0;
}
