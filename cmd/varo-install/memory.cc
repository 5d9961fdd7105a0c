#include "cmd/varo-install/memory.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <typeinfo>

#include "cmd/varo-install/output.h"

namespace varo::cmd {
namespace {

// Enough for what a run does after its first failed allocation: the
// exception, the error, starting the daemon again, the status file and the
// -json object, each a few KiB at most.
constexpr size_t kReserveBytes = 256 * 1024;
constexpr size_t kPageAlign = 4096;

// In the program's image, so that a program that could be loaded has it
// (the heap may have nothing left by then). It is never read or written:
// its pages cost address space, not memory, until they are given back.
alignas(kPageAlign) char reserve[kReserveBytes];
bool reserveHeld = true;

// Room for the object with the longest device name and process id.
char lastWords[512];
size_t lastWordsSize = 0;

std::terminate_handler previousTerminate = nullptr;

void writeAllRaw(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// operator new found no memory: the reserve goes back, and the step that
// asked ends with the exception, which now has room to be made.
void onNoMemory() {
  releaseReserve();
  throw std::bad_alloc();
}

// An exception that could not even be made (the reserve spent, and the
// runtime's own pool empty) ends up here, as does a std::bad_alloc that
// nobody caught: both are memory running out, said as such. Anything else
// is a fault of the program, left to the runtime's own report.
[[noreturn]] void onTerminate() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr || *type == typeid(std::bad_alloc)) {
    sayLastWords();
    ::_exit(1);
  }
  previousTerminate();
  std::abort();
}

}  // namespace

void guardMemory() {
  lastWordsDevice(nullptr);
  std::set_new_handler(onNoMemory);
  previousTerminate = std::set_terminate(onTerminate);
}

void releaseReserve() {
  if (!reserveHeld) return;
  reserveHeld = false;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(reserve);
  const uintptr_t begin = (at + page - 1) / page * page;
  const uintptr_t end = (at + sizeof reserve) / page * page;
  if (end <= begin) return;
#if !defined(__SANITIZE_ADDRESS__)
  // (Under AddressSanitizer, whose leak check reads every global, the pages
  // stay: no limit on address space can be set there anyway.)
  (void)::munmap(reinterpret_cast<void*>(begin), end - begin);
#endif
}

void lastWordsDevice(const char* device) {
  // Formatted now, while there is room to, and without allocating.
  const char* quote = device != nullptr ? "\"" : "";
  const int n = std::snprintf(lastWords, sizeof lastWords,
                              "{\"ok\":false,\"outcome\":\"failed\",\"device\":%s%s%s,\"installed\":null,"
                              "\"release\":null,\"running\":null,\"rolled_back\":false,\"error\":{\"message\":"
                              "\"out of memory\",\"retry\":false},\"pid\":%d}\n",
                              quote, device != nullptr ? device : "null", quote, static_cast<int>(::getpid()));
  lastWordsSize = n > 0 ? std::min(static_cast<size_t>(n), sizeof lastWords - 1) : 0;
}

void sayLastWords() {
  if (quiet()) {
    writeAllRaw(STDOUT_FILENO, lastWords, lastWordsSize);
  } else {
    constexpr char kLine[] = "\n!! out of memory\n";
    writeAllRaw(STDERR_FILENO, kLine, sizeof kLine - 1);
  }
}

}  // namespace varo::cmd
