#include "internal/base/interrupt.h"

#include <signal.h>

#include <csignal>

namespace varo {
namespace {

volatile std::sig_atomic_t caught = 0;

void onSignal(int) { caught = 1; }

}  // namespace

void catchSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGHUP, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  // The run looks at the flag between its steps and in its waits, which
  // are short; calls it is in are taken up again.
  struct sigaction act {};
  act.sa_handler = onSignal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &act, nullptr);
}

bool interrupted() { return caught != 0; }

Error interruptedError() { return Error{"interrupted", EINTR, nullptr, false}; }

bool isInterrupted(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->errnum == EINTR && e->message == "interrupted") return true;
  }
  return false;
}

Result<void> checkInterrupted() {
  if (interrupted()) return fail(interruptedError());
  return {};
}

}  // namespace varo
