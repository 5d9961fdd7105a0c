/*
 * Builds error values and answers questions about them by walking the chain of causes. Wrapping
 * puts the cause's text into the new message but leaves the new errnum at 0 and retry false, so
 * the queries must look at every link, starting with the error itself.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

#include "internal/base/text.h"

namespace varo {

Error newError(std::string message) { return Error{std::move(message), 0, nullptr, false}; }

Error wrapError(std::string_view sentence, Error cause) {
  Error err;
  // The text is copied first, because the next line moves cause away.
  err.message = std::string(sentence) + ": " + cause.message;
  err.cause = std::make_shared<const Error>(std::move(cause));
  return err;
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  Error err;
  err.message = std::string(op);
  if (!path.empty()) {
    // A path may hold an archive's entry name: it is shown like any other
    // text from outside.
    err.message += ' ';
    err.message += shownText(path);
  }
  err.message += ": " + errnoText(errnum);
  err.errnum = errnum;
  return err;
}

bool hasErrno(const Error& err, int errnum) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->errnum == errnum) return true;
  }
  return false;
}

// Carries ENOMEM so that isOutOfMemory recognises it even after wrapping.
Error outOfMemory() { return Error{"out of memory", ENOMEM, nullptr, false}; }

Error retryable(Error err) {
  err.retry = true;
  return err;
}

bool mayRetry(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->retry) return true;
  }
  return false;
}

}  // namespace varo
